#include "graph/records.h"

#include "base/try.h"

#include <cmath>

#include <fmt/format.h>

#include "graph/keys.h"
#include "msgpack/msgpack.h"

namespace quilfen::graph {

namespace {

using msgpack::Reader;

std::unexpected<GraphError> decode_fail(std::string msg) {
  return std::unexpected(GraphError::decode(std::move(msg)));
}
std::unexpected<GraphError> decode_fail(const msgpack::Error& e) {
  return std::unexpected(GraphError::decode(e.message));
}

bool is_array_marker(uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
bool is_map_marker(uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }
bool is_bin_marker(uint8_t m) { return m >= 0xc4 && m <= 0xc6; }

// Element count of an array or map whose marker m was just read.
Result<uint64_t> container_len(Reader& r, uint8_t m) {
  if (m >= 0x80 && m <= 0x9f) return m & 0x0f;
  auto n = r.read_be((m == 0xdc || m == 0xde) ? 2 : 4);
  if (!n) return decode_fail(n.error());
  return *n;
}

Result<uint64_t> bin_len(Reader& r, uint8_t m) {
  auto n = r.read_be(size_t{1} << (m - 0xc4));
  if (!n) return decode_fail(n.error());
  return *n;
}

// Reads the rest of the value introduced by marker m and describes it the
// way type errors name what they found: scalars as msgpack::found_text does,
// containers without reading them, strings with their text.
Result<std::string> describe(Reader& r, uint8_t m) {
  using msgpack::found_text;
  if (m <= 0x7f) return found_text(Value::uint(m));
  if (m >= 0xe0) return found_text(Value::integer(static_cast<int8_t>(m)));
  if (is_array_marker(m)) return std::string("sequence");
  if (is_map_marker(m)) return std::string("map");
  if (is_bin_marker(m)) return std::string("byte array");
  if ((m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb)) {
    uint64_t n = m & 0x1f;
    if (m >= 0xd9) {
      auto l = r.read_be(size_t{1} << (m - 0xd9));
      if (!l) return decode_fail(l.error());
      n = *l;
    }
    auto b = r.read_bytes(n);
    if (!b) return decode_fail(b.error());
    if (auto err = msgpack::utf8_error(*b))
      return decode_fail("string found to be invalid utf8: " + *err);
    return fmt::format("string \"{}\"", *b);
  }
  switch (m) {
    case 0xc0: return found_text(Value::null());
    case 0xc2: return found_text(Value::boolean(false));
    case 0xc3: return found_text(Value::boolean(true));
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      auto u = r.read_be(size_t{1} << (m - 0xcc));
      if (!u) return decode_fail(u.error());
      return found_text(Value::uint(*u));
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      size_t n = size_t{1} << (m - 0xd0);
      auto u = r.read_be(n);
      if (!u) return decode_fail(u.error());
      int64_t v = n == 1   ? static_cast<int8_t>(*u)
                  : n == 2 ? static_cast<int16_t>(*u)
                  : n == 4 ? static_cast<int32_t>(*u)
                           : static_cast<int64_t>(*u);
      return found_text(Value::integer(v));
    }
    case 0xca: {
      auto u = r.read_be(4);
      if (!u) return decode_fail(u.error());
      return msgpack::float_found_text(std::bit_cast<float>(static_cast<uint32_t>(*u)));
    }
    case 0xcb: {
      auto u = r.read_be(8);
      if (!u) return decode_fail(u.error());
      return msgpack::float_found_text(std::bit_cast<double>(*u));
    }
    case 0xc1: return decode_fail("wrong msgpack marker Reserved");
  }
  return std::string("newtype struct");
}

Result<void> type_error(Reader& r, uint8_t m, std::string_view expected) {
  QF_ASSIGN_OR_RETURN(auto d, describe(r, m));
  return decode_fail(fmt::format("invalid type: {}, expected {}", d, expected));
}

// An unsigned integer of at most `max`, named `type` in errors. When
// `byte` is set the integer comes from a binary value read as a sequence.
Result<uint64_t> read_uint(Reader& r, uint64_t max, std::string_view type) {
  auto mr = r.read_marker();
  if (!mr) return decode_fail(mr.error());
  uint8_t m = *mr;
  uint64_t u = 0;
  if (m <= 0x7f) {
    u = m;
  } else if (m >= 0xcc && m <= 0xcf) {
    auto v = r.read_be(size_t{1} << (m - 0xcc));
    if (!v) return decode_fail(v.error());
    u = *v;
  } else if (m >= 0xe0 || (m >= 0xd0 && m <= 0xd3)) {
    int64_t v;
    if (m >= 0xe0) {
      v = static_cast<int8_t>(m);
    } else {
      size_t n = size_t{1} << (m - 0xd0);
      auto b = r.read_be(n);
      if (!b) return decode_fail(b.error());
      v = n == 1   ? static_cast<int8_t>(*b)
          : n == 2 ? static_cast<int16_t>(*b)
          : n == 4 ? static_cast<int32_t>(*b)
                   : static_cast<int64_t>(*b);
    }
    if (v < 0) return decode_fail(fmt::format("invalid value: integer `{}`, expected {}", v, type));
    u = static_cast<uint64_t>(v);
  } else {
    auto e = type_error(r, m, type);
    return std::unexpected(e.error());
  }
  if (u > max) return decode_fail(fmt::format("invalid value: integer `{}`, expected {}", u, type));
  return u;
}

// Element count of the sequence whose marker m was just read; any other
// value is a type error.
Result<uint64_t> sequence_len(Reader& r, uint8_t m, int depth_left) {
  if (!is_array_marker(m)) {
    auto e = type_error(r, m, "a sequence");
    return std::unexpected(e.error());
  }
  if (depth_left <= 0) return decode_fail("depth limit exceeded");
  return container_len(r, m);
}

Result<std::vector<uint32_t>> read_labels(Reader& r, int depth_left) {
  auto mr = r.read_marker();
  if (!mr) return decode_fail(mr.error());
  QF_ASSIGN_OR_RETURN(auto n, sequence_len(r, *mr, depth_left));
  std::vector<uint32_t> labels;
  labels.reserve(std::min<uint64_t>(n, 262144));
  for (uint64_t i = 0; i < n; ++i) {
    QF_ASSIGN_OR_RETURN(auto v, read_uint(r, 0xffffffffull, "u32"));
    labels.push_back(static_cast<uint32_t>(v));
  }
  return labels;
}

// The props field into `props`, whose storage a reader of many records
// keeps.
Result<void> read_props_into(Reader& r, int depth_left, std::string& props) {
  auto mr = r.read_marker();
  if (!mr) return decode_fail(mr.error());
  uint8_t m = *mr;
  if (is_bin_marker(m)) {
    QF_ASSIGN_OR_RETURN(auto n, bin_len(r, m));
    auto b = r.read_bytes(n);
    if (!b) return decode_fail(b.error());
    props.assign(*b);
    return {};
  }
  QF_ASSIGN_OR_RETURN(auto n, sequence_len(r, m, depth_left));
  // Fast path over the forms the writer uses: a positive fixint (the byte
  // itself) or 0xcc and the byte. The first other marker, or a 0xcc cut
  // short, hands the rest to the general reader and its error texts.
  const std::string_view in = r.remaining();
  const uint64_t fast_max = std::min<uint64_t>(n, in.size());
  props.resize(fast_max);
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  const size_t len = in.size();
  char* dst = props.data();
  size_t pos = 0;
  uint64_t i = 0;
  while (i < fast_max && pos < len) {
    const uint8_t b = src[pos];
    if (b < 0x80) {
      dst[i++] = static_cast<char>(b);
      pos += 1;
    } else if (b == 0xcc && pos + 1 < len) {
      dst[i++] = static_cast<char>(src[pos + 1]);
      pos += 2;
    } else {
      break;
    }
  }
  r.advance(pos);
  props.resize(i);
  if (i == n) return {};
  props.reserve(std::min<uint64_t>(n, 1048576));
  for (; i < n; ++i) {
    QF_ASSIGN_OR_RETURN(auto v, read_uint(r, 0xff, "u8"));
    props.push_back(static_cast<char>(v));
  }
  return {};
}

Result<std::string> read_props(Reader& r, int depth_left) {
  std::string props;
  QF_TRY(read_props_into(r, depth_left, props));
  return props;
}

// Field index of a map key (name or position), -1 for an ignored key.
Result<int> read_field_key(Reader& r, const std::vector<std::string_view>& names, int depth_left) {
  auto mr = r.peek_marker();
  if (!mr) return decode_fail(mr.error());
  uint8_t m = *mr;
  if ((m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb) || is_bin_marker(m)) {
    r.read_marker();
    uint64_t n;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (is_bin_marker(m)) {
      QF_ASSIGN_OR_RETURN(auto l, bin_len(r, m));
      n = l;
    } else {
      auto l = r.read_be(size_t{1} << (m - 0xd9));
      if (!l) return decode_fail(l.error());
      n = *l;
    }
    auto b = r.read_bytes(n);
    if (!b) return decode_fail(b.error());
    if (!is_bin_marker(m)) {
      if (auto err = msgpack::utf8_error(*b))
        return decode_fail("string found to be invalid utf8: " + *err);
    }
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == *b) return static_cast<int>(i);
    return -1;
  }
  if (m <= 0x7f || (m >= 0xcc && m <= 0xcf)) {
    QF_ASSIGN_OR_RETURN(auto v, read_uint(r, UINT64_MAX, "field identifier"));
    return v < names.size() ? static_cast<int>(v) : -1;
  }
  r.read_marker();
  auto e = type_error(r, m, "field identifier");
  return std::unexpected(e.error());
}

// Shared reader of both records. `read_field(i)` reads field i from r.
template <typename ReadField>
Result<void> read_record(std::string_view bytes, std::string_view struct_name,
                         const std::vector<std::string_view>& names, ReadField read_field) {
  const int depth = msgpack::kDepthLimit;
  Reader r(bytes);
  auto mr = r.read_marker();
  if (!mr) return decode_fail(mr.error());
  uint8_t m = *mr;
  const size_t nfields = names.size();
  auto invalid_length = [&](uint64_t got) {
    return decode_fail(fmt::format("invalid length {}, expected struct {} with {} elements", got,
                                   struct_name, nfields));
  };
  if (is_array_marker(m)) {
    QF_ASSIGN_OR_RETURN(auto n, container_len(r, m));
    for (size_t i = 0; i < nfields; ++i) {
      if (i >= n) return invalid_length(i);
      auto f = read_field(r, static_cast<int>(i), depth - 1);
      if (!f) return f;
    }
    if (n > nfields)
      return decode_fail(fmt::format("array had incorrect length, expected {}", nfields));
    return {};
  }
  if (is_map_marker(m)) {
    QF_ASSIGN_OR_RETURN(auto n, container_len(r, m));
    std::vector<bool> seen(nfields, false);
    for (uint64_t i = 0; i < n; ++i) {
      QF_ASSIGN_OR_RETURN(auto key, read_field_key(r, names, depth - 1));
      if (key < 0) {
        auto s = r.skip_value(depth - 1);
        if (!s) return decode_fail(s.error());
        continue;
      }
      if (seen[key]) return decode_fail(fmt::format("duplicate field `{}`", names[key]));
      seen[key] = true;
      auto f = read_field(r, key, depth - 1);
      if (!f) return f;
    }
    for (size_t i = 0; i < nfields; ++i)
      if (!seen[i]) return decode_fail(fmt::format("missing field `{}`", names[i]));
    return {};
  }
  if (is_bin_marker(m)) {
    // A binary value reads as a sequence of one-byte integers.
    QF_ASSIGN_OR_RETURN(auto n, bin_len(r, m));
    auto b = r.read_bytes(n);
    if (!b) return decode_fail(b.error());
    return read_field(r, -1 - static_cast<int>(b->size()), 0);
  }
  auto e = type_error(r, m, fmt::format("struct {}", struct_name));
  return e;
}

}  // namespace

