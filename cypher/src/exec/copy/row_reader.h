// The row readers of COPY FROM: one streaming reader per input format.
//
// A reader opens one file and hands its rows over one at a time, so a COPY
// holds one row (and the reader's buffer) in memory, whatever the size of
// the file. Every reader bounds what it reads from the file (line and
// record lengths, JSON nesting) and reports the first fault as a complete
// message naming the file and the line (or row) where it lies.
//
// The format dispatch is the small table of reader_formats(): a format name
// and the function that opens a reader for it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"

namespace quilfen::copy {

// One row of an input file: column name to value, names in byte order; a
// later value under a name replaces an earlier one.
using ImportRow = ValueMap;

// From the "_id" numbers of a node file to the node ids created for them.
using ImportIdMap = std::unordered_map<uint64_t, uint64_t>;

// The longest line (CSV record, JSON Lines row) a reader accepts.
inline constexpr size_t kMaxLineBytes = size_t{8} << 20;

// Reader settings from the COPY options (delimiter and header: the CSV
// reader) and the database (threads).
struct ReaderOptions {
  std::string delimiter = ",";  // one character, in UTF-8
  bool header = true;
  // Threads a reader may use, the caller's included; 1: the caller only.
  uint32_t threads = 1;
};

class RowReader {
 public:
  virtual ~RowReader() = default;
  // The column names known before any row (a CSV header, or the generated
  // names of a header-less CSV file once its first row was read), or nullptr
  // when the keys of the rows themselves are the only names.
  virtual const std::vector<std::string>* column_names() const { return nullptr; }
  // Replaces `row` with the next row; false at the end of the file.
  virtual std::expected<bool, std::string> next(ImportRow& row) = 0;
  // Where the last row returned lies, for messages: "line 12 of 'a.csv'".
  virtual std::string where() const = 0;
};

using ReaderResult = std::expected<std::unique_ptr<RowReader>, std::string>;
using OpenReader = ReaderResult (*)(const std::string& path, const ReaderOptions& options);

struct ReaderFormat {
  std::string_view name;
  OpenReader open;
};

// The formats COPY reads: "csv", "jsonl", "parquet".
std::span<const ReaderFormat> reader_formats();
// The reader of a format name; the CSV reader for any name not in the table.
OpenReader reader_for(std::string_view format);

ReaderResult open_csv_reader(const std::string& path, const ReaderOptions& options);
ReaderResult open_jsonl_reader(const std::string& path, const ReaderOptions& options);
ReaderResult open_parquet_reader(const std::string& path, const ReaderOptions& options);

// "line N of '<path>'", the place of a row in messages.
std::string line_of(uint64_t line, const std::string& path);

}  // namespace quilfen::copy
