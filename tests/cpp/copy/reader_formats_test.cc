// The reader table: format names and the file extensions that choose them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "exec/copy/row_reader.h"

namespace quilfen::copy {
namespace {

TEST(ReaderFormats, FileNamesChooseTheirFormat) {
  struct Case {
    std::string_view path;
    std::string_view format;
  };
  for (const Case& c : {
           Case{"rows.csv", "csv"},
           Case{"rows.jsonl", "jsonl"},
           Case{"rows.ndjson", "jsonl"},
           Case{"rows.parquet", "parquet"},
           Case{"dir.parquet/rows.tar.parquet", "parquet"},
           // Extensions compare in any letter case; any other name reads as CSV.
           Case{"rows.JSONL", "jsonl"},
           Case{"ROWS.CSV", "csv"},
           Case{"rows.NdJson", "jsonl"},
           Case{"rows.Parquet", "parquet"},
           Case{"rows.json", "csv"},
           Case{"rows", "csv"},
           Case{"rows.", "csv"},
           Case{".parquet", "csv"},
           Case{"dir.jsonl/rows", "csv"},
       }) {
    EXPECT_EQ(format_of_file(c.path), c.format) << c.path;
  }
}

TEST(ReaderFormats, EveryListedExtensionLeadsBackToItsReader) {
  for (const ReaderFormat& f : reader_formats()) {
    EXPECT_EQ(reader_for(f.name), f.open) << f.name;
    EXPECT_FALSE(f.extensions.empty()) << f.name;
    for (std::string_view ext : f.extensions)
      EXPECT_EQ(format_of_file("dir/file." + std::string(ext)), f.name) << ext;
  }
}

}  // namespace
}  // namespace quilfen::copy