namespace {

// The props blob as an array of one unsigned integer per byte: a byte below
// 0x80 as itself, any other as 0xcc and the byte.
void write_props(std::string& out, std::string_view props) {
  msgpack::write_array_len(out, static_cast<uint32_t>(props.size()));
  const size_t start = out.size();
  out.resize(start + 2 * props.size());
  char* dst = out.data() + start;
  for (char c : props) {
    if (static_cast<uint8_t>(c) >= 0x80) *dst++ = static_cast<char>(0xcc);
    *dst++ = c;
  }
  out.resize(dst - out.data());
}

// An unsigned integer in one of the forms msgpack::write_uint writes, read
// from p[at..]; false for any other marker or when the bytes end first.
bool plain_uint(std::string_view p, size_t& at, uint64_t& out) {
  if (at >= p.size()) return false;
  const auto m = static_cast<uint8_t>(p[at++]);
  if (m <= 0x7f) {
    out = m;
    return true;
  }
  if (m < 0xcc || m > 0xcf) return false;
  const size_t n = size_t{1} << (m - 0xcc);
  if (p.size() - at < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) out = (out << 8) | static_cast<uint8_t>(p[at + i]);
  at += n;
  return true;
}

}  // namespace

Result<std::string> NodeRecord::serialize() const {
  std::string out;
  serialize_into(out);
  return out;
}

