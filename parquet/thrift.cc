/*
 * Reads and writes Thrift's compact protocol. The reader moves a position forward through a byte
 * view, tests the remaining length before taking bytes and reports malformed input as an error.
 * Field ids are coded relative to the previous one, so reader and writer both remember the last id
 * and save it on a stack around nested structs; begins and ends must pair up. After a field header
 * the caller has to consume exactly that field's value, by a read or by skip, before asking for
 * the next header.
 */
#include "parquet/thrift.h"

#include <bit>
#include <cstring>

namespace quilfen::parquet {
namespace {

std::unexpected<std::string> truncated() {
  return std::unexpected(std::string("truncated thrift data"));
}

// Zero passes as well, so callers for which a stop marker is no legal type test for it separately.
bool known_type(uint8_t t) { return t <= static_cast<uint8_t>(TType::Struct); }

}  // namespace

std::expected<uint8_t, std::string> ThriftReader::byte() {
  if (pos_ >= bytes_.size()) return truncated();
  return static_cast<uint8_t>(bytes_[pos_++]);
}

std::expected<uint64_t, std::string> ThriftReader::varint() {
  uint64_t v = 0;
  // Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 gives
  // 44 + (2 << 7) = 300. A tenth byte has room for bit 63 alone, hence the 0x7e test.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= bytes_.size()) return truncated();
    uint8_t b = static_cast<uint8_t>(bytes_[pos_++]);
    if (shift == 63 && (b & 0x7e))
      return std::unexpected(std::string("thrift varint overflows 64 bits"));
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(std::string("thrift varint too long"));
}

void ThriftReader::begin_struct() {
  // Ids in a nested struct start again from 0; the outer id comes back in end_struct.
  id_stack_.push_back(last_id_);
  last_id_ = 0;
}

void ThriftReader::end_struct() {
  if (id_stack_.empty()) return;
  last_id_ = id_stack_.back();
  id_stack_.pop_back();
}

std::expected<ThriftReader::FieldHeader, std::string> ThriftReader::next_field() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  FieldHeader h;
  // The low half of the byte is the type, the high half the step from the last id: after id 2, the
  // byte 35 hex means type 5 and id 5. A zero step announces the full id as a varint.
  uint8_t t = *b & 0x0f;
  if (t == 0) return h;  // stop
  if (!known_type(t)) return std::unexpected("unknown thrift field type " + std::to_string(t));
  h.type = static_cast<TType>(t);
  uint8_t delta = *b >> 4;
  if (delta != 0) {
    h.id = static_cast<int16_t>(last_id_ + delta);
  } else {
    auto z = varint();
    if (!z) return std::unexpected(z.error());
    // Undoes zigzag coding, which keeps small negative numbers short: 0, 1, 2, 3 stand for 0, -1,
    // 1, -2.
    int64_t id = static_cast<int64_t>(*z >> 1) ^ -static_cast<int64_t>(*z & 1);
    if (id < INT16_MIN || id > INT16_MAX)
      return std::unexpected(std::string("thrift field id out of range"));
    h.id = static_cast<int16_t>(id);
  }
  last_id_ = h.id;
  return h;
}

std::expected<bool, std::string> ThriftReader::read_bool(const FieldHeader& f) {
  // A boolean field carries its value in the type, so no byte is consumed.
  if (f.type == TType::True) return true;
  if (f.type == TType::False) return false;
  return std::unexpected(std::string("thrift field is not a boolean"));
}

std::expected<int64_t, std::string> ThriftReader::read_int(TType type) {
  // A byte is stored raw and signed, while the wider integers are zigzag varints and are checked
  // against their declared width.
  if (type == TType::Byte) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    return static_cast<int8_t>(*b);
  }
  if (type != TType::I16 && type != TType::I32 && type != TType::I64)
    return std::unexpected(std::string("thrift field is not an integer"));
  auto z = varint();
  if (!z) return std::unexpected(z.error());
  int64_t v = static_cast<int64_t>(*z >> 1) ^ -static_cast<int64_t>(*z & 1);
  if (type == TType::I16 && (v < INT16_MIN || v > INT16_MAX))
    return std::unexpected(std::string("thrift i16 out of range"));
  if (type == TType::I32 && (v < INT32_MIN || v > INT32_MAX))
    return std::unexpected(std::string("thrift i32 out of range"));
  return v;
}

