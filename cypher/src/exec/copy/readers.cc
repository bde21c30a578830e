#include <array>

#include "exec/copy/row_reader.h"

namespace quilfen::copy {

namespace {

constexpr std::array<ReaderFormat, 3> kReaderFormats = {{
    {"csv", open_csv_reader},
    {"jsonl", open_jsonl_reader},
    {"parquet", open_parquet_reader},
}};

}  // namespace

std::span<const ReaderFormat> reader_formats() { return kReaderFormats; }

OpenReader reader_for(std::string_view format) {
  for (const ReaderFormat& f : kReaderFormats)
    if (f.name == format) return f.open;
  return nullptr;
}

std::string line_of(uint64_t line, const std::string& path) {
  return "line " + std::to_string(line) + " of '" + path + "'";
}

}  // namespace quilfen::copy
