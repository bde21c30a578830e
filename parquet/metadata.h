// Parquet footer metadata and page headers: the fields this system reads and
// writes, decoded from and encoded to the Thrift compact protocol.
//
// Decoding keeps only what the reader uses and skips every other field;
// every enum value is kept as read and judged by the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilfen::parquet {

enum PhysicalType : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};

enum Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

// Converted (legacy) type annotations.
enum ConvertedType : int32_t {
  kUtf8 = 0,
  kMap = 1,
  kMapKeyValue = 2,
  kList = 3,
  kEnum = 4,
  kDecimal = 5,
  kDate = 6,
  kUInt8 = 11,
  kUInt16 = 12,
  kUInt32 = 13,
  kUInt64 = 14,
  kInt8 = 15,
  kInt16 = 16,
  kInt32C = 17,
  kInt64C = 18,
  kJson = 19,
  kBson = 20,
};

// Logical type annotations (the member of the LogicalType union present).
enum class Logical : uint8_t {
  None,
  String,
  Map,
  List,
  Enum,
  Decimal,
  Date,
  Time,
  Timestamp,
  Integer,
  Unknown,
  Json,
  Bson,
  Uuid,
  Float16,
  Other,
};

enum Codec : int32_t {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLzo = 3,
  kBrotli = 4,
  kLz4Hadoop = 5,
  kZstd = 6,
  kLz4Raw = 7,
};

enum Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRleDictionary = 8,
  kByteStreamSplit = 9,
};

enum PageType : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

struct SchemaElement {
  std::string name;
  std::optional<int32_t> type;  // absent for groups
  int32_t type_length = 0;
  std::optional<int32_t> repetition;
  int32_t num_children = 0;
  std::optional<int32_t> converted;
  Logical logical = Logical::None;
  int32_t int_bits = 0;  // Logical::Integer
  bool int_signed = true;
};

struct ColumnMeta {
  int32_t type = 0;
  int32_t codec = 0;
  int64_t num_values = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  std::optional<ColumnMeta> meta;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t num_rows = 0;
  int64_t total_byte_size = 0;
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct FileMetaData {
  int32_t version = 1;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  KeyValues key_values;
  std::string created_by;
};

struct PageHeader {
  int32_t type = 0;
  int32_t uncompressed_size = 0;
  int32_t compressed_size = 0;
  // Data page v1, dictionary page and data page v2 share these.
  int32_t num_values = 0;
  int32_t encoding = 0;
  bool has_body = false;  // the header of `type` was present
  // v1 only.
  int32_t def_encoding = kRle;
  int32_t rep_encoding = kRle;
  // v2 only.
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  int32_t def_length = 0;
  int32_t rep_length = 0;
  bool is_compressed = true;
};

std::expected<FileMetaData, std::string> decode_file_metadata(std::string_view bytes);
// Decodes a page header at the start of `bytes`; `size` receives its length.
std::expected<PageHeader, std::string> decode_page_header(std::string_view bytes, size_t& size);

// Encoders for the writer. Column chunks carry the file offsets and sizes
// the writer fills in; the schema is written in its depth-first order.
struct WrittenColumn {
  ColumnMeta meta;
  std::vector<int32_t> encodings;
  std::vector<std::string> path;
  int64_t total_uncompressed_size = 0;
};
struct WrittenRowGroup {
  std::vector<WrittenColumn> columns;
  int64_t num_rows = 0;
  int64_t total_byte_size = 0;
  int64_t file_offset = 0;
};
void encode_file_metadata(const std::vector<SchemaElement>& schema, int64_t num_rows,
                          const std::vector<WrittenRowGroup>& row_groups, const KeyValues& kv,
                          std::string_view created_by, std::string& out);
void encode_page_header(const PageHeader& h, std::string& out);

}  // namespace quilfen::parquet
