/*
 * Converts Values to MessagePack bytes and back. The write functions append a marker, a big-endian
 * length or number where needed, and the payload; encode_into drives them over a whole tree with
 * its own stack of open containers. Decoding goes the other way through a Reader, whose cursor
 * advances over the input as decode_value, read_array and read_map call each other, with a depth
 * budget bounding that recursion. Reader::skip_value walks the same format without building
 * Values. Failures come back as a Result carrying a message, and decoding stops at the first one.
 */
#include "msgpack/msgpack.h"

#include "base/try.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quilfen::msgpack {

namespace {

// Appends the low n bytes of v, highest first; n must be at most 8, the size of buf. For v =
// 0x1234 and n = 2 the shifts are 8 and 0, giving 12 34. Higher bytes are dropped, which write_int
// relies on for negative numbers.
void put_be(std::string& out, uint64_t v, int n) {
  char buf[8];
  for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out.append(buf, n);
}

std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error{std::move(msg)}); }

const char* kEof = "failed to fill whole buffer";

}  // namespace

void write_nil(std::string& out) { out.push_back(static_cast<char>(0xc0)); }

void write_bool(std::string& out, bool b) { out.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }

// Picks the shortest form that holds u: 127 is the single byte 7f, 128 becomes cc 80 and 256
// becomes cd 01 00.
void write_uint(std::string& out, uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<char>(u));
  } else if (u <= 0xff) {
    out.push_back(static_cast<char>(0xcc));
    put_be(out, u, 1);
  } else if (u <= 0xffff) {
    out.push_back(static_cast<char>(0xcd));
    put_be(out, u, 2);
  } else if (u <= 0xffffffffull) {
    out.push_back(static_cast<char>(0xce));
    put_be(out, u, 4);
  } else {
    out.push_back(static_cast<char>(0xcf));
    put_be(out, u, 8);
  }
}

void write_int(std::string& out, int64_t i) {
  // Non-negative numbers take the unsigned forms, so a number has the same bytes whichever of the
  // two functions writes it.
  if (i >= 0) return write_uint(out, static_cast<uint64_t>(i));
  if (i >= -32) {
    // The two's complement byte is itself the marker: -1 is ff and -32 is e0.
    out.push_back(static_cast<char>(static_cast<uint8_t>(static_cast<int8_t>(i))));
  } else if (i >= INT8_MIN) {
    out.push_back(static_cast<char>(0xd0));
    // The cast to uint64_t sign-extends and put_be keeps the low bytes, so -33 becomes d0 df and,
    // in the next branch, -200 becomes d1 ff 38.
    put_be(out, static_cast<uint64_t>(i), 1);
  } else if (i >= INT16_MIN) {
    out.push_back(static_cast<char>(0xd1));
    put_be(out, static_cast<uint64_t>(i), 2);
  } else if (i >= INT32_MIN) {
    out.push_back(static_cast<char>(0xd2));
    put_be(out, static_cast<uint64_t>(i), 4);
  } else {
    out.push_back(static_cast<char>(0xd3));
    put_be(out, static_cast<uint64_t>(i), 8);
  }
}

void write_f64(std::string& out, double d) {
  out.push_back(static_cast<char>(0xcb));
  // The bit pattern is written as it is, always in 8 bytes, so NaN and the infinities are encoded
  // too, though real_or_null turns them into null when read back.
  put_be(out, std::bit_cast<uint64_t>(d), 8);
}

void write_str(std::string& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    // Up to 31 bytes the length sits in the marker's low five bits: a 5-byte string starts with
    // a5.
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    put_be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    put_be(out, n, 4);
  }
  out.append(s);
}

void write_bin(std::string& out, std::string_view b) {
  size_t n = b.size();
  // Binary data has no form with the length inside the marker, so even an empty one takes two
  // bytes, c4 00.
  if (n <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    put_be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    put_be(out, n, 4);
  }
  out.append(b);
}

// Writes the header alone; the caller must follow it with exactly n values, since no end mark
// exists. 15 elements give 9f, 16 give dc 00 10.
void write_array_len(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xdc));
    put_be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdd));
    put_be(out, n, 4);
  }
}

// n counts pairs, so 2n values must follow, each key before its value.
void write_map_len(std::string& out, uint32_t n) {
  if (n < 16) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xde));
    put_be(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdf));
    put_be(out, n, 4);
  }
}

