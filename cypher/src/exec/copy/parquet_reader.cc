// The Parquet reader of COPY FROM. The file is read into memory; each row
// maps every field of the file's schema to its converted cell (a later
// field of the same name wins). A string field whose metadata maps
// "quilfen:json" to "true" holds JSON text, which is parsed back into its
// value (text that does not parse stays a string).
//
// Pieces are runs of at most kPieceRows rows of one row group. The first
// of a row group's pieces to be converted decodes the whole group, which
// its other pieces then share; so the threads converting pieces decode row
// groups in parallel and turn each into rows in parallel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "exec/copy/file_in.h"
#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "parquet/cells.h"
#include "parquet/reader.h"

namespace quilfen::copy {

namespace {

using parquet::Array;
using parquet::Field;

constexpr size_t kPieceRows = 4096;

bool has_json_marker(const Field& f) {
  const std::string* v = parquet::find_metadata(f.metadata, "quilfen:json");
  return v && *v == "true" && parquet::is_utf8(f.type);
}

// What turns decoded row groups into rows: the columns in byte order of
// their names (the last of equal names kept, so that rows are built already
// sorted), and which hold JSON text.
class RowMaker {
 public:
  explicit RowMaker(const std::vector<Field>& fields) {
    for (const Field& f : fields) json_.push_back(has_json_marker(f));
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

  ImportRow row(const parquet::RecordBatch& batch, size_t row) const {
    std::vector<ImportRow::Entry> entries;
    entries.reserve(order_.size());
    for (size_t i : order_) entries.emplace_back(batch.fields[i].name, cell(batch, i, row));
    return ImportRow::from_sorted_entries(std::move(entries));
  }

 private:
  Value cell(const parquet::RecordBatch& batch, size_t column, size_t row) const {
    const Array& a = batch.columns[column];
    if (!json_[column] || !a.is_valid(row)) return parquet::cell_value(a, row);
    std::string_view text = a.text(row);
    auto parsed = json::parse(text);
    return parsed ? std::move(*parsed) : Value::string(text);
  }

  std::vector<bool> json_;
  std::vector<size_t> order_;
};

// The file and its row maker, shared read-only by the pieces.
struct ParquetFile {
  parquet::FileReader file;
  RowMaker maker;
};

// One row group, decoded by whichever of its pieces is converted first.
struct RowGroup {
  size_t index = 0;
  std::once_flag decoded;
  std::optional<parquet::RecordBatch> batch;
  std::string error;
};

// The rows [begin, end) of one row group; `first_place` is the number of the
// row `begin` in the file, from 1.
class ParquetPiece final : public RowPiece {
 public:
  ParquetPiece(std::shared_ptr<const ParquetFile> file, std::shared_ptr<RowGroup> group,
               size_t begin, size_t end, uint64_t first_place)
      : file_(std::move(file)),
        group_(std::move(group)),
        begin_(begin),
        end_(end),
        first_place_(first_place) {}

  void convert(RowBatch& out) override {
    out.clear();
    RowGroup& g = *group_;
    std::call_once(g.decoded, [&] {
      try {
        auto batch = file_->file.read_row_group(g.index);
        if (batch)
          g.batch = std::move(*batch);
        else
          g.error = std::move(batch.error());
      } catch (const std::bad_alloc&) {
        g.error = "out of memory";
      }
    });
    if (!g.batch) {
      out.error = "failed to read record batch: " + g.error;
      return;
    }
    // The decoded group holds the rows its metadata gives (checked by the
    // read), so the piece's rows lie inside it.
    const parquet::RecordBatch& batch = *g.batch;
    const size_t end = std::min(end_, batch.num_rows);
    out.rows.reserve(end - std::min(begin_, end));
    out.places.reserve(end - std::min(begin_, end));
    for (size_t r = begin_; r < end && !out.stopped(); ++r)
      out.add(file_->maker.row(batch, r), first_place_ + (r - begin_));
  }

 private:
  std::shared_ptr<const ParquetFile> file_;
  std::shared_ptr<RowGroup> group_;
  size_t begin_, end_;
  uint64_t first_place_;
};

// Cuts every row group into pieces of at most kPieceRows rows; a row group
// without rows is one empty piece, so that it is still decoded and its
// faults reported in their place.
class ParquetReader final : public PieceReader {
 public:
  ParquetReader(parquet::FileReader file, std::string path) : path_(std::move(path)) {
    RowMaker maker(file.fields());
    file_ = std::make_shared<const ParquetFile>(ParquetFile{std::move(file), std::move(maker)});
  }

  std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() override {
    const parquet::FileReader& f = file_->file;
    if (next_group_ >= f.num_row_groups()) return nullptr;
    if (!group_) {
      group_ = std::make_shared<RowGroup>();
      group_->index = next_group_;
      begin_ = 0;
    }
    const size_t rows = f.row_group_rows(next_group_);
    const size_t end = std::min(rows, begin_ + kPieceRows);
    auto piece =
        std::make_unique<ParquetPiece>(file_, group_, begin_, end, rows_before_ + begin_ + 1);
    begin_ = end;
    if (begin_ >= rows) {
      rows_before_ += rows;
      ++next_group_;
      group_.reset();
    }
    return piece;
  }

  std::string where(uint64_t place) const override {
    return "row " + std::to_string(place) + " of '" + path_ + "'";
  }

 private:
  std::shared_ptr<const ParquetFile> file_;
  std::string path_;
  size_t next_group_ = 0;
  std::shared_ptr<RowGroup> group_;  // the row group being cut
  size_t begin_ = 0;                 // its next row
  uint64_t rows_before_ = 0;         // rows of the row groups before it
};

// The bytes of an open file, read from its start (errno set on failure).
std::optional<std::string> whole_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was a moment ago
      return std::nullopt;
    }
    done += static_cast<size_t>(got);
  }
  return bytes;
}

}  // namespace

PieceReaderResult open_parquet_reader(const std::string& path, const ReaderOptions& options) {
  // The file is read whole, by its size: a FIFO (no size) reads as empty.
  auto in = options.fd >= 0 ? InFile::duplicate(options.fd, options.interrupt)
                            : InFile::open(path, options.interrupt);
  if (!in) return std::unexpected(open_failed(path, in.error()));
  auto read = whole_file(in->fd());
  if (!read) return std::unexpected("failed to open file '" + path + "': " + std::strerror(errno));
  std::string bytes = std::move(*read);
  auto file = parquet::FileReader::open(std::move(bytes));
  if (!file) return std::unexpected("failed to create reader builder: " + file.error());
  return std::make_unique<ParquetReader>(std::move(*file), path);
}

}  // namespace quilfen::copy
