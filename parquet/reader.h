// Parquet file reader: the footer, the schema as Arrow fields, and one
// record batch per row group.
//
// The whole file is held in memory and every offset, size and count read
// from it is checked against it. What a file can make the reader allocate
// (decompressed pages, levels, values, rows) is charged to a budget that
// `ReadLimits` derives from the file's size, so a small file cannot claim
// gigabytes. Nested schemas are walked with explicit stacks.
//
// Column types follow the usual Parquet-to-Arrow mapping: the Boolean,
// integer, floating-point, UTF-8 string and list columns are decoded; every
// other column (dates, times, timestamps, decimals, binary, structs, maps,
// INT96, fixed-length byte arrays ...) has type Other and all-null cells.
// The "ARROW:schema" entry of the file's key-value metadata, when present,
// supplies the field metadata and marks dictionary-typed fields as Other.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "parquet/arrow.h"
#include "parquet/metadata.h"

namespace quilfen::parquet {

struct ReadLimits {
  // Bytes the reader may allocate per byte of file, and on top of that.
  uint64_t bytes_per_file_byte = 1024;
  uint64_t extra_bytes = uint64_t{64} << 20;
};

class FileReader {
 public:
  // Reads the footer and the schema. Errors: not a Parquet file, truncated
  // or corrupt metadata, an unsupported schema.
  static std::expected<FileReader, std::string> open(std::string bytes, ReadLimits limits = {});

  const std::vector<Field>& fields() const { return fields_; }
  size_t num_row_groups() const { return meta_.row_groups.size(); }
  const FileMetaData& metadata() const { return meta_; }

  // Decodes row group `i` into a record batch with one column per field.
  // Several threads may read row groups of one reader at once.
  std::expected<RecordBatch, std::string> read_row_group(size_t i) const;
  // The row count the metadata gives row group `i` (checked by the read).
  size_t row_group_rows(size_t i) const {
    return static_cast<size_t>(meta_.row_groups[i].num_rows);
  }

  struct ListLevel {
    uint16_t null_def;     // the list is null below this definition level
    uint16_t present_def;  // ... empty below this one, else it has an element
    uint16_t rep;          // repetition level of its elements
  };
  // How one top-level field is rebuilt from its leaf column.
  struct Plan {
    int leaf = -1;  // leaf column index; -1 when nothing needs decoding
    std::vector<ListLevel> lists;
    uint16_t value_def = 0;  // the innermost value is null below this level
    int32_t physical = 0;
    int32_t type_length = 0;
    Type value_type = Type::Other;
    uint16_t max_def = 0, max_rep = 0;
  };

 private:
  std::expected<void, std::string> charge(uint64_t bytes) const;

  std::string file_;
  FileMetaData meta_;
  std::vector<Field> fields_;
  std::vector<Plan> plans_;
  size_t leaf_count_ = 0;
  // What the reader may still allocate, shared by the threads reading.
  std::unique_ptr<std::atomic<uint64_t>> budget_ = std::make_unique<std::atomic<uint64_t>>(0);
};

}  // namespace quilfen::parquet
