#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "exec/copy/file_in.h"
#include "exec/copy/row_reader.h"

namespace quilfen::copy {

namespace {

constexpr std::string_view kCsvExtensions[] = {"csv"};
constexpr std::string_view kJsonlExtensions[] = {"jsonl", "ndjson"};
constexpr std::string_view kParquetExtensions[] = {"parquet"};

// The first format also reads files whose extension no format lists.
constexpr std::array<ReaderFormat, 3> kReaderFormats = {{
    {"csv", open_csv_reader, kCsvExtensions},
    {"jsonl", open_jsonl_reader, kJsonlExtensions},
    {"parquet", open_parquet_reader, kParquetExtensions},
}};

// The extension of the path's file name: the text after its last '.', none
// for a name whose only '.' is its first character.
std::string_view file_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::span<const ReaderFormat> reader_formats() { return kReaderFormats; }

OpenReader reader_for(std::string_view format) {
  for (const ReaderFormat& f : kReaderFormats)
    if (f.name == format) return f.open;
  return nullptr;
}

// Extensions match in any letter case: PEOPLE.JSONL is JSON Lines.
std::string_view format_of_file(std::string_view path) {
  const std::string ext = base::ascii_lower(file_extension(path));
  for (const ReaderFormat& f : kReaderFormats) {
    if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end())
      return f.name;
  }
  return kReaderFormats.front().name;
}

std::string line_of(uint64_t line, const std::string& path) {
  return "line " + std::to_string(line) + " of '" + path + "'";
}

std::string open_failed(const std::string& path, const std::string& error) {
  if (is_interrupted(error)) return error;
  return "failed to open file '" + path + "': " + error;
}

}  // namespace quilfen::copy
