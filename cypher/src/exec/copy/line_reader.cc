/*
 * Turns a file's bytes into checked lines along two paths. LineReader::next finds lines in its own
 * buffer, while TextPieces::next loops over read_more, scan and take to hand out blocks that own
 * their text, which PieceLines::next later splits. Both paths end in checked_line, so length,
 * UTF-8 and line endings are judged by one rule. TextPieces uses only the file reads of its
 * LineReader, whose buffer and line counter stay untouched, and keeps its scan state from one call
 * to the next.
 */
#include "exec/copy/line_reader.h"

#include <algorithm>
#include <cstring>

#include "exec/copy/row_reader.h"
#include "msgpack/msgpack.h"

namespace quilfen::copy {

namespace {
constexpr size_t kBufferBytes = 64 * 1024;

std::string too_long() { return "line longer than " + std::to_string(kMaxLineBytes) + " bytes"; }
}  // namespace

std::expected<LineReader, std::string> LineReader::open(const std::string& path, int fd,
                                                        base::Interrupt* interrupt) {
  auto file = fd >= 0 ? InFile::duplicate(fd, interrupt) : InFile::open(path, interrupt);
  if (!file) return std::unexpected(std::move(file.error()));
  return LineReader(std::move(*file));
}

LineReader::LineReader(InFile file) : file_(std::move(file)), buf_(kBufferBytes) {}

// A line that lies whole in buf_ is returned as a view into it without copying; one that crosses a
// refill is gathered in carry_. Both are reused by the next call, which is why the view lasts only
// until then.
std::expected<std::optional<LineReader::Line>, std::string> LineReader::next() {
  carry_.clear();
  bool carrying = false;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        size_t len = static_cast<const char*>(nl) - start;
        pos_ += len + 1;
        if (!carrying) return finish(std::string_view(start, len), true);
        carry_.append(start, len);
        return finish(carry_, true);
      }
      carry_.append(start, end_ - pos_);
      carrying = true;
      pos_ = end_;
      // The extra byte leaves room for a '\r' that may still turn out to belong to the ending, so
      // a line of exactly kMaxLineBytes is not refused here.
      if (carry_.size() > kMaxLineBytes + 1) {
        // finish() is not reached on this path, so the failing line is counted here to make
        // number() name it.
        ++number_;
        return std::unexpected(too_long());
      }
    }
    if (eof_) {
      if (carrying) return finish(carry_, false);
      return std::nullopt;
    }
    auto n = read_some(buf_.data(), buf_.size());
    if (!n) {
      ++number_;
      return std::unexpected(n.error());
    }
    pos_ = 0;
    end_ = *n;
    if (*n == 0) eof_ = true;
  }
}

std::expected<LineReader::Line, std::string> checked_line(std::string_view text, bool newline) {
  std::string_view ending = newline ? "\n" : "";
  // "ab\r" with a newline gives the text "ab" and the ending "\r\n". Without a newline a final
  // '\r' stays part of the text.
  if (newline && !text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
    ending = "\r\n";
  }
  if (text.size() > kMaxLineBytes) return std::unexpected(too_long());
  if (auto err = msgpack::utf8_error(text)) return std::unexpected(*err);
  return LineReader::Line{text, ending};
}

std::expected<std::optional<LineReader::Line>, std::string> LineReader::finish(
    std::string_view text, bool newline) {
  ++number_;
  return checked_line(text, newline);
}

// ---- Pieces --------------------------------------------------------------

namespace {
// A record running this far without ending is cut: past kMaxLineBytes of
// whole lines (or one line longer than that) its reader fails.
constexpr size_t kForcedCutBytes = 2 * kMaxLineBytes + 64;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}  // namespace

std::expected<TextPieces, std::string> TextPieces::open(const std::string& path,
                                                        bool quoted_newlines, size_t piece_bytes,
                                                        int fd, base::Interrupt* interrupt) {
  auto file = LineReader::open(path, fd, interrupt);
  if (!file) return std::unexpected(file.error());
  return TextPieces(std::move(*file), quoted_newlines, piece_bytes);
}

// At least 1, because with 0 the test in next() would hold before any record was found and empty
// pieces would be returned without end.
TextPieces::TextPieces(LineReader file, bool quoted_newlines, size_t piece_bytes)
    : file_(std::move(file)),
      quoted_newlines_(quoted_newlines),
      piece_bytes_(std::max<size_t>(piece_bytes, 1)) {}

