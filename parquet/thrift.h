// Thrift compact protocol: the encoding of Parquet's footer metadata and page
// headers.
//
// `ThriftReader` walks a struct field by field over a byte span it never
// reads past; every varint, length and element count is checked against the
// bytes that remain, and skipping an unknown field descends at most
// `kMaxDepth` nested containers. Errors are texts. `ThriftWriter` appends the
// same encoding; its callers write fields in ascending id order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quilfen::parquet {

// Element and field type codes of the compact protocol.
enum class TType : uint8_t {
  Stop = 0,
  True = 1,
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

class ThriftReader {
 public:
  static constexpr int kMaxDepth = 64;

  explicit ThriftReader(std::string_view bytes) : bytes_(bytes) {}

  // The next field header of the struct being read. `type` is Stop at its end.
  struct FieldHeader {
    TType type = TType::Stop;
    int16_t id = 0;
  };
  std::expected<FieldHeader, std::string> next_field();

  // Readers of a field's value, by its type.
  std::expected<bool, std::string> read_bool(const FieldHeader& f);
  std::expected<int64_t, std::string> read_int(TType type);
  std::expected<double, std::string> read_double();
  std::expected<std::string_view, std::string> read_binary();
  // A list or set header: its element type and count (at most the bytes left,
  // since every element takes at least one byte).
  struct ListHeader {
    TType elem = TType::Stop;
    uint32_t size = 0;
  };
  std::expected<ListHeader, std::string> read_list_header();

  // Struct nesting: a field id delta is relative to the enclosing struct.
  void begin_struct();
  void end_struct();

  // Skips one value of the given type, nested values included.
  std::expected<void, std::string> skip(TType type) { return skip(type, 0); }

  size_t position() const { return pos_; }

 private:
  std::expected<void, std::string> skip(TType type, int depth);
  std::expected<uint64_t, std::string> varint();
  std::expected<uint8_t, std::string> byte();

  std::string_view bytes_;
  size_t pos_ = 0;
  int16_t last_id_ = 0;
  // Ids of the enclosing structs, restored by end_struct.
  std::basic_string<int16_t> id_stack_;
};

class ThriftWriter {
 public:
  explicit ThriftWriter(std::string& out) : out_(out) {}

  void field_i32(int16_t id, int64_t v) { field_int(id, TType::I32, v); }
  void field_i64(int16_t id, int64_t v) { field_int(id, TType::I64, v); }
  void field_byte(int16_t id, int8_t v) {
    header(id, TType::Byte);
    out_.push_back(static_cast<char>(v));
  }
  void field_bool(int16_t id, bool v) { header(id, v ? TType::True : TType::False); }
  void field_binary(int16_t id, std::string_view v);
  // A list field's header; the caller writes `size` elements after it.
  void field_list(int16_t id, TType elem, size_t size);
  void field_struct_begin(int16_t id) {
    header(id, TType::Struct);
    begin_struct();
  }
  // Ends a struct (writes its stop byte); matches field_struct_begin, or a
  // struct element of a list started with list_struct_begin.
  void struct_end();
  void list_struct_begin() { begin_struct(); }
  void list_i32(int64_t v) { zigzag(v); }
  void list_binary(std::string_view v);

 private:
  void header(int16_t id, TType type);
  void field_int(int16_t id, TType type, int64_t v) {
    header(id, type);
    zigzag(v);
  }
  void begin_struct() {
    ids_.push_back(last_id_);
    last_id_ = 0;
  }
  void varint(uint64_t v);
  void zigzag(int64_t v) {
    varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }

  std::string& out_;
  int16_t last_id_ = 0;
  std::basic_string<int16_t> ids_;
};

}  // namespace quilfen::parquet
