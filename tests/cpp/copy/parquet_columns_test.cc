// The Parquet export's column types and cells, and its file errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "exec/copy/parquet_columns.h"
#include "json/reader.h"
#include "json/writer.h"
#include "parquet/cells.h"
#include "parquet/reader.h"

namespace quilfen::copy {
namespace {

using parquet::Type;

// Checks the Parquet export in three steps: the type inferred for each column from its values, the
// cells built from rows under those types, and the files written from the result. Rows are given
// as JSON arrays of objects, and cells are read back as JSON text so that expected values can be
// written as literals. The inferred types feed build_arrow_columns, whose last argument selects
// node or relationship columns, and its batch is what write_parquet takes.
std::vector<Value> rows_of(std::string_view jsonl_rows) {
  auto v = json::parse(jsonl_rows);
  EXPECT_TRUE(v) << v.error().text();
  return v->as_list();
}

TEST(ParquetExportTest, ColumnTypesByTheKindsOfTheValues) {
  auto rows = rows_of(R"([
    {"i": 1, "m": 1, "f": 1.5, "b": true, "s": "x", "n": null, "l": 1, "u": 18446744073709551615, "x": -1},
    {"i": -2, "m": "a", "f": 2.0, "b": false, "l": [1, 2], "u": 3, "x": 18446744073709551615},
    {"m": null}])");
  auto types =
      infer_parquet_column_types({"i", "m", "f", "b", "s", "n", "l", "u", "x", "absent"}, rows);
  // The second member says whether cells are stored as JSON text. A row without the key, like the
  // third one here, does not affect the type.
  EXPECT_EQ(types["i"], (ExportColumnType{Type::Int64, false}));
  EXPECT_EQ(types["m"], (ExportColumnType{Type::Utf8, true}));
  EXPECT_EQ(types["f"], (ExportColumnType{Type::Float64, false}));
  EXPECT_EQ(types["b"], (ExportColumnType{Type::Boolean, false}));
  EXPECT_EQ(types["s"], (ExportColumnType{Type::Utf8, false}));
  // A column with only nulls, or one no row has, falls back to plain text without the JSON flag.
  EXPECT_EQ(types["n"], (ExportColumnType{Type::Utf8, false}));
  EXPECT_EQ(types["absent"], (ExportColumnType{Type::Utf8, false}));
  EXPECT_EQ(types["l"], (ExportColumnType{Type::Utf8, true}));
  // One value exceeds the signed range and none is negative, so the unsigned type holds them all.
  EXPECT_EQ(types["u"], (ExportColumnType{Type::UInt64, false}));
  // Negative and above-signed-range integers fit no integer column.
  EXPECT_EQ(types["x"], (ExportColumnType{Type::Utf8, true}));
  // Integers and floats together are mixed.
  auto mixed = infer_parquet_column_types({"v"}, rows_of(R"([{"v": 1}, {"v": 1.5}])"));
  EXPECT_EQ(mixed["v"], (ExportColumnType{Type::Utf8, true}));
}

// Strings keep their quotes in this form, so the text "1" and the number 1 stay distinguishable.
std::vector<std::string> cells(const parquet::RecordBatch& b, size_t column) {
  std::vector<std::string> out;
  for (size_t r = 0; r < b.num_rows; ++r)
    out.push_back(json::to_string(parquet::cell_value(b.columns[column], r)));
  return out;
}

TEST(ParquetExportTest, ReservedColumnsAndCells) {
  auto nodes = rows_of(R"([
    {"_id": 7, "_labels": ["Person", "Employee"], "p": 1},
    {"_id": -1, "_labels": [], "p": "a"},
    {"_labels": "A;B::C", "p": [1, 2]},
    {"id": 4, "labels": ["X", 3]},
    {"_id": 18446744073709551615, "_labels": 5, "p": {"b": 1, "a": null}}])");
  // The values of p are an integer, a string, a list and an object, so the column becomes JSON
  // text.
  ExportColumnTypes types = infer_parquet_column_types({"p"}, nodes);
  auto batch = build_arrow_columns(nodes, {"p"}, types, true);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->fields.size(), 3u);
  EXPECT_EQ(batch->fields[0].name, "_id");
  EXPECT_FALSE(batch->fields[0].nullable);
  // An _id that is negative, missing or above the signed range becomes 0, and the fourth row shows
  // "id" standing in for "_id".
  EXPECT_EQ(cells(*batch, 0), (std::vector<std::string>{"7", "0", "0", "4", "0"}));
  // A label string is split at both ";" and "::", a list element that is not a string turns into
  // null, and a value that is neither list nor string makes the whole cell null.
  EXPECT_EQ(cells(*batch, 1),
            (std::vector<std::string>{R"(["Person","Employee"])", "[]", R"(["A","B","C"])",
                                      R"(["X",null])", "null"}));
  EXPECT_EQ(batch->fields[2].metadata, (parquet::Metadata{{"quilfen:json", "true"}}));
  // Each cell is JSON text inside a string, hence the double quoting of "a". A missing p stays a
  // real null rather than the text "null", and object keys come out sorted.
  EXPECT_EQ(cells(*batch, 2), (std::vector<std::string>{R"("1")", R"("\"a\"")", R"("[1,2]")",
                                                        "null", R"("{\"a\":null,\"b\":1}")"}));

  auto rels =
      rows_of(R"([{"_from": 1, "_to": 2, "_type": "KNOWS"}, {"_from": 3, "_to": 4, "_type": 9}])");
  auto edges = build_arrow_columns(rels, {}, {}, false);
  ASSERT_TRUE(edges) << edges.error();
  // A _type that is not a string, here 9, is written as an empty string and not as null.
  EXPECT_EQ(cells(*edges, 2), (std::vector<std::string>{R"("KNOWS")", R"("")"}));
  // Each property column needs an entry in the type map; w has none, so building fails and names
  // the column.
  EXPECT_EQ(build_arrow_columns(rels, {"w"}, {}, false).error(), "missing type for column w");
}

TEST(ParquetExportTest, EmptyFilesHoldTheReservedColumnsAndFileErrorsNameThePath) {
  auto dir =
      std::filesystem::temp_directory_path() / ("qf_parquet_export_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (bool nodes : {true, false}) {
    auto batch = build_arrow_columns({}, {}, {}, nodes);
    ASSERT_TRUE(batch);
    std::string path = (dir / "f.parquet").string();
    ASSERT_TRUE(write_parquet(path, *batch));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto reader = parquet::FileReader::open(ss.str());
    ASSERT_TRUE(reader) << reader.error();
    std::vector<std::string> names;
    for (const auto& f : reader->fields()) names.push_back(f.name);
    std::vector<std::string> want = {"_id", "_labels"};
    // The reserved columns depend on the flag alone, so a file without rows still carries its full
    // schema.
    if (!nodes) want = {"_from", "_to", "_type"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(reader->num_row_groups(), 0u);
  }
  // The parent directories do not exist, so creating the file fails; the error must give both the
  // path and the system's reason.
  std::string missing = (dir / "no" / "such" / "f.parquet").string();
  auto batch = build_arrow_columns({}, {}, {}, true);
  EXPECT_EQ(write_parquet(missing, *batch).error(),
            "failed to create file " + missing + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quilfen::copy
