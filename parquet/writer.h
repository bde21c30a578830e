// Parquet file writer: one record batch becomes one file.
//
// Columns of the Boolean, integer, floating-point and UTF-8 string types,
// and lists of those, are written with their Parquet logical types; a list
// is the three-level LIST group ("list" / "element"). The Arrow schema,
// field metadata included, goes into the "ARROW:schema" key-value entry so
// that Arrow-based readers get the exact types back.
//
// Defaults: Snappy compression, data pages v1 of about 1 MiB, row groups of
// at most 1 Mi rows, dictionary encoding for string columns while the
// dictionary stays under 1 MiB (else PLAIN), no statistics.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "parquet/arrow.h"
#include "parquet/metadata.h"

namespace quilfen::parquet {

struct WriteOptions {
  int32_t codec = kSnappy;
  size_t row_group_rows = size_t{1} << 20;
  size_t page_bytes = size_t{1} << 20;
  size_t dictionary_bytes = size_t{1} << 20;
  std::string created_by = "quilfen";
};

// Checks that every field has a type the writer stores; the error names the
// first field that has not.
std::expected<void, std::string> check_writable(const std::vector<Field>& fields);

// The bytes of a Parquet file holding `batch`.
std::expected<std::string, std::string> write_file(const RecordBatch& batch,
                                                   const WriteOptions& options = {});

}  // namespace quilfen::parquet
