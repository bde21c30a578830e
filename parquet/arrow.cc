/*
 * Converts column fields to and from the base64 text of an Arrow IPC schema message, the form
 * Parquet files keep under the ARROW:schema key. Encoding builds the FlatBuffer with FbWriter,
 * puts the IPC framing in front and encodes the bytes; decoding undoes these steps in reverse
 * order and reads through FbReader, which checks positions against the buffer. write_field and
 * read_field mirror each other and must agree on field numbers and type ids. Broken bytes fail the
 * whole decode, whereas a well-formed type with no counterpart here becomes Type::Other.
 */
#include "parquet/arrow.h"

#include <array>
#include <cstring>
#include <functional>

#include "base/try.h"

namespace quilfen::parquet {

// These range tests, the bit-width table in write_field and the arithmetic in read_field rely on
// Type listing the signed and then the unsigned integers by rising width, with nothing in between.
bool is_signed_int(Type t) { return t >= Type::Int8 && t <= Type::Int64; }
bool is_unsigned_int(Type t) { return t >= Type::UInt8 && t <= Type::UInt64; }
bool is_list(Type t) { return t == Type::List || t == Type::LargeList; }
bool is_utf8(Type t) { return t == Type::Utf8 || t == Type::LargeUtf8; }

// Returns the first match when a key repeats, or null when there is none. The pointer goes into
// `m`, so it is valid only while that pair stays in place.
const std::string* find_metadata(const Metadata& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// Member ids of the Arrow "Type" union and of the IPC message header union.
enum ArrowTypeId : uint8_t {
  kArrowNull = 1,
  kArrowInt = 2,
  kArrowFloat = 3,
  kArrowUtf8 = 5,
  kArrowBool = 6,
  kArrowList = 12,
  kArrowLargeUtf8 = 20,
  kArrowLargeList = 21,
};
constexpr uint8_t kHeaderSchema = 1;
constexpr int16_t kMetadataV5 = 4;

// ---- FlatBuffers, written front to back --------------------------------
//
// A table is written as its vtable, then its inline part; the objects its
// offset fields point to (strings, vectors, tables) follow it and the
// offsets are patched once they are placed, so every offset points forward
// as the format requires. Positions are relative to the buffer start, which
// the IPC framing keeps 8-byte aligned.
class FbWriter {
 public:
  // A table field: a scalar of 1, 2, 4 or 8 bytes, or an offset to an object
  // written by `child` (which returns the object's position).
  struct Slot {
    // Field number in the FlatBuffers schema. It selects the vtable entry at byte 4 + 2 * id, so
    // field 3 has its entry at byte 10.
    uint16_t id;
    uint8_t size;     // scalar size, or 4 for an offset
    uint64_t scalar;  // the scalar's bits
    std::function<size_t()> child;
  };

  // Grows while objects are being written, so the methods keep positions into it rather than
  // pointers, which an append could invalidate.
  std::string buf;

  void align(size_t n) {
    while (buf.size() % n) buf.push_back(0);
  }
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf.append(b, sizeof(T));
  }
  template <class T>
  void patch(size_t at, T v) {
    std::memcpy(buf.data() + at, &v, sizeof(T));
  }
  // An offset counts from its own slot: a slot at 20 pointing to an object at 36 stores 16. The
  // value is unsigned, so the target has to lie after the slot.
  void patch_offset(size_t at, size_t target) {
    patch<uint32_t>(at, static_cast<uint32_t>(target - at));
  }

  size_t string(std::string_view s) {
    align(4);
    size_t at = buf.size();
    put<uint32_t>(static_cast<uint32_t>(s.size()));
    buf.append(s);
    buf.push_back(0);
    return at;
  }

  // A vector of `n` offsets whose objects `child(i)` writes.
  size_t vector(size_t n, const std::function<size_t(size_t)>& child) {
    align(4);
    size_t at = buf.size();
    put<uint32_t>(static_cast<uint32_t>(n));
    size_t first = buf.size();
    // The slots are reserved before the first child is written, because children append behind
    // them and the slots must stay contiguous.
    buf.append(4 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
      size_t target = child(i);
      patch_offset(first + 4 * i, target);
    }
    return at;
  }

  // Returns the position of the inline part, not of the vtable before it. An empty slot list gives
  // a 4-byte vtable and a 4-byte table, which is how types without parameters are written. Ids
  // without a slot keep 0 in the vtable, the mark of an absent field.
  size_t table(const std::vector<Slot>& slots) {
    uint16_t max_id = 0;
    for (const Slot& s : slots) max_id = std::max<uint16_t>(max_id, s.id + 1);
    // Lay the inline part out: the soffset, then each slot aligned to its size.
    std::vector<uint16_t> field_at(max_id, 0);
    std::vector<size_t> slot_at(slots.size());
    size_t size = 4;
    // Each slot is rounded up to a multiple of its size. The message table, with sizes 2, 1, 4 and
    // 8, gets offsets 4, 6, 8 and 16 and a total of 24.
    for (size_t i = 0; i < slots.size(); ++i) {
      size_t a = slots[i].size;
      size = (size + a - 1) / a * a;
      slot_at[i] = size;
      field_at[slots[i].id] = static_cast<uint16_t>(size);
      size += a;
    }
    // The vtable comes first; the table then starts 8-byte aligned.
    align(2);
    size_t vt = buf.size();
    put<uint16_t>(static_cast<uint16_t>(4 + 2 * max_id));
    put<uint16_t>(static_cast<uint16_t>(size));
    for (uint16_t f : field_at) put<uint16_t>(f);
    align(8);
    size_t table_at = buf.size();
    buf.append(size, '\0');
    // The table starts with the distance back to its vtable, which FbReader::field subtracts. For
    // the message the vtable is at 4 and takes 12 bytes, so the table starts at 16 and stores 12.
    patch<int32_t>(table_at, static_cast<int32_t>(table_at - vt));
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].child) continue;
      std::memcpy(buf.data() + table_at + slot_at[i], &slots[i].scalar, slots[i].size);
    }
    // Children are written once the inline part is complete, so they land behind it. A child may
    // move buf's memory, so patch_offset works out the slot's address afterwards.
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].child) continue;
      size_t target = slots[i].child();
      patch_offset(table_at + slot_at[i], target);
    }
    return table_at;
  }
};