void NodeRecord::serialize_into(std::string& out) const {
  out.clear();
  out.reserve(16 + 5 * labels.size() + 2 * props.size());
  out.push_back(static_cast<char>(0x92));
  msgpack::write_array_len(out, static_cast<uint32_t>(labels.size()));
  for (uint32_t l : labels) msgpack::write_uint(out, l);
  write_props(out, props);
}

Result<std::string> EdgeRecord::serialize() const {
  std::string out;
  serialize_into(out);
  return out;
}

void EdgeRecord::serialize_into(std::string& out) const {
  out.clear();
  out.reserve(40 + 2 * props.size());
  out.push_back(static_cast<char>(0x94));
  msgpack::write_uint(out, src);
  msgpack::write_uint(out, dst);
  msgpack::write_uint(out, edge_type);
  write_props(out, props);
}

namespace {

// The error of a record given as a binary value of `len` bytes, whose
// elements are one-byte integers: fields that must be lists fail at once.
std::unexpected<GraphError> bin_record_error(std::string_view bytes, std::string_view struct_name,
                                             size_t nfields, size_t list_field) {
  if (bytes.size() <= list_field)
    return decode_fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                   bytes.size(), struct_name, nfields));
  return decode_fail(fmt::format("invalid type: integer `{}`, expected a sequence",
                                 static_cast<uint8_t>(bytes[list_field])));
}

