// The CSV reader of COPY FROM (dialect in csv.h).
//
// With a header, the first record names the columns (even when blank);
// without one, the first non-blank record's field count gives col0, col1,
// ... . Blank lines are skipped, still counted. Every record must have as
// many fields as there are columns: a ragged record is an error rather than
// a row that silently loses or invents cells.
//
// The file is cut into pieces of whole records (TextPieces, quote-aware);
// a piece's records are split and typed on whatever thread converts it.
// Column names are known before the first piece goes out: the header is
// read off the first piece, and without a header the pieces are converted
// where they are cut until the first record has named the columns.
#include <algorithm>

#include "exec/copy/csv.h"
#include "exec/copy/line_reader.h"
#include "exec/copy/row_reader.h"
#include "temporal/parse.h"

namespace quilfen::copy {

namespace {

// The columns of a file: names in file order, and (name, field index) in
// byte order of the names, of a repeated name the later column.
struct CsvColumns {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, size_t>> order;

  explicit CsvColumns(std::vector<std::string> n) : names(std::move(n)) {
    for (size_t i = 0; i < names.size(); ++i) order.emplace_back(names[i], i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, size_t>> unique;
    for (auto& e : order) {
      if (!unique.empty() && unique.back().first == e.first) {
        unique.back().second = e.second;
      } else {
        unique.push_back(std::move(e));
      }
    }
    order = std::move(unique);
  }
};

// Whether a line, past leading white space, begins with '{' or '['.
bool line_opens_json(std::string_view line) {
  std::string_view rest = temporal::trim_unicode_space(line);
  return !rest.empty() && (rest.front() == '{' || rest.front() == '[');
}

struct CsvFile {
  std::string path;
  std::string delimiter;
};

// Reads the records of one piece through a splitter.
class CsvRecords {
 public:
  CsvRecords(const CsvFile& file, std::string_view bytes, uint64_t first_line, bool file_end)
      : file_(file), lines_(bytes, first_line, file_end), splitter_(file.delimiter) {}

  // Reads the next record into the splitter; false at the end of the piece.
  // The error's line is line().
  std::expected<bool, std::string> read(bool skip_blank) {
    for (;;) {
      auto line = lines_.next();
      line_ = lines_.number();
      if (!line) return std::unexpected(line.error());
      if (!*line) return false;
      if (skip_blank && temporal::trim_unicode_space((*line)->text).empty()) continue;
      splitter_.begin();
      opens_json_ = line_opens_json((*line)->text);
      size_t total = (*line)->text.size();
      while (!splitter_.feed((*line)->text, (*line)->ending)) {
        line = lines_.next();
        if (!line) {
          line_ = lines_.number();
          return std::unexpected(line.error());
        }
        if (!*line) return std::unexpected(std::string("unterminated quoted field"));
        total += (*line)->text.size() + 2;
        if (total > kMaxLineBytes)
          return std::unexpected("record longer than " + std::to_string(kMaxLineBytes) + " bytes");
      }
      return true;
    }
  }

  std::string line_error(const std::string& text) const {
    return "error reading CSV line " + std::to_string(line_) + " of '" + file_.path + "': " + text;
  }

  // The rows of the records left, into `out`. Without `columns`, the first
  // record names them (col0, col1, ...) and `named` receives them.
  void convert(const CsvColumns* columns, std::shared_ptr<const CsvColumns>* named, RowBatch& out) {
    for (;;) {
      if (out.stopped()) return;
      auto got = read(true);
      if (!got) {
        out.error = line_error(got.error());
        return;
      }
      if (!*got) return;
      if (columns == nullptr) {
        std::vector<std::string> names;
        for (size_t i = 0; i < splitter_.size(); ++i) names.push_back("col" + std::to_string(i));
        *named = std::make_shared<const CsvColumns>(std::move(names));
        columns = named->get();
      }
      if (splitter_.size() != columns->names.size()) {
        out.error = line_error(std::to_string(splitter_.size()) + " fields where " +
                               std::to_string(columns->names.size()) + " are expected");
        return;
      }
      ValueMap m;
      m.reserve(columns->order.size());
      for (const auto& [name, index] : columns->order)
        m.push_back_sorted(name, csv_cell_value(splitter_.fields()[index]));
      out.add(std::move(m), line_);
    }
  }

  const CsvSplitter& splitter() const { return splitter_; }
  // Whether the last record read begins (after white space) with '{' or '['.
  bool opens_json() const { return opens_json_; }
  // The bytes and the lines read so far.
  size_t position() const { return lines_.position(); }
  uint64_t lines_read() const { return lines_.number(); }