using Slot = FbWriter::Slot;

Slot scalar(uint16_t id, uint8_t size, uint64_t v) { return Slot{id, size, v, nullptr}; }
// `f` runs later, inside table(), so whatever it captures by reference must live until that call
// returns.
Slot child(uint16_t id, std::function<size_t()> f) { return Slot{id, 4, 0, std::move(f)}; }

size_t write_key_values(FbWriter& w, const Metadata& m) {
  return w.vector(m.size(), [&](size_t i) {
    return w.table({child(0, [&, i] { return w.string(m[i].first); }),
                    child(1, [&, i] { return w.string(m[i].second); })});
  });
}

// Fields are 0 name, 1 nullable, 2 type id, 3 type parameters, 5 children and 6 metadata; 4, the
// dictionary, is not written. A list calls this method again for its item.
size_t write_field(FbWriter& w, const Field& f) {
  uint8_t type_id = kArrowNull;
  std::vector<Slot> type_slots;
  switch (f.type) {
    case Type::Boolean: type_id = kArrowBool; break;
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64: {
      static constexpr std::array<int, 8> kBits = {8, 16, 32, 64, 8, 16, 32, 64};
      int bits = kBits[static_cast<int>(f.type) - static_cast<int>(Type::Int8)];
      type_id = kArrowInt;
      type_slots = {scalar(0, 4, static_cast<uint32_t>(bits)),
                    scalar(1, 1, is_signed_int(f.type) ? 1 : 0)};
      break;
    }
    case Type::Float32:
    case Type::Float64:
      type_id = kArrowFloat;
      type_slots = {scalar(0, 2, f.type == Type::Float32 ? 1 : 2)};
      break;
    case Type::Utf8: type_id = kArrowUtf8; break;
    case Type::LargeUtf8: type_id = kArrowLargeUtf8; break;
    case Type::List: type_id = kArrowList; break;
    case Type::LargeList: type_id = kArrowLargeList; break;
    case Type::Other: type_id = kArrowNull; break;
  }
  std::vector<Slot> slots = {
      child(0, [&] { return w.string(f.name); }),
      scalar(1, 1, f.nullable ? 1 : 0),
      scalar(2, 1, type_id),
      child(3, [&, type_slots] { return w.table(type_slots); }),
  };
  if (is_list(f.type) && f.item) {
    slots.push_back(
        child(5, [&] { return w.vector(1, [&](size_t) { return write_field(w, *f.item); }); }));
  } else {
    // A list whose item is null also lands here. read_field gives it back as Type::Other, since it
    // wants exactly one child.
    slots.push_back(child(5, [&] { return w.vector(0, [](size_t) { return size_t{0}; }); }));
  }
  if (!f.metadata.empty())
    slots.push_back(child(6, [&] { return write_key_values(w, f.metadata); }));
  return w.table(slots);
}

