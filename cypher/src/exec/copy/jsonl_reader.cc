// The JSON Lines row reader of COPY FROM: one JSON object per line, its
// members the row. Blank lines are skipped, still counted; nesting is
// bounded by the JSON reader's depth limit.
#include "exec/copy/line_reader.h"
#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "temporal/parse.h"

namespace quilfen::copy {

namespace {

class JsonlReader final : public RowReader {
 public:
  JsonlReader(LineReader lines, std::string path)
      : lines_(std::move(lines)), path_(std::move(path)) {}

  std::expected<bool, std::string> next(ImportRow& row) override {
    for (;;) {
      auto line = lines_.next();
      if (!line) return std::unexpected("error reading " + where() + ": " + line.error());
      if (!*line) return false;
      std::string_view text = (*line)->text;
      if (temporal::trim_unicode_space(text).empty()) continue;
      auto parsed = json::parse(text);
      if (!parsed)
        return std::unexpected("JSON parse error on " + where() + ": " + parsed.error().text());
      if (!parsed->is_map()) return std::unexpected(where() + ": JSONL row must be a JSON object");
      row = parsed->as_map();
      return true;
    }
  }

  std::string where() const override { return line_of(lines_.number(), path_); }

 private:
  LineReader lines_;
  std::string path_;
};

}  // namespace

ReaderResult open_jsonl_reader(const std::string& path, const ReaderOptions&) {
  auto lines = LineReader::open(path);
  if (!lines) return std::unexpected("failed to open file '" + path + "': " + lines.error());
  return std::make_unique<JsonlReader>(std::move(*lines), path);
}

}  // namespace quilfen::copy