namespace {

// For a list or map this writes only the header; encode_into then supplies the elements.
Result<void> encode_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: write_nil(out); break;
    case Value::Kind::Bool: write_bool(out, v.as_bool()); break;
    case Value::Kind::UInt: write_uint(out, v.as_uint()); break;
    case Value::Kind::Int: write_int(out, v.as_negative_int()); break;
    case Value::Kind::Double: write_f64(out, v.as_double()); break;
    case Value::Kind::String: write_str(out, v.as_string()); break;
    case Value::Kind::List: {
      const ValueList& l = v.as_list();
      // The widest length field has 32 bits. The check must come before the cast, which would
      // silently drop the higher bits.
      if (l.size() > 0xffffffffull) return fail("invalid value write: sequence too long");
      write_array_len(out, static_cast<uint32_t>(l.size()));
      break;
    }
    case Value::Kind::Map: {
      const ValueMap& m = v.as_map();
      if (m.size() > 0xffffffffull) return fail("invalid value write: map too long");
      write_map_len(out, static_cast<uint32_t>(m.size()));
      break;
    }
  }
  return {};
}

}  // namespace

// Writes each container's header, then its elements from a work list of
// open containers, so arbitrarily deep values never recurse.
Result<void> encode_into(std::string& out, const Value& v) {
  struct Open {
    const Value* container;
    size_t next;
  };
  std::vector<Open> open;
  const Value* item = &v;
  for (;;) {
    if (item) {
      // On failure out keeps the bytes appended so far, so a caller passing its own buffer must
      // discard them.
      auto r = encode_scalar(out, *item);
      if (!r) return r;
      if (item->is_list() || item->is_map()) open.push_back({item, 0});
      item = nullptr;
    }
    if (open.empty()) return {};
    Open& top = open.back();
    if (top.container->is_list()) {
      const ValueList& l = top.container->as_list();
      // Nothing is written on closing, because the header already gave the count. An empty
      // container is popped in the same turn that pushed it.
      if (top.next == l.size()) {
        open.pop_back();
        continue;
      }
      item = &l[top.next++];
    } else {
      const auto& entries = top.container->as_map().entries();
      if (top.next == entries.size()) {
        open.pop_back();
        continue;
      }
      const auto& entry = entries[top.next++];
      // The key is written directly as a string and its value becomes the next item, which keeps
      // each pair adjacent.
      write_str(out, entry.first);
      item = &entry.second;
    }
  }
}

Result<std::string> encode(const Value& v) {
  std::string out;
  out.reserve(1024);
  QF_TRY(encode_into(out, v));
  return out;
}