// The payload bytes of a record that starts with a binary marker.
std::string_view bin_payload(std::string_view bytes) {
  Reader r(bytes);
  uint8_t m = *r.read_marker();
  auto n = r.read_be(size_t{1} << (m - 0xc4));
  auto b = r.read_bytes(*n);
  return *b;
}

}  // namespace

Result<NodeRecord> NodeRecord::deserialize(std::string_view bytes) {
  static const std::vector<std::string_view> names = {"labels", "props"};
  NodeRecord rec;
  QF_TRY(
      read_record(bytes, "NodeRecord", names, [&](Reader& r, int field, int depth) -> Result<void> {
        if (field < 0) return bin_record_error(bin_payload(bytes), "NodeRecord", 2, 0);
        if (field == 0) {
          QF_ASSIGN_OR_RETURN(auto l, read_labels(r, depth));
          rec.labels = std::move(l);
        } else {
          QF_ASSIGN_OR_RETURN(auto p, read_props(r, depth));
          rec.props = std::move(p);
        }
        return {};
      }));
  return rec;
}

Result<void> NodeRecord::props_of(std::string_view bytes, std::string& out) {
  // The form serialize() writes: a two-element array, labels as unsigned
  // integers, then the props. Anything else (or a fault, for its text) goes
  // through deserialize.
  const int depth = msgpack::kDepthLimit - 1;
  Reader r(bytes);
  auto m = r.read_marker();
  bool plain = m && *m == 0x92;
  if (plain) {
    auto lm = r.read_marker();
    plain = lm && is_array_marker(*lm);
    auto n = plain ? container_len(r, *lm) : Result<uint64_t>(0);
    plain = plain && n;
    for (uint64_t i = 0; plain && i < *n; ++i)
      plain = read_uint(r, 0xffffffffull, "u32").has_value();
    if (plain) {
      auto props = read_props(r, depth);
      if (props) {
        out = std::move(*props);
        return {};
      }
    }
  }
  QF_ASSIGN_OR_RETURN(NodeRecord rec, deserialize(bytes));
  out = std::move(rec.props);
  return {};
}

