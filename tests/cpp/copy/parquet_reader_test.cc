// The Parquet rows of COPY FROM: the pieces of a file, converted on several
// threads and taken in order, hold exactly the rows, places and first error
// of a read on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "exec/copy/piece_runner.h"
#include "exec/copy/row_reader.h"
#include "json/writer.h"
#include "parquet/reader.h"
#include "parquet/writer.h"

namespace quilfen::copy {
namespace {

namespace fs = std::filesystem;
using parquet::Array;
using parquet::Field;
using parquet::Type;

constexpr size_t kRows = 10000;

// kRows rows: an id, a text with nulls, a float, and JSON text under the
// marker (one cell of which does not parse); row groups of 1500 rows.
std::string sample_file() {
  parquet::RecordBatch b;
  b.num_rows = kRows;
  Array ids, names, reals, json;
  ids.type = Type::Int64;
  names.type = json.type = Type::Utf8;
  reals.type = Type::Float64;
  names.offsets = json.offsets = {0};
  for (size_t i = 0; i < kRows; ++i) {
    ids.ints.push_back(static_cast<int64_t>(i) - 5);
    if (i % 7 == 3) {
      if (names.valid.empty()) names.valid.assign(i, 1);
      names.valid.push_back(0);
    } else {
      if (!names.valid.empty()) names.valid.push_back(1);
      names.bytes += "n" + std::to_string(i % 300);
    }
    names.offsets.push_back(names.bytes.size());
    reals.reals.push_back(i * 0.25);
    json.bytes += i == 4321 ? "{not json" : "[" + std::to_string(i) + ",{\"a\":null}]";
    json.offsets.push_back(json.bytes.size());
  }
  for (Array* a : {&ids, &names, &reals, &json}) a->length = kRows;
  b.fields = {Field{"_id", Type::Int64, false, {}, nullptr},
              Field{"name", Type::Utf8, true, {}, nullptr},
              Field{"x", Type::Float64, false, {}, nullptr},
              Field{"j", Type::Utf8, false, {{"quilfen:json", "true"}}, nullptr}};
  b.columns.push_back(std::move(ids));
  b.columns.push_back(std::move(names));
  b.columns.push_back(std::move(reals));
  b.columns.push_back(std::move(json));
  parquet::WriteOptions options;
  options.row_group_rows = 1500;
  options.page_bytes = 4096;
  auto file = parquet::write_file(b, options);
  EXPECT_TRUE(file) << file.error();
  return *file;
}

class TempFile {
 public:
  explicit TempFile(const std::string& bytes)
      : path_(fs::temp_directory_path() / ("qf_parquet_rows_" + std::to_string(getpid()) + "_" +
                                           std::to_string(counter_++) + ".parquet")) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Every row as JSON text with its place, then the error that ended the file
// ("" at its end), read through the pieces on `threads` threads.
std::pair<std::vector<std::string>, std::string> read_rows(const std::string& path,
                                                           uint32_t threads) {
  auto reader = open_parquet_reader(path, ReaderOptions{});
  EXPECT_TRUE(reader) << reader.error();
  std::vector<std::string> rows;
  auto take = [&](RowBatch& batch) -> std::expected<bool, std::string> {
    for (size_t i = 0; i < batch.rows.size(); ++i)
      rows.push_back((*reader)->where(batch.places[i]) + " " +
                     json::to_string(Value::map(batch.rows[i])));
    if (batch.failed()) return std::unexpected(batch.error);
    return true;
  };
  auto done = read_in_order(**reader, threads, nullptr, take);
  return {rows, done ? "" : done.error()};
}

TEST(ParquetRowsTest, ThreadsGiveTheRowsOfOneThread) {
  TempFile file(sample_file());
  auto [alone, end] = read_rows(file.path(), 1);
  EXPECT_EQ(end, "");
  ASSERT_EQ(alone.size(), kRows);
  const std::string at = " of '" + file.path() + "' ";
  EXPECT_EQ(alone[3], "row 4" + at + R"({"_id":-2,"j":[3,{"a":null}],"name":null,"x":0.75})");
  EXPECT_EQ(alone[4321],
            "row 4322" + at + R"({"_id":4316,"j":"{not json","name":"n121","x":1080.25})");
  for (uint32_t threads : {2u, 3u, 8u, 64u}) {
    auto [rows, error] = read_rows(file.path(), threads);
    EXPECT_EQ(error, "") << threads;
    EXPECT_EQ(rows, alone) << threads;
  }
}

TEST(ParquetRowsTest, AFaultInALaterRowGroupEndsTheRowsAtTheSamePlace) {
  const std::string good = sample_file();
  auto opened = parquet::FileReader::open(good);
  ASSERT_TRUE(opened);
  ASSERT_GE(opened->num_row_groups(), 6u);
  // Damage the first column chunk of row group 4: everything before it reads.
  const auto& meta = *opened->metadata().row_groups[4].columns[0].meta;
  std::string bad = good;
  for (int64_t i = 0; i < meta.total_compressed_size; ++i) bad[meta.data_page_offset + i] ^= 0x5a;
  TempFile file(bad);
  auto [alone, error] = read_rows(file.path(), 1);
  EXPECT_EQ(alone.size(), 4 * 1500u);
  EXPECT_TRUE(error.starts_with("failed to read record batch: ")) << error;
  for (uint32_t threads : {2u, 4u, 8u}) {
    auto [rows, e] = read_rows(file.path(), threads);
    EXPECT_EQ(rows, alone) << threads;
    EXPECT_EQ(e, error) << threads;
  }
}

}  // namespace
}  // namespace quilfen::copy
