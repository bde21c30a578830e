#include <array>

#include "exec/copy/row_reader.h"

namespace quilfen::copy {

namespace {

constexpr std::array<ReaderFormat, 3> kReaderFormats = {{
    {"csv", open_csv_reader},
    {"jsonl", open_jsonl_reader},
    {"parquet", open_parquet_pieces},
}};

// Rows of a row-by-row reader gathered into converted pieces of this many.
constexpr size_t kRowsPerPiece = 4096;

// A row-by-row reader as a piece reader: the rows are read where the
// pieces are cut. A row's place is its number in the file, from 1.
class RowPieces final : public PieceReader {
 public:
  RowPieces(std::unique_ptr<RowReader> rows, std::string path)
      : rows_(std::move(rows)), path_(std::move(path)) {}

  const std::vector<std::string>* column_names() const override { return rows_->column_names(); }

  std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() override {
    if (done_) return nullptr;
    RowBatch batch;
    while (batch.rows.size() < kRowsPerPiece) {
      ImportRow row;
      auto more = rows_->next(row);
      if (!more) {
        batch.error = more.error();
        done_ = true;
        break;
      }
      if (!*more) {
        done_ = true;
        break;
      }
      batch.add(std::move(row), ++count_);
    }
    if (batch.rows.empty() && !batch.failed()) return nullptr;
    return std::make_unique<ConvertedPiece>(std::move(batch));
  }

  std::string where(uint64_t place) const override {
    return "row " + std::to_string(place) + " of '" + path_ + "'";
  }

 private:
  std::unique_ptr<RowReader> rows_;
  std::string path_;
  uint64_t count_ = 0;
  bool done_ = false;
};

}  // namespace

std::span<const ReaderFormat> reader_formats() { return kReaderFormats; }

OpenReader reader_for(std::string_view format) {
  for (const ReaderFormat& f : kReaderFormats)
    if (f.name == format) return f.open;
  return open_csv_reader;
}

PieceReaderResult open_parquet_pieces(const std::string& path, const ReaderOptions& options) {
  auto rows = open_parquet_reader(path, options);
  if (!rows) return std::unexpected(rows.error());
  return std::make_unique<RowPieces>(std::move(*rows), path);
}

std::string line_of(uint64_t line, const std::string& path) {
  return "line " + std::to_string(line) + " of '" + path + "'";
}

}  // namespace quilfen::copy