std::expected<void, std::string> TextPieces::read_more() {
  size_t want = std::clamp(piece_bytes_, kBufferBytes, size_t{4} << 20);
  size_t old = pending_.size();
  pending_.resize(old + want);
  auto n = file_.read_some(pending_.data() + old, want);
  // Trims the tail to what arrived; after a failed read pending_ is as it was before.
  pending_.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) eof_ = true;
  return {};
}

// Moves scanned_ on until a record ends at or past piece_bytes_ or the read
// bytes run out, noting in boundary_ where the last record seen ends.
void TextPieces::scan() {
  const char* p = pending_.data();
  size_t n = pending_.size();
  // Resuming here matters for more than speed: looking at a quote twice would flip in_quotes_
  // wrongly. With piece_bytes_ 4 and "ab\ncd\nef\n", boundary_ goes to 3, then 6, and the scan
  // stops there, leaving "ef\n" for the next piece.
  size_t i = scanned_;
  if (!quoted_newlines_) {
    while (i < n && boundary_ < piece_bytes_) {
      const void* nl = std::memchr(p + i, '\n', n - i);
      if (nl == nullptr) {
        i = n;
        break;
      }
      i = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
      boundary_ = i;
    }
    scanned_ = i;
    return;
  }
  for (; i < n && boundary_ < piece_bytes_; ++i) {
    char c = p[i];
    if (c == '"') {
      in_quotes_ = !in_quotes_;
    } else if (c == '\n' && !in_quotes_) {
      boundary_ = i + 1;
    }
  }
  scanned_ = i;
}

TextPiece TextPieces::take(size_t bytes, bool file_end) {
  TextPiece piece;
  piece.first_line = line_;
  piece.file_end = file_end;
  piece.bytes.assign(pending_, 0, bytes);
  line_ += static_cast<uint64_t>(std::count(piece.bytes.begin(), piece.bytes.end(), '\n'));
  pending_.erase(0, bytes);
  // Offsets count from the start of pending_, so they shift with the erase. Bytes left over that
  // were already scanned hold no record end, hence boundary_ restarts at 0 while in_quotes_ keeps
  // its state.
  scanned_ -= std::min(scanned_, bytes);
  boundary_ = 0;
  return piece;
}

std::expected<std::optional<TextPiece>, std::string> TextPieces::next() {
  for (;;) {
    if (at_file_start_) {
      // Editors on some systems start UTF-8 text with a byte-order mark; it
      // is no part of the first line (a CSV header's first name). Nothing
      // is scanned before it is known whether the mark is there.
      if (pending_.size() < kBom.size() && !eof_) {
        if (auto r = read_more(); !r) return std::unexpected(r.error());
        continue;
      }
      if (std::string_view(pending_).starts_with(kBom)) pending_.erase(0, kBom.size());
      at_file_start_ = false;
    }
    scan();
    // The end of the file shows only after an empty read, so a last piece ending in '\n' may go
    // out with file_end false. PieceLines consults the flag only for a line without '\n'.
    if (boundary_ >= piece_bytes_) return take(boundary_, eof_ && boundary_ == pending_.size());
    if (scanned_ < pending_.size()) continue;
    if (eof_) {
      if (pending_.empty()) return std::nullopt;
      return take(pending_.size(), true);
    }
    if (pending_.size() - boundary_ > kForcedCutBytes)
      return take(boundary_ > 0 ? boundary_ : pending_.size(), false);
    if (auto r = read_more(); !r) return std::unexpected(r.error());
  }
}

std::expected<std::optional<LineReader::Line>, std::string> PieceLines::next() {
  if (pos_ >= bytes_.size()) return std::nullopt;
  // Counted before the checks, so number() names the line even when it fails.
  ++number_;
  const char* start = bytes_.data() + pos_;
  size_t rest = bytes_.size() - pos_;
  const void* nl = std::memchr(start, '\n', rest);
  if (nl == nullptr) {
    pos_ = bytes_.size();
    // Only a record cut for its length ends a piece inside a line, and its
    // reader fails before it gets here unless this line is the long one.
    if (!file_end_) return std::unexpected(too_long());
    return checked_line(std::string_view(start, rest), false);
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
  pos_ += len + 1;
  return checked_line(std::string_view(start, len), true);
}

}  // namespace quilfen::copy