std::expected<double, std::string> ThriftReader::read_double() {
  // `pos_` does not pass the end of the input, so this difference can't wrap.
  if (bytes_.size() - pos_ < 8) return truncated();
  uint64_t bits;
  std::memcpy(&bits, bytes_.data() + pos_, 8);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

std::expected<std::string_view, std::string> ThriftReader::read_binary() {
  auto n = varint();
  if (!n) return std::unexpected(n.error());
  if (*n > bytes_.size() - pos_) return truncated();
  // The result is a view into the input, not a copy, and lasts only as long as those bytes do.
  std::string_view v = bytes_.substr(pos_, *n);
  pos_ += *n;
  return v;
}

std::expected<ThriftReader::ListHeader, std::string> ThriftReader::read_list_header() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  uint8_t t = *b & 0x0f;
  if (!known_type(t) || t == 0)
    return std::unexpected("unknown thrift element type " + std::to_string(t));
  uint64_t size = *b >> 4;
  // A size of 15 in the high half means that the real one follows as a varint.
  if (size == 15) {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    size = *n;
  }
  // Every element takes at least one byte, booleans included.
  if (size > bytes_.size() - pos_) return truncated();
  ListHeader h;
  h.elem = static_cast<TType>(t);
  h.size = static_cast<uint32_t>(size);
  return h;
}

std::expected<void, std::string> ThriftReader::skip(TType type, int depth) {
  // Lists, maps and structs recurse, so the cap keeps deeply nested input from exhausting the call
  // stack.
  if (depth > kMaxDepth) return std::unexpected(std::string("thrift data nested too deeply"));
  switch (type) {
    case TType::True:
    case TType::False: return {};
    case TType::Byte: {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case TType::I16:
    case TType::I32:
    case TType::I64: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case TType::Double:
      if (bytes_.size() - pos_ < 8) return truncated();
      pos_ += 8;
      return {};
    case TType::Binary: {
      auto v = read_binary();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case TType::List:
    case TType::Set: {
      auto h = read_list_header();
      if (!h) return std::unexpected(h.error());
      for (uint32_t i = 0; i < h->size; ++i) {
        // Booleans inside a list take one byte each.
        TType elem = h->elem == TType::True || h->elem == TType::False ? TType::Byte : h->elem;
        auto r = skip(elem, depth + 1);
        if (!r) return r;
      }
      return {};
    }
    case TType::Map: {
      auto n = varint();
      if (!n) return std::unexpected(n.error());
      // An empty map ends here, as the byte with the key and value types is written only when
      // there are entries.
      if (*n == 0) return {};
      if (*n > bytes_.size() - pos_) return truncated();
      auto kv = byte();
      if (!kv) return std::unexpected(kv.error());
      uint8_t kt = *kv >> 4, vt = *kv & 0x0f;
      if (!known_type(kt) || !known_type(vt) || kt == 0 || vt == 0)
        return std::unexpected(std::string("unknown thrift map element type"));
      auto as_elem = [](uint8_t t) {
        return t == 1 || t == 2 ? TType::Byte : static_cast<TType>(t);
      };
      for (uint64_t i = 0; i < *n; ++i) {
        auto r = skip(as_elem(kt), depth + 1);
        if (!r) return r;
        r = skip(as_elem(vt), depth + 1);
        if (!r) return r;
      }
      return {};
    }
    case TType::Struct: {
      // Reading the nested headers overwrites the last id; the begin and end pair restores it so
      // that the field after this struct decodes correctly.
      begin_struct();
      for (;;) {
        auto f = next_field();
        if (!f) return std::unexpected(f.error());
        if (f->type == TType::Stop) break;
        auto r = skip(f->type, depth + 1);
        if (!r) return r;
      }
      end_struct();
      return {};
    }
    case TType::Stop: break;
  }
  return std::unexpected(std::string("unknown thrift type"));
}

void ThriftWriter::varint(uint64_t v) {
  // The mirror of the reader's loop: 300 is written as AC 02, and 0 still takes one byte.
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ThriftWriter::header(int16_t id, TType type) {
  int delta = id - last_id_;
  // The short form fits steps of 1 to 15. After id 1, id 4 is written as step 3, but id 20, or an
  // id not above the last, needs the long form with the full id.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<uint8_t>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    zigzag(id);
  }
  last_id_ = id;
}

void ThriftWriter::field_binary(int16_t id, std::string_view v) {
  header(id, TType::Binary);
  list_binary(v);
}

// Also serves for list elements, which have a length but no field header.
void ThriftWriter::list_binary(std::string_view v) {
  varint(v.size());
  out_.append(v);
}

void ThriftWriter::field_list(int16_t id, TType elem, size_t size) {
  header(id, TType::List);
  // 15 marks the long form, so a list of exactly 15 elements already needs it. The caller must
  // then write `size` elements itself.
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(elem)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<uint8_t>(elem)));
    varint(size);
  }
}

void ThriftWriter::struct_end() {
  // The zero byte is the stop marker that next_field looks for. The outermost struct may have no
  // saved id to restore.
  out_.push_back(0);
  if (ids_.empty()) return;
  last_id_ = ids_.back();
  ids_.pop_back();
}

}  // namespace quilfen::parquet