Result<void> NodeRecord::deserialize_into(std::string_view bytes, NodeRecord& out) {
  // The form serialize() writes, read into out's storage; anything else
  // (or a fault, for its text) goes through deserialize.
  Reader r(bytes);
  auto m = r.read_marker();
  auto lm = m && *m == 0x92 ? r.read_marker() : m;
  if (m && *m == 0x92 && lm && is_array_marker(*lm)) {
    auto n = container_len(r, *lm);
    bool plain = n.has_value();
    out.labels.clear();
    for (uint64_t i = 0; plain && i < *n; ++i) {
      auto l = read_uint(r, 0xffffffffull, "u32");
      plain = l.has_value();
      if (plain) out.labels.push_back(static_cast<uint32_t>(*l));
    }
    if (plain && read_props_into(r, msgpack::kDepthLimit - 1, out.props) && r.remaining().empty())
      return {};
  }
  QF_ASSIGN_OR_RETURN(out, deserialize(bytes));
  return {};
}

Result<void> EdgeRecord::deserialize_into(std::string_view bytes, EdgeRecord& out) {
  // As NodeRecord::deserialize_into.
  size_t at = 1;
  uint64_t type = 0;
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0x94 && plain_uint(bytes, at, out.src) &&
      plain_uint(bytes, at, out.dst) && plain_uint(bytes, at, type) && type <= 0xffffffffull) {
    out.edge_type = static_cast<uint32_t>(type);
    Reader r(bytes.substr(at));
    if (read_props_into(r, msgpack::kDepthLimit - 1, out.props) && r.remaining().empty()) return {};
  }
  QF_ASSIGN_OR_RETURN(out, deserialize(bytes));
  return {};
}

Result<EdgeRecord> EdgeRecord::deserialize(std::string_view bytes) {
  static const std::vector<std::string_view> names = {"src", "dst", "edge_type", "props"};
  EdgeRecord rec;
  QF_TRY(
      read_record(bytes, "EdgeRecord", names, [&](Reader& r, int field, int depth) -> Result<void> {
        if (field < 0) return bin_record_error(bin_payload(bytes), "EdgeRecord", 4, 3);
        if (field == 3) {
          QF_ASSIGN_OR_RETURN(auto p, read_props(r, depth));
          rec.props = std::move(p);
          return {};
        }
        QF_ASSIGN_OR_RETURN(auto v, field == 2 ? read_uint(r, 0xffffffffull, "u32")
                                               : read_uint(r, UINT64_MAX, "u64"));
        if (field == 0)
          rec.src = v;
        else if (field == 1)
          rec.dst = v;
        else
          rec.edge_type = static_cast<uint32_t>(v);
        return {};
      }));
  return rec;
}

Result<EdgeEnds> read_edge_ends(std::string_view bytes) {
  EdgeEnds ends;
  size_t at = 1;
  uint64_t type = 0;
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0x94 && plain_uint(bytes, at, ends.src) &&
      plain_uint(bytes, at, ends.dst) && plain_uint(bytes, at, type) && type <= 0xffffffffull) {
    ends.edge_type = static_cast<uint32_t>(type);
    return ends;
  }
  QF_ASSIGN_OR_RETURN(EdgeRecord rec, EdgeRecord::deserialize(bytes));
  return EdgeEnds{rec.src, rec.dst, rec.edge_type};
}

