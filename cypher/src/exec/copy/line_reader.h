// LineReader: the lines of a text file, read through one fixed buffer.
//
// A line ends at '\n', which is removed together with a '\r' directly
// before it (the ending is reported, so a CSV record that continues over
// a line break can keep it); a last line without '\n' still counts. Every
// line is checked to be UTF-8 and to be at most kMaxLineBytes long before
// it is handed out, so memory stays bounded by the buffer and one line.
// Lines are numbered from 1, every line counted (blank ones too).
//
// TextPieces cuts a text file into pieces of whole records for readers that
// convert pieces on several threads (a UTF-8 byte-order mark at the start of
// the file is dropped), and PieceLines reads the lines of one
// piece exactly as LineReader reads them from the file (same numbers, same
// endings, same faults).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "exec/copy/file_in.h"

namespace quilfen::copy {

class LineReader {
 public:
  struct Line {
    std::string_view text;    // without its ending
    std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
  };

  // Opens the file for reading, or reads a duplicate of `fd` from its
  // start when it is not -1 (InFile: a wait for a FIFO's writer or bytes
  // hears `interrupt`); the error is the operating system's text or the
  // interrupted message.
  static std::expected<LineReader, std::string> open(const std::string& path, int fd = -1,
                                                     base::Interrupt* interrupt = nullptr);

  LineReader(LineReader&& other) noexcept = default;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;

  // The next line, valid until the next call; nullopt at the end of the
  // file. Errors (the line's number is number()): the operating system's
  // text, the UTF-8 fault, or "line longer than N bytes".
  std::expected<std::optional<Line>, std::string> next();
  // The number of the line last returned (or failed).
  uint64_t number() const { return number_; }

 private:
  friend class TextPieces;
  explicit LineReader(InFile file);
  std::expected<std::optional<Line>, std::string> finish(std::string_view text, bool newline);
  // Reads up to `size` bytes at `out`; 0 at the end of the file.
  std::expected<size_t, std::string> read_some(char* out, size_t size) {
    return file_.read(out, size);
  }

  InFile file_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string carry_;
  uint64_t number_ = 0;
};

// A line's checks (length, then UTF-8) and its ending: the line, or the
// fault's text.
std::expected<LineReader::Line, std::string> checked_line(std::string_view text, bool newline);

// A run of whole records of a text file.
struct TextPiece {
  std::string bytes;
  uint64_t first_line = 1;  // the number of the piece's first line
  bool file_end = false;    // the piece ends where the file does
};

// Cuts a text file, read front to back, into pieces of about piece_bytes
// that end after a record's last line. With quoted_newlines (CSV) a line
// break inside double quotes does not end a record: the quote count since
// the record began decides, which matches the CSV splitter, since a doubled
// quote inside quotes counts twice. A record that runs past 2 *
// kMaxLineBytes without ending is cut where it stands; its reader fails on
// it (too long) before it reaches the cut.
class TextPieces {
 public:
  // `fd` and `interrupt` as LineReader::open.
  static std::expected<TextPieces, std::string> open(const std::string& path, bool quoted_newlines,
                                                     size_t piece_bytes, int fd = -1,
                                                     base::Interrupt* interrupt = nullptr);

  // The next piece, nullopt at the end; the error is the operating
  // system's text, and line() the number of the line being read.
  std::expected<std::optional<TextPiece>, std::string> next();
  uint64_t line() const { return line_; }

 private:
  TextPieces(LineReader file, bool quoted_newlines, size_t piece_bytes);
  std::expected<void, std::string> read_more();
  void scan();
  TextPiece take(size_t bytes, bool file_end);

  LineReader file_;  // the descriptor and its reads
  bool quoted_newlines_;
  size_t piece_bytes_;
  std::string pending_;  // read, not yet handed out
  size_t scanned_ = 0;   // pending_ bytes looked at
  size_t boundary_ = 0;  // where the last record looked at ends in pending_
  bool in_quotes_ = false;
  bool eof_ = false;
  bool at_file_start_ = true;  // the byte-order mark test is still to come
  uint64_t line_ = 1;          // the number of pending_'s first line
};

// The lines of one piece, numbered from its first line; the last line of a
// piece at the file's end may lack its '\n'.
class PieceLines {
 public:
  PieceLines(std::string_view bytes, uint64_t first_line, bool file_end)
      : bytes_(bytes), number_(first_line - 1), file_end_(file_end) {}

  // As LineReader::next.
  std::expected<std::optional<LineReader::Line>, std::string> next();
  uint64_t number() const { return number_; }
  // The bytes of the lines returned so far.
  size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  uint64_t number_;
  bool file_end_;
};

}  // namespace quilfen::copy
