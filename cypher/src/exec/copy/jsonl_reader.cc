// The JSON Lines reader of COPY FROM: one JSON object per line, its members
// the row. Blank lines are skipped, still counted; nesting is bounded by the
// JSON reader's depth limit. The file is cut into pieces of whole lines,
// each parsed on whatever thread converts it.
#include "exec/copy/line_reader.h"
#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "temporal/parse.h"

namespace quilfen::copy {

namespace {

class JsonlPiece final : public RowPiece {
 public:
  JsonlPiece(std::shared_ptr<const std::string> path, TextPiece text)
      : path_(std::move(path)), text_(std::move(text)) {}

  void convert(RowBatch& out) override {
    out.clear();
    PieceLines lines(text_.bytes, text_.first_line, text_.file_end);
    for (;;) {
      if (out.stopped()) return;
      auto line = lines.next();
      if (!line) {
        out.error = "error reading " + line_of(lines.number(), *path_) + ": " + line.error();
        return;
      }
      if (!*line) return;
      std::string_view text = (*line)->text;
      if (temporal::trim_unicode_space(text).empty()) continue;
      auto parsed = json::parse(text);
      if (!parsed) {
        out.error =
            "JSON parse error on " + line_of(lines.number(), *path_) + ": " + parsed.error().text();
        return;
      }
      if (!parsed->is_map()) {
        out.error = line_of(lines.number(), *path_) + ": JSONL row must be a JSON object";
        return;
      }
      out.add(parsed->as_map(), lines.number());
    }
  }

 private:
  std::shared_ptr<const std::string> path_;
  TextPiece text_;
};

class JsonlReader final : public PieceReader {
 public:
  JsonlReader(TextPieces pieces, std::string path)
      : pieces_(std::move(pieces)), path_(std::make_shared<const std::string>(std::move(path))) {}

  std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() override {
    auto got = pieces_.next();
    if (!got && is_interrupted(got.error())) return std::unexpected(std::move(got.error()));
    if (!got)
      return std::unexpected("error reading " + line_of(pieces_.line(), *path_) + ": " +
                             got.error());
    if (!*got) return nullptr;
    return std::make_unique<JsonlPiece>(path_, std::move(**got));
  }

  std::string where(uint64_t place) const override { return line_of(place, *path_); }

 private:
  TextPieces pieces_;
  std::shared_ptr<const std::string> path_;
};

}  // namespace

PieceReaderResult open_jsonl_reader(const std::string& path, const ReaderOptions& options) {
  auto pieces = TextPieces::open(path, false, options.piece_bytes, options.fd, options.interrupt);
  if (!pieces) return std::unexpected(open_failed(path, pieces.error()));
  return std::make_unique<JsonlReader>(std::move(*pieces), path);
}

}  // namespace quilfen::copy