std::string_view AdjEntry::encode_into(std::array<char, 20>& b) const {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(edge_type >> (8 * i));
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<char>(neighbor >> (8 * i));
  for (int i = 0; i < 8; ++i) b[12 + i] = static_cast<char>(edge_id >> (8 * i));
  return std::string_view(b.data(), 20);
}

std::array<char, 20> AdjEntry::encode() const {
  std::array<char, 20> b;
  encode_into(b);
  return b;
}

Result<AdjEntry> AdjEntry::decode(std::string_view v) {
  if (v.size() != 20)
    return std::unexpected(GraphError::corrupt("AdjEntry value is not exactly 20 bytes"));
  auto le = [&](size_t off, int n) {
    uint64_t x = 0;
    for (int i = n - 1; i >= 0; --i) x = (x << 8) | static_cast<uint8_t>(v[off + i]);
    return x;
  };
  return AdjEntry{static_cast<uint32_t>(le(0, 4)), le(4, 8), le(12, 8)};
}

namespace {

// A stored property value may not hold a map tagged as a graph entity: read
// back, it would pass for a node, relationship or path it is not.
Result<void> check_storable(const Value& props) {
  std::optional<std::string_view> tag = find_entity_tag(props);
  if (!tag) return {};
  return std::unexpected(GraphError::encode(
      fmt::format("a property value cannot be a map whose \"__type__\" is \"{}\": the name is "
                  "reserved for graph entities",
                  *tag)));
}

bool is_str_marker(uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }

}  // namespace

namespace {

// Walks the entries of a property object's bytes in encode_props' form,
// calling on_entry(key, entry start, value start, entry end) for each in
// order; false when the bytes are in another form. `header` and `count`
// receive the map header's size and the entry count.
template <typename OnEntry>
bool walk_properties(std::string_view blob, size_t& header, uint64_t& count, OnEntry on_entry) {
  msgpack::Reader r(blob);
  auto m = r.read_marker();
  if (!m) return false;
  if (*m >= 0x80 && *m <= 0x8f) {
    count = *m & 0x0f;
  } else if (*m == 0xde || *m == 0xdf) {
    auto n = r.read_be(*m == 0xde ? 2 : 4);
    if (!n) return false;
    count = *n;
  } else {
    return false;
  }
  header = r.position();
  std::string_view previous;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t start = r.position();
    std::string_view name;
    // A short key (every key of up to 31 bytes) is read straight from the
    // bytes; a longer one, or one cut short, through the reader.
    if (const size_t key = msgpack::simple_value_size(r.remaining());
        key != 0 && static_cast<uint8_t>(r.remaining()[0]) >= 0xa0 &&
        static_cast<uint8_t>(r.remaining()[0]) <= 0xbf) {
      name = r.remaining().substr(1, key - 1);
      r.advance(key);
    } else {
      auto km = r.read_marker();
      if (!km || !is_str_marker(*km)) return false;
      uint64_t n = *km & 0x1f;
      if (*km >= 0xd9) {
        auto len = r.read_be(size_t{1} << (*km - 0xd9));
        if (!len) return false;
        n = *len;
      }
      auto read = r.read_bytes(n);
      if (!read) return false;
      name = *read;
    }
    if (i > 0 && !(previous < name)) return false;
    previous = name;
    const size_t value = r.position();
    if (const size_t simple = msgpack::simple_value_size(r.remaining()); simple != 0) {
      r.advance(simple);
    } else if (!r.skip_value(msgpack::kDepthLimit - 1)) {
      return false;
    }
    on_entry(name, start, value, r.position());
  }
  return r.at_end();
}

}  // namespace