// ---- FlatBuffers, read with every position checked ----------------------

class FbReader {
 public:
  explicit FbReader(std::string_view buf) : buf_(buf) {}

  template <class T>
  std::expected<T, std::string> get(size_t at) const {
    if (at > buf_.size() || buf_.size() - at < sizeof(T)) return bad();
    T v;
    std::memcpy(&v, buf_.data() + at, sizeof(T));
    return v;
  }

  // The position of field `id` inside the table at `table`, or 0 if absent.
  std::expected<size_t, std::string> field(size_t table, uint16_t id) const {
    QF_ASSIGN_OR_RETURN(int32_t soff, get<int32_t>(table));
    int64_t vt = static_cast<int64_t>(table) - soff;
    if (vt < 0 || static_cast<uint64_t>(vt) >= buf_.size()) return bad();
    QF_ASSIGN_OR_RETURN(uint16_t vt_size, get<uint16_t>(vt));
    QF_ASSIGN_OR_RETURN(uint16_t table_size, get<uint16_t>(vt + 2));
    size_t slot = 4 + 2 * size_t{id};
    // A vtable may end before this id when the writer left out trailing fields, so a short one
    // means absent, not damaged.
    if (slot + 2 > vt_size) return size_t{0};
    QF_ASSIGN_OR_RETURN(uint16_t off, get<uint16_t>(vt + slot));
    if (off == 0) return size_t{0};
    if (off >= table_size || table + off >= buf_.size()) return bad();
    return table + off;
  }

  // Follows the offset stored at `at`.
  std::expected<size_t, std::string> deref(size_t at) const {
    QF_ASSIGN_OR_RETURN(uint32_t off, get<uint32_t>(at));
    // The read above proves that at + 4 fits, so the subtraction cannot wrap. An offset of 0 is
    // refused, so following one always moves forward and a chain of them cannot loop.
    if (off == 0 || off >= buf_.size() - at) return bad();
    return at + off;
  }

  // The table field `id` points to, or 0 when absent.
  std::expected<size_t, std::string> table_field(size_t table, uint16_t id) const {
    QF_ASSIGN_OR_RETURN(size_t at, field(table, id));
    if (at == 0) return size_t{0};
    return deref(at);
  }

  std::expected<std::string, std::string> string_field(size_t table, uint16_t id) const {
    QF_ASSIGN_OR_RETURN(size_t at, table_field(table, id));
    if (at == 0) return std::string();
    QF_ASSIGN_OR_RETURN(uint32_t n, get<uint32_t>(at));
    if (n > buf_.size() - at - 4) return bad();
    return std::string(buf_.substr(at + 4, n));
  }

  // FlatBuffers lets a writer omit a field that equals its default, so `fallback` has to be the
  // schema's default.
  template <class T>
  std::expected<T, std::string> scalar_field(size_t table, uint16_t id, T fallback) const {
    QF_ASSIGN_OR_RETURN(size_t at, field(table, id));
    if (at == 0) return fallback;
    return get<T>(at);
  }

