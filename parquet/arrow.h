// The in-memory columnar model the reader produces and the writer consumes:
// fields with Arrow data types and field metadata, arrays, record batches.
// Only the types this system converts to values are modelled; every other
// Arrow type is `Type::Other` and its cells read as null.
//
// Also the "ARROW:schema" key-value entry of a Parquet file: the Arrow IPC
// schema message (a FlatBuffers table), base64-encoded, which carries the
// Arrow types and the field metadata across the file.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilfen::parquet {

enum class Type : uint8_t {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  List,
  LargeList,
  Other,
};

bool is_signed_int(Type t);
bool is_unsigned_int(Type t);
bool is_list(Type t);
bool is_utf8(Type t);

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Field {
  std::string name;
  Type type = Type::Other;
  bool nullable = true;
  Metadata metadata;
  // The element field of a List or LargeList.
  std::shared_ptr<Field> item;
};

// One column. Which buffers are used depends on the type:
//   Boolean, integers:  ints (unsigned values as their bit pattern)
//   Float32, Float64:   reals (Float32 widened)
//   Utf8:               offsets (length + 1 entries) into bytes
//   List:               offsets (length + 1 entries) into *items
//   Other:              none; every cell is null
struct Array {
  Type type = Type::Other;
  size_t length = 0;
  std::vector<uint8_t> valid;  // one byte per cell; empty means all valid
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<uint64_t> offsets;
  std::string bytes;
  std::unique_ptr<Array> items;

  bool is_valid(size_t i) const { return type != Type::Other && (valid.empty() || valid[i] != 0); }
  std::string_view text(size_t i) const {
    return std::string_view(bytes).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

struct RecordBatch {
  std::vector<Field> fields;
  std::vector<Array> columns;
  size_t num_rows = 0;
};

// The value of metadata key `key`, or null when absent.
const std::string* find_metadata(const Metadata& m, std::string_view key);

// The "ARROW:schema" value for these top-level fields (base64 of the IPC
// schema message).
std::string encode_arrow_schema(const std::vector<Field>& fields);
// Decodes such a value. Field types outside the model come back as Other,
// dictionary-encoded fields too.
std::expected<std::vector<Field>, std::string> decode_arrow_schema(std::string_view base64);

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quilfen::parquet