// Returns nothing for valid UTF-8, else a message about the first fault. A sequence cut off by the
// end of input is "incomplete", a wrong byte "invalid". With 61 e2 82 41 the byte 41 cannot
// continue the sequence begun at index 1, so the text reports 2 bytes from index 1; with 61 e2 82
// it reports an incomplete sequence from index 1.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
  // len is the number of bytes accepted before the wrong one. Both lambdas see i by reference, and
  // i moves only past complete sequences, so it is the start of the faulty one.
  auto bad = [&](size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
  };
  auto incomplete = [&]() {
    return fmt::format("incomplete utf-8 byte sequence from index {}", i);
  };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // c0 and c1 are left out because they could only begin overlong forms of ASCII characters.
    if (b >= 0xc2 && b <= 0xdf) {
      if (i + 1 >= n) return incomplete();
      if (!cont(p[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (i + 1 >= n) return incomplete();
      unsigned char c = p[i + 1];
      // After e0 a second byte below a0 would be an overlong form, and after ed one above 9f would
      // encode a surrogate (U+D800 to U+DFFF).
      bool ok = (b == 0xe0)   ? (c >= 0xa0 && c <= 0xbf)
                : (b == 0xed) ? (c >= 0x80 && c <= 0x9f)
                              : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(p[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (i + 1 >= n) return incomplete();
      unsigned char c = p[i + 1];
      // After f0 a second byte below 90 would be overlong, and after f4 one above 8f would pass
      // U+10FFFF, the last code point.
      bool ok = (b == 0xf0)   ? (c >= 0x90 && c <= 0xbf)
                : (b == 0xf4) ? (c >= 0x80 && c <= 0x8f)
                              : cont(c);
      if (!ok) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(p[i + 2])) return bad(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(p[i + 3])) return bad(3);
      i += 4;
    } else {
      // Here b is a continuation byte without a lead, or one of c0, c1 and f5 to ff, which no
      // valid sequence contains.
      return bad(1);
    }
  }
  return std::nullopt;
}

std::string float_found_text(double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints 3.0 as "3", so ".0" is added to keep it distinct from an integer. Text with an
  // exponent, such as 1e+20, already shows that it is a float.
  if (std::isfinite(d) && d == std::trunc(d) && s.find('e') == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

// Describes a value for "invalid type" messages: scalars other than strings and null show their
// value, as in integer `5`, the rest only their type.
std::string found_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", key.as_bool());
    case Value::Kind::UInt: return fmt::format("integer `{}`", key.as_uint());
    case Value::Kind::Int: return fmt::format("integer `{}`", key.as_negative_int());
    case Value::Kind::Double: return float_found_text(key.as_double());
    case Value::Kind::List: return "sequence";
    case Value::Kind::Map: return "map";
    default: return "string";
  }
}

std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  // Reading the byte as signed gives the number it encodes: ff is FixNeg(-1).
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  if (m >= 0x80 && m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m >= 0x90 && m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m >= 0xa0 && m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  static const char* names[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  // The ranges tested above leave only c0 to df, which match the table's 32 names in order: d9 is
  // index 25, Str8.
  return names[m - 0xc0];
}

Result<uint8_t> Reader::peek_marker() const {
  if (pos_ >= data_.size()) return fail(std::string("IO error while reading marker: ") + kEof);
  return static_cast<uint8_t>(data_[pos_]);
}

Result<uint8_t> Reader::read_marker() {
  auto m = peek_marker();
  // The cursor moves only when a marker was there, so a failed read at the end of input leaves it
  // in place.
  if (m) ++pos_;
  return m;
}

Result<std::string_view> Reader::read_bytes(size_t n) {
  // Comparing n with what remains, rather than adding it to pos_, keeps a huge length from the
  // input from wrapping around. It relies on pos_ never exceeding the size.
  if (data_.size() - pos_ < n) return fail(std::string("IO error while reading data: ") + kEof);
  // The result is a view, not a copy, so it is good only as long as the input bytes.
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<uint64_t> Reader::read_be(size_t n) {
  QF_ASSIGN_OR_RETURN(auto b, read_bytes(n));
  uint64_t v = 0;
  // Each byte pushes the earlier ones up by 8 bits: 01 00 gives 256. n must be at most 8, or the
  // first bytes would be shifted out.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

namespace {

// Length of the str/bin/array/map/ext payload following marker m, read from
// the reader; for fixed forms the length is inside the marker.
Result<uint64_t> length_after(Reader& r, uint8_t m) {
  // These are the one-, two- and four-byte length fields. For maps the number counts pairs, and
  // for ext it leaves out the type byte, so callers adjust for both.
  if (m == 0xc4 || m == 0xd9 || m == 0xc7) return r.read_be(1);
  if (m == 0xc5 || m == 0xda || m == 0xdc || m == 0xde || m == 0xc8) return r.read_be(2);
  if (m == 0xc6 || m == 0xdb || m == 0xdd || m == 0xdf || m == 0xc9) return r.read_be(4);
  return 0;
}

// The bytes after marker m when the marker alone tells how many (nil,
// booleans, fixints, numbers, strings of up to 31 bytes, fixext); nothing
// for any other marker.
std::optional<size_t> fixed_payload(uint8_t m) {
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return 0;
  if (m >= 0xa0 && m <= 0xbf) return static_cast<size_t>(m & 0x1f);
  // The fixext sizes include the type byte: d4 carries 1 data byte and gives 2, d8 carries 16 and
  // gives 17.
  switch (m) {
    case 0xcc:
    case 0xd0: return 1;
    case 0xcd:
    case 0xd1:
    case 0xd4: return 2;
    case 0xd5: return 3;
    case 0xce:
    case 0xd2:
    case 0xca: return 4;
    case 0xd6: return 5;
    case 0xcf:
    case 0xd3:
    case 0xcb: return 8;
    case 0xd7: return 9;
    case 0xd8: return 17;
    default: return std::nullopt;
  }
}

}  // namespace

// Whole size, marker included, of the value at the front of rest when its marker alone fixes it
// and all its bytes are present; otherwise 0, which no real size can equal. a3 61 62 63 gives 4,
// a3 61 gives 0, and so does a container or a string with a separate length.
size_t simple_value_size(std::string_view rest) {
  if (rest.empty()) return 0;
  const uint8_t m = static_cast<uint8_t>(rest[0]);
  // fixext is no value of ours: the reader rejects it or skips it.
  if (m >= 0xd4 && m <= 0xd8) return 0;
  const std::optional<size_t> payload = fixed_payload(m);
  if (!payload || 1 + *payload > rest.size()) return 0;
  return 1 + *payload;
}

// Moves the cursor past one value, checking only its structure. Unlike decode_value it accepts
// binary and extension data, map keys of every type, and strings without a UTF-8 check.
Result<void> Reader::skip_value(int depth_left) {
  QF_ASSIGN_OR_RETURN(auto mr, read_marker());
  uint8_t m = mr;
  // Going through read_bytes makes a payload that runs past the end an error instead of moving the
  // cursor there.
  auto skip = [&](uint64_t n) -> Result<void> {
    QF_TRY(read_bytes(n));
    return {};
  };
  if (const std::optional<size_t> n = fixed_payload(m)) return skip(*n);
  if (m == 0xc1) return fail("wrong msgpack marker Reserved");
  uint64_t count = 0;
  bool is_map = false, is_container = false;
  if (m >= 0x80 && m <= 0x8f) {
    count = m & 0x0f;
    is_map = is_container = true;
  } else if (m >= 0x90 && m <= 0x9f) {
    count = m & 0x0f;
    is_container = true;
  } else if (m == 0xdc || m == 0xdd || m == 0xde || m == 0xdf) {
    QF_ASSIGN_OR_RETURN(auto n, length_after(*this, m));
    count = n;
    is_container = true;
    // Of the four markers let in here, dc and dd are arrays, de and df maps.
    is_map = m >= 0xde;
  }
  if (is_container) {
    // Only containers use up depth: a scalar passes with depth_left 0, while even an empty array
    // needs 1.
    if (depth_left <= 0) return fail("depth limit exceeded");
    // Keys and values are skipped as separate items. The count has at most 32 bits, so doubling it
    // cannot overflow.
    uint64_t items = is_map ? count * 2 : count;
    for (uint64_t i = 0; i < items; ++i) {
      auto s = skip_value(depth_left - 1);
      if (!s) return s;
    }
    return {};
  }
  switch (m) {
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      QF_ASSIGN_OR_RETURN(auto n, length_after(*this, m));
      return skip(n);
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      QF_ASSIGN_OR_RETURN(auto n, length_after(*this, m));
      // The extra byte is the extension type, which the length does not count: c7 with length 3 is
      // followed by 4 bytes.
      return skip(n + 1);
    }
  }
  return fail("wrong msgpack marker " + marker_name(m));
}

namespace {

Result<Value> read_str(Reader& r, uint64_t n) {
  QF_ASSIGN_OR_RETURN(auto b, r.read_bytes(n));
  // The check comes before the Value is built, so a decoded string, map keys included, always
  // holds valid UTF-8.
  if (auto err = utf8_error(b)) return fail("string found to be invalid utf8: " + *err);
  return Value::string(b);
}

Result<Value> read_array(Reader& r, uint64_t n, int depth_left) {
  if (depth_left <= 0) return fail("depth limit exceeded");
  ValueList list;
  // n is only what the input claims, up to 32 bits. Capping the reservation stops a short input
  // from demanding a huge allocation; longer lists grow as their elements really arrive.
  list.reserve(std::min<uint64_t>(n, 4096));
  for (uint64_t i = 0; i < n; ++i) {
    auto v = decode_value(r, depth_left - 1);
    if (!v) return v;
    list.push_back(std::move(*v));
  }
  return Value::list(std::move(list));
}

Result<Value> read_map(Reader& r, uint64_t n, int depth_left) {
  if (depth_left <= 0) return fail("depth limit exceeded");
  std::vector<ValueMap::Entry> entries;
  entries.reserve(std::min<uint64_t>(n, 4096));
  // Stays true while each key is strictly greater than the one before, which lets the map be
  // filled by appending. An equal key clears it as well: a, b, b goes through from_entries.
  bool sorted = true;
  for (uint64_t i = 0; i < n; ++i) {
    auto k = decode_value(r, depth_left - 1);
    if (!k) return k;
    // The key is decoded as a full value first, so that the message can say what stood in its
    // place.
    if (!k->is_string()) return fail("invalid type: " + found_text(*k) + ", expected a string");
    auto v = decode_value(r, depth_left - 1);
    if (!v) return v;
    // Must run before emplace_back, while back() is still the previous key.
    if (!entries.empty() && !(entries.back().first < k->as_string())) sorted = false;
    entries.emplace_back(k->as_string(), std::move(*v));
  }
  if (sorted) {
    ValueMap m;
    m.reserve(entries.size());
    for (auto& e : entries) m.push_back_sorted(std::move(e.first), std::move(e.second));
    return Value::map(std::move(m));
  }
  return Value::map(ValueMap::from_entries(std::move(entries)));
}

// JSON has no NaN or infinity, so these become null, as the JSON writer also prints them.
Value real_or_null(double d) { return std::isfinite(d) ? Value::real(d) : Value(); }

}  // namespace

// Reads one value, choosing by its marker. The budget is passed on unchanged to read_array and
// read_map, which check it and hand their elements one less: with depth_left 1, [1] decodes but
// [[]] fails.
Result<Value> decode_value(Reader& r, int depth_left) {
  QF_ASSIGN_OR_RETURN(auto mr, r.read_marker());
  uint8_t m = mr;
  if (m <= 0x7f) return Value::uint(m);
  if (m >= 0xe0) return Value::integer(static_cast<int8_t>(m));
  if (m >= 0x80 && m <= 0x8f) return read_map(r, m & 0x0f, depth_left);
  if (m >= 0x90 && m <= 0x9f) return read_array(r, m & 0x0f, depth_left);
  if (m >= 0xa0 && m <= 0xbf) return read_str(r, m & 0x1f);
  auto be = [&](size_t n) { return r.read_be(n); };
  switch (m) {
    case 0xc0: return Value();
    case 0xc2: return Value::boolean(false);
    case 0xc3: return Value::boolean(true);
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      // The shift turns the marker into a byte count: cc gives 1, cd 2, ce 4 and cf 8.
      QF_ASSIGN_OR_RETURN(auto u, be(size_t{1} << (m - 0xcc)));
      return Value::uint(u);
    }
    case 0xd0: {
      auto u = be(1);
      if (!u) return std::unexpected(u.error());
      // Narrowing to the stored width restores the sign: d0 df reads as 0xdf, which is -33 as
      // int8_t, whereas widening it directly would give 223. The three cases below do the same for
      // their widths.
      return Value::integer(static_cast<int8_t>(*u));
    }
    case 0xd1: {
      auto u = be(2);
      if (!u) return std::unexpected(u.error());
      return Value::integer(static_cast<int16_t>(*u));
    }
    case 0xd2: {
      auto u = be(4);
      if (!u) return std::unexpected(u.error());
      return Value::integer(static_cast<int32_t>(*u));
    }
    case 0xd3: {
      auto u = be(8);
      if (!u) return std::unexpected(u.error());
      return Value::integer(static_cast<int64_t>(*u));
    }
    case 0xca: {
      QF_ASSIGN_OR_RETURN(auto u, be(4));
      // The float widens to double exactly, so 0.1 stored in 32 bits comes back as
      // 0.10000000149011612.
      return real_or_null(std::bit_cast<float>(static_cast<uint32_t>(u)));
    }
    case 0xcb: {
      QF_ASSIGN_OR_RETURN(auto u, be(8));
      return real_or_null(std::bit_cast<double>(u));
    }
    case 0xd9:
    case 0xda:
    case 0xdb: {
      QF_ASSIGN_OR_RETURN(auto n, length_after(r, m));
      return read_str(r, n);
    }
    case 0xdc:
    case 0xdd: {
      QF_ASSIGN_OR_RETURN(auto n, length_after(r, m));
      return read_array(r, n, depth_left);
    }
    case 0xde:
    case 0xdf: {
      QF_ASSIGN_OR_RETURN(auto n, length_after(r, m));
      return read_map(r, n, depth_left);
    }
    case 0xc4:
    case 0xc5:
    // Refused on the marker alone, before the length is read, so the cursor is left just after the
    // marker.
    case 0xc6: return fail("invalid type: byte array, expected any valid JSON value");
    case 0xc1: return fail("wrong msgpack marker Reserved");
    default:
      // Extension types have no JSON counterpart.
      return fail("invalid type: newtype struct, expected any valid JSON value");
  }
}

Result<Value> decode(std::string_view bytes) {
  // Starts a fresh Reader with the full depth budget and decodes the one value at the front; bytes
  // after it are not looked at.
  Reader r(bytes);
  return decode_value(r, kDepthLimit);
}

}  // namespace quilfen::msgpack
