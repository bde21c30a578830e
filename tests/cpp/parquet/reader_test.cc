// The Parquet reader against files written by DuckDB: every fixture reads
// back exactly as DuckDB itself read it when the fixture was generated
// (tests/fixtures/parquet/<name>.json), and damaged files fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "parquet/cells.h"
#include "parquet/metadata.h"
#include "parquet/reader.h"
#include "parquet/writer.h"

namespace quilfen::parquet {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every row of the file as a list of cell values, or the first error.
std::expected<ValueList, std::string> read_all(std::string bytes, ReadLimits limits = {}) {
  auto reader = FileReader::open(std::move(bytes), limits);
  if (!reader) return std::unexpected(reader.error());
  ValueList rows;
  for (size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    if (!batch) return std::unexpected(batch.error());
    for (size_t r = 0; r < batch->num_rows; ++r) {
      ValueList row;
      for (const Array& a : batch->columns) row.push_back(cell_value(a, r));
      rows.push_back(Value::list(std::move(row)));
    }
  }
  return rows;
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(QF_FIXTURE_DIR))
    if (e.path().extension() == ".parquet") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParquetReaderTest, FixturesReadAsDuckDbReadsThem) {
  auto files = fixtures();
  ASSERT_GE(files.size(), 10u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    fs::path expected_path = file;
    expected_path.replace_extension(".json");
    auto expected = json::parse(slurp(expected_path));
    ASSERT_TRUE(expected) << expected.error().text();
    auto reader = FileReader::open(slurp(file));
    ASSERT_TRUE(reader) << reader.error();
    const ValueList& columns = expected->find("columns")->as_list();
    ASSERT_EQ(reader->fields().size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
      EXPECT_EQ(reader->fields()[i].name, columns[i].as_string());
    auto rows = read_all(slurp(file));
    ASSERT_TRUE(rows) << rows.error();
    const ValueList& want = expected->find("rows")->as_list();
    ASSERT_EQ(rows->size(), want.size());
    for (size_t r = 0; r < want.size(); ++r)
      EXPECT_EQ(json::to_string((*rows)[r]), json::to_string(want[r])) << "row " << r;
  }
}

TEST(ParquetReaderTest, TypesMapToArrowTypes) {
  auto reader = FileReader::open(slurp(fs::path(QF_FIXTURE_DIR) / "types.parquet"));
  ASSERT_TRUE(reader) << reader.error();
  std::map<std::string, Type> types;
  for (const Field& f : reader->fields()) types[f.name] = f.type;
  EXPECT_EQ(types["i8"], Type::Int8);
  EXPECT_EQ(types["u16"], Type::UInt16);
  EXPECT_EQ(types["u64"], Type::UInt64);
  EXPECT_EQ(types["f32"], Type::Float32);
  EXPECT_EQ(types["li"], Type::List);
  EXPECT_EQ(types["d"], Type::Other);
  EXPECT_EQ(types["dec"], Type::Other);
  EXPECT_EQ(types["st"], Type::Other);
  EXPECT_EQ(types["mp"], Type::Other);
}

TEST(ParquetReaderTest, NonParquetAndDamagedFilesFailWithAMessage) {
  EXPECT_FALSE(FileReader::open("a,b\n1,2\n"));
  EXPECT_FALSE(FileReader::open(""));
  EXPECT_FALSE(FileReader::open("PAR1PAR1"));
  // Every truncation and a sweep of byte flips of a small fixture: an error
  // or rows, never a crash (the sanitizer builds and the fuzz target check
  // the memory side).
  std::string good = slurp(fs::path(QF_FIXTURE_DIR) / "nested.parquet");
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(read_all(good.substr(0, n))) << n;
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      (void)read_all(bad);
    }
  }
}