  // The element positions of the vector of tables field `id` points to.
  std::expected<std::vector<size_t>, std::string> table_vector(size_t table, uint16_t id) const {
    std::vector<size_t> out;
    QF_ASSIGN_OR_RETURN(size_t at, table_field(table, id));
    if (at == 0) return out;
    QF_ASSIGN_OR_RETURN(uint32_t n, get<uint32_t>(at));
    // Checked before reserve so that a damaged count cannot ask for a huge allocation: 20 bytes
    // after the count hold at most 5 offsets.
    if (n > (buf_.size() - at - 4) / 4) return bad();
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      QF_ASSIGN_OR_RETURN(size_t e, deref(at + 4 + 4 * size_t{i}));
      out.push_back(e);
    }
    return out;
  }

  static std::unexpected<std::string> bad() {
    return std::unexpected(std::string("malformed ARROW:schema flatbuffer"));
  }

 private:
  std::string_view buf_;
};

std::expected<Metadata, std::string> read_key_values(const FbReader& r, size_t table, uint16_t id) {
  Metadata m;
  QF_ASSIGN_OR_RETURN(auto kvs, r.table_vector(table, id));
  for (size_t kv : kvs) {
    QF_ASSIGN_OR_RETURN(std::string k, r.string_field(kv, 0));
    QF_ASSIGN_OR_RETURN(std::string v, r.string_field(kv, 1));
    m.emplace_back(std::move(k), std::move(v));
  }
  return m;
}

constexpr int kMaxFieldDepth = 64;