std::optional<PropertyPlace> find_property(std::string_view blob, std::string_view key) {
  PropertyPlace p;
  p.begin = p.end = blob.size();
  bool placed = false;
  const bool ok = walk_properties(
      blob, p.header, p.count, [&](std::string_view name, size_t start, size_t value, size_t end) {
        if (placed || name < key) return;
        placed = true;
        p.begin = p.end = start;
        if (name == key) {
          p.found = true;
          p.value = value;
          p.end = end;
        }
      });
  if (!ok) return std::nullopt;
  return p;
}

std::optional<PropertyEntries> property_entries(std::string_view blob) {
  PropertyEntries out;
  if (!property_entries_into(blob, out)) return std::nullopt;
  return out;
}

bool property_entries_into(std::string_view blob, PropertyEntries& out) {
  out.entries.clear();
  return walk_properties(blob, out.header, out.count,
                         [&](std::string_view name, size_t start, size_t value, size_t end) {
                           out.entries.push_back(PropertyEntries::Entry{name, start, value, end});
                         });
}

Result<Value> read_property(std::string_view blob, std::string_view key) {
  if (auto place = find_property(blob, key)) {
    if (!place->found) return Value::null();
    return decode_props(blob.substr(place->value, place->end - place->value));
  }
  QF_ASSIGN_OR_RETURN(Value props, decode_props(blob));
  const Value* v = props.is_map() ? props.find(key) : nullptr;
  return v ? *v : Value::null();
}

Result<std::string> encode_props(const Value& props) {
  QF_TRY(check_storable(props));
  auto blob = msgpack::encode(props);
  if (!blob) return std::unexpected(GraphError::encode(blob.error().message));
  return std::move(*blob);
}

namespace {

// An integer at the front of the bytes, read as the decoder reads it; none
// for any other value, or one cut short (the decoder reports it). A
// property read or an index entry made per row of a bulk write decodes one
// lone value, most often an integer.
std::optional<Value> leading_integer(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto m = static_cast<uint8_t>(bytes[0]);
  if (m <= 0x7f) return Value::uint(m);
  if (m >= 0xe0) return Value::integer(static_cast<int8_t>(m));
  const bool is_unsigned = m >= 0xcc && m <= 0xcf;
  if (!is_unsigned && !(m >= 0xd0 && m <= 0xd3)) return std::nullopt;
  const size_t width = size_t{1} << (m - (is_unsigned ? 0xcc : 0xd0));
  if (bytes.size() < 1 + width) return std::nullopt;
  uint64_t u = 0;
  for (size_t i = 1; i <= width; ++i) u = (u << 8) | static_cast<uint8_t>(bytes[i]);
  if (is_unsigned) return Value::uint(u);
  switch (width) {
    case 1: return Value::integer(static_cast<int8_t>(u));
    case 2: return Value::integer(static_cast<int16_t>(u));
    case 4: return Value::integer(static_cast<int32_t>(u));
    default: return Value::integer(static_cast<int64_t>(u));
  }
}

}  // namespace

Result<Value> decode_props(std::string_view blob) {
  if (std::optional<Value> v = leading_integer(blob)) return std::move(*v);
  auto v = msgpack::decode(blob);
  if (!v) return std::unexpected(GraphError::decode(v.error().message));
  return std::move(*v);
}

namespace {

template <typename Record>
Result<std::optional<Record>> load_record(const lmdb::Txn& txn, lmdb::Dbi db, uint64_t id) {
  auto bytes = txn.get(db, id_key(id));
  if (!bytes) return storage_failure(bytes.error());
  if (!*bytes) return std::optional<Record>();
  QF_ASSIGN_OR_RETURN(auto rec, Record::deserialize(**bytes));
  return std::optional<Record>(std::move(rec));
}

}  // namespace

Result<std::optional<NodeRecord>> load_node_record(const lmdb::Txn& txn, lmdb::Dbi db,
                                                   uint64_t id) {
  return load_record<NodeRecord>(txn, db, id);
}

Result<std::optional<EdgeRecord>> load_edge_record(const lmdb::Txn& txn, lmdb::Dbi db,
                                                   uint64_t id) {
  return load_record<EdgeRecord>(txn, db, id);
}

}  // namespace quilfen::graph