TEST(ParquetReaderTest, AllocationIsCappedByTheFileSize) {
  std::string good = slurp(fs::path(QF_FIXTURE_DIR) / "row_groups.parquet");
  ReadLimits tight{1, 0};
  auto rows = read_all(good, tight);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "file needs more memory than its size allows");

  // One dictionary string of 4 KiB on every one of 1000 rows: a file of a
  // few hundred bytes that expands to 4 MB is charged for the expansion.
  Array texts;
  texts.type = Type::Utf8;
  texts.length = 1000;
  texts.offsets.push_back(0);
  for (size_t i = 0; i < texts.length; ++i) {
    texts.bytes.append(4096, 'x');
    texts.offsets.push_back(texts.bytes.size());
  }
  RecordBatch batch;
  batch.fields = {Field{"s", Type::Utf8, true, {}, nullptr}};
  batch.columns.push_back(std::move(texts));
  batch.num_rows = 1000;
  auto file = write_file(batch);
  ASSERT_TRUE(file) << file.error();
  ASSERT_LT(file->size(), 2000u);
  EXPECT_TRUE(read_all(*file, ReadLimits{0, 8 << 20}));
  auto expanded = read_all(*file, ReadLimits{0, 1 << 20});
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error(), "file needs more memory than its size allows");
}

// `file` (as the writer makes it) with every row group's row count, and the
// file's, replaced by `rows`.
std::string with_row_count(const std::string& file, int64_t rows) {
  uint32_t footer_len;
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  const size_t footer_at = file.size() - 8 - footer_len;
  auto md = decode_file_metadata(std::string_view(file).substr(footer_at, footer_len));
  EXPECT_TRUE(md) << md.error();
  std::vector<WrittenRowGroup> groups;
  for (const RowGroup& g : md->row_groups) {
    WrittenRowGroup w;
    w.num_rows = rows;
    for (size_t i = 0; i < g.columns.size(); ++i) {
      WrittenColumn c;
      c.meta = *g.columns[i].meta;
      c.path = {md->schema[i + 1].name};
      c.encodings = {kPlain, kRle};
      w.columns.push_back(std::move(c));
    }
    groups.push_back(std::move(w));
  }
  std::string footer;
  encode_file_metadata(md->schema, rows, groups, md->key_values, md->created_by, footer);
  std::string out = file.substr(0, footer_at) + footer;
  const auto len = static_cast<uint32_t>(footer.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  return out + "PAR1";
}

TEST(ParquetReaderTest, RowCountsWhoseCostWrapsAreCorrupt) {
  // Three Int64 fields cost 4 bytes a row: 2^62 rows cost 2^64, which wraps
  // to nothing. Counts just below and above that are refused as well, one
  // as corrupt, the other by the budget; none reaches an allocation.
  RecordBatch batch;
  for (const char* name : {"a", "b", "c"}) {
    batch.fields.push_back(Field{name, Type::Int64, true, {}, nullptr});
    Array a;
    a.type = Type::Int64;
    a.length = 1;
    a.ints = {7};
    batch.columns.push_back(std::move(a));
  }
  batch.num_rows = 1;
  auto file = write_file(batch);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(read_all(with_row_count(*file, 1)));

  struct Case {
    int64_t rows;
    const char* error;
  };
  const Case cases[] = {
      {int64_t{1} << 62, "corrupt row count: row group 0 claims 4611686018427387904 rows"},
      {(int64_t{1} << 62) + 1, "corrupt row count: row group 0 claims 4611686018427387905 rows"},
      {INT64_MAX, "corrupt row count: row group 0 claims 9223372036854775807 rows"},
      {(int64_t{1} << 62) - 1, "file needs more memory than its size allows"},
      {int64_t{1} << 40, "file needs more memory than its size allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    auto rows = read_all(with_row_count(*file, c.rows));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.error);
  }
  // The same file among the fuzz seeds, which COPY's tests load too.
  auto seed = read_all(slurp(fs::path(QF_FUZZ_SEED_DIR) / "regression_row_count_wraps.parquet"));
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error(), cases[0].error);
}

TEST(ParquetReaderTest, LimitsTooLargeToMultiplyAllowEverything) {
  std::string good = slurp(fs::path(QF_FIXTURE_DIR) / "row_groups.parquet");
  EXPECT_TRUE(read_all(good, ReadLimits{UINT64_MAX, UINT64_MAX}));
  EXPECT_TRUE(read_all(good, ReadLimits{UINT64_MAX / 2, 0}));
}

}  // namespace
}  // namespace quilfen::parquet
