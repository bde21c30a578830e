// The Parquet row reader of COPY FROM. The file is read into memory and
// decoded one row group at a time; each row maps every field of the file's
// schema to its converted cell (a later field of the same name wins). A
// string field whose metadata maps "quilfen:json" to "true" holds JSON text,
// which is parsed back into its value (text that does not parse stays a
// string).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "parquet/cells.h"
#include "parquet/reader.h"

namespace quilfen::copy {

namespace {

using parquet::Array;
using parquet::Field;

bool has_json_marker(const Field& f) {
  const std::string* v = parquet::find_metadata(f.metadata, "quilfen:json");
  return v && *v == "true" && parquet::is_utf8(f.type);
}

class ParquetReader final : public RowReader {
 public:
  ParquetReader(parquet::FileReader file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {
    const auto& fields = file_.fields();
    for (const Field& f : fields) json_.push_back(has_json_marker(f));
    // Columns in byte order of their names, the last of equal names kept,
    // so that rows are built already sorted.
    for (size_t i = 0; i < fields.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return fields[a].name < fields[b].name; });
    std::vector<size_t> unique;
    for (size_t k = 0; k < order_.size(); ++k) {
      if (k + 1 < order_.size() && fields[order_[k]].name == fields[order_[k + 1]].name) continue;
      unique.push_back(order_[k]);
    }
    order_ = std::move(unique);
  }

  std::expected<bool, std::string> next(ImportRow& row) override {
    while (!batch_ || row_ >= batch_->num_rows) {
      if (group_ >= file_.num_row_groups()) return false;
      auto batch = file_.read_row_group(group_++);
      if (!batch) return std::unexpected("failed to read record batch: " + batch.error());
      batch_ = std::move(*batch);
      row_ = 0;
    }
    std::vector<ImportRow::Entry> entries;
    entries.reserve(order_.size());
    for (size_t i : order_) entries.emplace_back(batch_->fields[i].name, cell(i));
    row = ImportRow::from_sorted_entries(std::move(entries));
    ++row_;
    ++rows_read_;
    return true;
  }

  std::string where() const override {
    return "row " + std::to_string(rows_read_) + " of '" + path_ + "'";
  }

 private:
  Value cell(size_t column) const {
    const Array& a = batch_->columns[column];
    if (!json_[column] || !a.is_valid(row_)) return parquet::cell_value(a, row_);
    std::string_view text = a.text(row_);
    auto parsed = json::parse(text);
    return parsed ? std::move(*parsed) : Value::string(text);
  }

  parquet::FileReader file_;
  std::string path_;
  std::vector<bool> json_;
  std::vector<size_t> order_;
  size_t group_ = 0;
  std::optional<parquet::RecordBatch> batch_;
  size_t row_ = 0;
  uint64_t rows_read_ = 0;
};

}  // namespace

ReaderResult open_parquet_reader(const std::string& path, const ReaderOptions&) {
  auto fail = [&] {
    return std::unexpected("failed to open file " + path + ": " + std::strerror(errno));
  };
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail();
  std::streamoff size = in.tellg();
  if (size < 0) return fail();
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return fail();
  auto file = parquet::FileReader::open(std::move(bytes));
  if (!file) return std::unexpected("failed to create reader builder: " + file.error());
  return std::make_unique<ParquetReader>(std::move(*file), path);
}

}  // namespace quilfen::copy