// A column starts at depth 0 and each list level adds one, so 64 nested lists around a plain item
// pass and 65 fail. The limit bounds the recursion.
std::expected<Field, std::string> read_field(const FbReader& r, size_t table, int depth) {
  if (depth > kMaxFieldDepth) return std::unexpected(std::string("ARROW:schema nested too deeply"));
  Field f;
  QF_ASSIGN_OR_RETURN(f.name, r.string_field(table, 0));
  QF_ASSIGN_OR_RETURN(uint8_t nullable, r.scalar_field<uint8_t>(table, 1, 0));
  f.nullable = nullable != 0;
  QF_ASSIGN_OR_RETURN(uint8_t type_id, r.scalar_field<uint8_t>(table, 2, 0));
  QF_ASSIGN_OR_RETURN(size_t type_table, r.table_field(table, 3));
  QF_ASSIGN_OR_RETURN(f.metadata, read_key_values(r, table, 6));
  QF_ASSIGN_OR_RETURN(size_t dictionary, r.table_field(table, 4));
  // Other is the starting point, and the cases below replace it once their details check out. An
  // unknown width, precision or child count therefore keeps the field, with its name and metadata,
  // instead of failing the schema.
  f.type = Type::Other;
  if (dictionary != 0) return f;  // dictionary-encoded: read as null
  switch (type_id) {
    case kArrowBool: f.type = Type::Boolean; break;
    case kArrowUtf8: f.type = Type::Utf8; break;
    case kArrowLargeUtf8: f.type = Type::LargeUtf8; break;
    case kArrowInt: {
      if (type_table == 0) break;
      QF_ASSIGN_OR_RETURN(int32_t bits, r.scalar_field<int32_t>(type_table, 0, 0));
      QF_ASSIGN_OR_RETURN(uint8_t is_signed, r.scalar_field<uint8_t>(type_table, 1, 0));
      int base = is_signed ? static_cast<int>(Type::Int8) : static_cast<int>(Type::UInt8);
      int step = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : bits == 64 ? 3 : -1;
      // 16 unsigned bits give UInt8 + 1, which is UInt16; a width such as 24 gives -1 and stays
      // Other.
      if (step >= 0) f.type = static_cast<Type>(base + step);
      break;
    }
    case kArrowFloat: {
      if (type_table == 0) break;
      QF_ASSIGN_OR_RETURN(int16_t precision, r.scalar_field<int16_t>(type_table, 0, 0));
      if (precision == 1) f.type = Type::Float32;
      if (precision == 2) f.type = Type::Float64;
      break;
    }
    case kArrowList:
    case kArrowLargeList: {
      QF_ASSIGN_OR_RETURN(auto children, r.table_vector(table, 5));
      if (children.size() != 1) break;
      QF_ASSIGN_OR_RETURN(Field item, read_field(r, children[0], depth + 1));
      f.item = std::make_shared<Field>(std::move(item));
      f.type = type_id == kArrowList ? Type::List : Type::LargeList;
      break;
    }
    default: break;
  }
  return f;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode_arrow_schema(const std::vector<Field>& fields) {
  FbWriter w;
  w.buf.assign(4, '\0');  // the root offset
  // Fields are 0 version, 1 header type, 2 header (the schema) and 3 body length, which is 0
  // because a schema message has no body.
  size_t message = w.table({
      scalar(0, 2, static_cast<uint16_t>(kMetadataV5)),
      scalar(1, 1, kHeaderSchema),
      child(2,
            [&] {
              return w.table({scalar(0, 2, 0),  // little endian
                              child(1, [&] {
                                return w.vector(fields.size(), [&](size_t i) {
                                  return write_field(w, fields[i]);
                                });
                              })});
            }),
      scalar(3, 8, 0),
  });
  w.patch_offset(0, message);
  // Pads before the length is taken, so the length includes the padding and, with the 8 framing
  // bytes, the framed size is a multiple of 8.
  w.align(8);
  // The IPC framing: continuation marker, metadata length, flatbuffer.
  std::string framed;
  uint32_t marker = 0xffffffffu, len = static_cast<uint32_t>(w.buf.size());
  framed.append(reinterpret_cast<const char*>(&marker), 4);
  framed.append(reinterpret_cast<const char*>(&len), 4);
  framed += w.buf;
  return base64_encode(framed);
}

std::expected<std::vector<Field>, std::string> decode_arrow_schema(std::string_view base64) {
  auto decoded = base64_decode(base64);
  if (!decoded) return std::unexpected(decoded.error());
  std::string_view view(*decoded);
  // Framing: [0xFFFFFFFF] length, then the flatbuffer (older writers omit the marker).
  if (view.size() >= 4 && view.substr(0, 4) == std::string_view("\xff\xff\xff\xff", 4))
    view.remove_prefix(4);
  if (view.size() < 4) return FbReader::bad();
  uint32_t len;
  std::memcpy(&len, view.data(), 4);
  view.remove_prefix(4);
  // Bytes after the stated length are ignored, while a length beyond the remaining bytes fails.
  if (len > view.size()) return FbReader::bad();
  FbReader r(view.substr(0, len));
  QF_ASSIGN_OR_RETURN(size_t message, r.deref(0));
  QF_ASSIGN_OR_RETURN(uint8_t header_type, r.scalar_field<uint8_t>(message, 1, 0));
  if (header_type != kHeaderSchema)
    return std::unexpected(std::string("ARROW:schema holds no schema"));
  QF_ASSIGN_OR_RETURN(size_t schema, r.table_field(message, 2));
  if (schema == 0) return FbReader::bad();
  QF_ASSIGN_OR_RETURN(auto field_tables, r.table_vector(schema, 1));
  std::vector<Field> fields;
  for (size_t t : field_tables) {
    QF_ASSIGN_OR_RETURN(Field f, read_field(r, t, 0));
    fields.push_back(std::move(f));
  }
  return fields;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  // One byte left over gives two characters and "==", two give three and "=". A lone "M" becomes
  // "TQ==".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Stops at the first '=' and does not require padding, so "TQ" and "TQ==" both decode to "M".
// Characters outside the alphabet fail, line breaks and spaces included.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // For a zero byte strchr would find the alphabet's closing zero, so that byte is ruled out
    // first.
    const char* p = c ? std::strchr(kBase64, c) : nullptr;
    if (!p) return std::unexpected(std::string("ARROW:schema is not valid base64"));
    acc = (acc << 6) | static_cast<uint32_t>(p - kBase64);
    bits += 6;
    // A byte comes out once 8 bits are waiting. For "TQ", 19 and 16 give 1232 in 12 bits; shifting
    // right by 4 yields 77, which is 'M', and the last 4 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace quilfen::parquet