 private:
  const CsvFile& file_;
  PieceLines lines_;
  CsvSplitter splitter_;
  uint64_t line_ = 0;
  bool opens_json_ = false;
};

class CsvPiece final : public RowPiece {
 public:
  CsvPiece(std::shared_ptr<const CsvFile> file, std::shared_ptr<const CsvColumns> columns,
           TextPiece text, size_t skip)
      : file_(std::move(file)), columns_(std::move(columns)), text_(std::move(text)), skip_(skip) {}

  void convert(RowBatch& out) override {
    out.clear();
    CsvRecords records(*file_, std::string_view(text_.bytes).substr(skip_), text_.first_line,
                       text_.file_end);
    records.convert(columns_.get(), nullptr, out);
  }

 private:
  std::shared_ptr<const CsvFile> file_;
  std::shared_ptr<const CsvColumns> columns_;
  TextPiece text_;
  size_t skip_;
};

class CsvReader final : public PieceReader {
 public:
  CsvReader(TextPieces pieces, std::shared_ptr<const CsvFile> file)
      : pieces_(std::move(pieces)), file_(std::move(file)) {}

  // Reads the header off the first piece; the rest of that piece is the
  // first one handed out.
  std::expected<void, std::string> read_header() {
    auto fail = [&](const std::string& text) {
      if (is_interrupted(text)) return std::unexpected(text);
      return std::unexpected("failed to read CSV header of '" + file_->path + "': " + text);
    };
    auto first = pieces_.next();
    if (!first) return fail(first.error());
    if (!*first) return std::unexpected("CSV file is empty: '" + file_->path + "'");
    first_ = std::move(**first);
    CsvRecords records(*file_, first_->bytes, first_->first_line, first_->file_end);
    auto got = records.read(false);
    if (!got) return fail(got.error());
    if (!*got) return std::unexpected("CSV file is empty: '" + file_->path + "'");
    // A header that opens a JSON object or list is a JSON file taken for
    // CSV by its name: loading it would store its text cut at the commas.
    if (records.opens_json())
      return std::unexpected("the header line of '" + file_->path +
                             "' begins with '{' or '[': it looks like JSON, not CSV; set the "
                             "format option (WITH {format: 'jsonl'}) to read JSON Lines");
    std::vector<std::string> names;
    for (size_t i = 0; i < records.splitter().size(); ++i)
      names.push_back(records.splitter().fields()[i].text);
    columns_ = std::make_shared<const CsvColumns>(std::move(names));
    first_skip_ = records.position();
    first_->first_line = records.lines_read() + 1;
    return {};
  }

  const std::vector<std::string>* column_names() const override {
    return columns_ ? &columns_->names : nullptr;
  }

  std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() override {
    for (;;) {
      std::optional<TextPiece> text;
      size_t skip = 0;
      if (first_) {
        text = std::move(first_);
        first_.reset();
        skip = first_skip_;
      } else {
        auto got = pieces_.next();
        if (!got && is_interrupted(got.error())) return std::unexpected(std::move(got.error()));
        if (!got)
          return std::unexpected("error reading CSV line " + std::to_string(pieces_.line()) +
                                 " of '" + file_->path + "': " + got.error());
        if (!*got) return nullptr;
        text = std::move(*got);
      }
      if (columns_) return std::make_unique<CsvPiece>(file_, columns_, std::move(*text), skip);
      // No header: convert here until the first record names the columns.
      RowBatch batch;
      CsvRecords records(*file_, std::string_view(text->bytes).substr(skip), text->first_line,
                         text->file_end);
      std::shared_ptr<const CsvColumns> named;
      records.convert(nullptr, &named, batch);
      columns_ = std::move(named);
      if (columns_ || batch.failed()) return std::make_unique<ConvertedPiece>(std::move(batch));
    }
  }

  std::string where(uint64_t place) const override { return line_of(place, file_->path); }

 private:
  TextPieces pieces_;
  std::shared_ptr<const CsvFile> file_;
  std::shared_ptr<const CsvColumns> columns_;
  std::optional<TextPiece> first_;
  size_t first_skip_ = 0;
};

}  // namespace

PieceReaderResult open_csv_reader(const std::string& path, const ReaderOptions& options) {
  auto pieces = TextPieces::open(path, true, options.piece_bytes, options.fd, options.interrupt);
  if (!pieces) return std::unexpected(open_failed(path, pieces.error()));
  auto file = std::make_shared<const CsvFile>(CsvFile{path, options.delimiter});
  auto reader = std::make_unique<CsvReader>(std::move(*pieces), std::move(file));
  if (options.header) {
    if (auto h = reader->read_header(); !h) return std::unexpected(h.error());
  }
  return reader;
}

}  // namespace quilfen::copy
