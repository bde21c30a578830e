// The CSV row reader of COPY FROM (dialect in csv.h).
//
// With a header, the first record names the columns (even when blank);
// without one, the first non-blank record's field count gives col0, col1,
// ... . Blank lines are skipped, still counted. Every record must have as
// many fields as there are columns: a ragged record is an error rather than
// a row that silently loses or invents cells.
#include <algorithm>

#include "exec/copy/csv.h"
#include "exec/copy/line_reader.h"
#include "exec/copy/row_reader.h"
#include "temporal/parse.h"

namespace quilfen::copy {

namespace {

class CsvReader final : public RowReader {
 public:
  CsvReader(LineReader lines, std::string path, const ReaderOptions& options)
      : lines_(std::move(lines)),
        path_(std::move(path)),
        splitter_(options.delimiter),
        header_(options.header) {}

  std::expected<void, std::string> read_header() {
    if (!header_) return {};
    auto got = read_record(false);
    if (!got)
      return std::unexpected("failed to read CSV header of '" + path_ + "': " + got.error());
    if (!*got) return std::unexpected("CSV file is empty: '" + path_ + "'");
    std::vector<std::string> names;
    for (size_t i = 0; i < splitter_.size(); ++i) names.push_back(splitter_.fields()[i].text);
    set_names(std::move(names));
    return {};
  }

  const std::vector<std::string>* column_names() const override {
    return has_names_ ? &names_ : nullptr;
  }

  std::expected<bool, std::string> next(ImportRow& row) override {
    auto got = read_record(true);
    if (!got) return std::unexpected(line_error(got.error()));
    if (!*got) return false;
    if (!has_names_) {
      std::vector<std::string> names;
      for (size_t i = 0; i < splitter_.size(); ++i) names.push_back("col" + std::to_string(i));
      set_names(std::move(names));
    }
    if (splitter_.size() != names_.size())
      return std::unexpected(line_error(std::to_string(splitter_.size()) + " fields where " +
                                        std::to_string(names_.size()) + " are expected"));
    ValueMap m;
    m.reserve(order_.size());
    for (const auto& [name, index] : order_)
      m.push_back_sorted(name, csv_cell_value(splitter_.fields()[index]));
    row = std::move(m);
    return true;
  }

  std::string where() const override { return line_of(record_line_, path_); }

 private:
  std::string line_error(const std::string& text) const {
    return "error reading CSV line " + std::to_string(record_line_) + " of '" + path_ +
           "': " + text;
  }

  // Columns in byte order of their names; of a repeated name the later
  // column wins.
  void set_names(std::vector<std::string> names) {
    names_ = std::move(names);
    has_names_ = true;
    order_.clear();
    for (size_t i = 0; i < names_.size(); ++i) order_.emplace_back(names_[i], i);
    std::stable_sort(order_.begin(), order_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, size_t>> unique;
    for (auto& e : order_) {
      if (!unique.empty() && unique.back().first == e.first) {
        unique.back().second = e.second;
      } else {
        unique.push_back(std::move(e));
      }
    }
    order_ = std::move(unique);
  }

  // Reads the next record into the splitter; false at the end of the file.
  // The error's line is record_line_.
  std::expected<bool, std::string> read_record(bool skip_blank) {
    for (;;) {
      auto line = lines_.next();
      record_line_ = lines_.number();
      if (!line) return std::unexpected(line.error());
      if (!*line) return false;
      if (skip_blank && temporal::trim_unicode_space((*line)->text).empty()) continue;
      splitter_.begin();
      size_t total = (*line)->text.size();
      while (!splitter_.feed((*line)->text, (*line)->ending)) {
        line = lines_.next();
        if (!line) {
          record_line_ = lines_.number();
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

  LineReader lines_;
  std::string path_;
  CsvSplitter splitter_;
  bool header_;
  bool has_names_ = false;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, size_t>> order_;
  uint64_t record_line_ = 0;
};

}  // namespace

ReaderResult open_csv_reader(const std::string& path, const ReaderOptions& options) {
  auto lines = LineReader::open(path);
  if (!lines) return std::unexpected("failed to open file '" + path + "': " + lines.error());
  auto reader = std::make_unique<CsvReader>(std::move(*lines), path, options);
  if (auto h = reader->read_header(); !h) return std::unexpected(h.error());
  return reader;
}

}  // namespace quilfen::copy
