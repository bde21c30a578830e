// The Parquet data files of EXPORT DATABASE: column types inferred from the
// export rows, the Arrow-typed record batch, the file.
//
// Nodes: "_id" (Int64, not null), "_labels" (List of Utf8), then one column
// per property key in byte order; relationships: "_from", "_to" (Int64, not
// null), "_type" (Utf8, not null), then the properties. A property column is
// Boolean, Int64, UInt64, Float64 or Utf8 when its values share one kind;
// values of mixed kinds, lists and maps make a Utf8 column of compact JSON
// texts marked with the field metadata "quilfen:json" = "true", which COPY
// parses back. Integers above the signed 64-bit range make the column UInt64
// (or JSON when negative integers share it), so every value survives.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "json/value.h"
#include "parquet/arrow.h"

namespace quilfen::copy {

struct ExportColumnType {
  parquet::Type type = parquet::Type::Utf8;
  bool json = false;

  bool operator==(const ExportColumnType&) const = default;
};

using ExportColumnTypes = std::map<std::string, ExportColumnType, std::less<>>;

// A property's cells: (row index, value), rows ascending.
using PropertyCells = std::vector<std::pair<size_t, Value>>;

// Takes export rows apart into the reserved columns and the cells of each
// property as they arrive, then builds the record batch.
class ExportColumns {
 public:
  explicit ExportColumns(bool nodes);
  void add(const Value& row);
  // The property keys seen, in byte order, and their inferred types.
  std::vector<std::string> keys() const;
  ExportColumnTypes infer_types() const;
  std::expected<parquet::RecordBatch, std::string> finish(const std::vector<std::string>& keys,
                                                          const ExportColumnTypes& types) &&;

 private:
  bool is_reserved(std::string_view key) const;

  bool nodes_;
  size_t rows_ = 0;
  parquet::Array ids_, labels_, from_, to_, type_;
  std::map<std::string, PropertyCells, std::less<>> properties_;
};

// The column type of each key over all rows.
ExportColumnTypes infer_parquet_column_types(const std::vector<std::string>& keys,
                                             const std::vector<Value>& rows);

// The record batch of `rows` with the property columns `keys` of `types`.
std::expected<parquet::RecordBatch, std::string> build_arrow_columns(
    const std::vector<Value>& rows, const std::vector<std::string>& keys,
    const ExportColumnTypes& types, bool nodes);

std::expected<void, std::string> write_parquet(const std::string& path,
                                               const parquet::RecordBatch& batch);

}  // namespace quilfen::copy
