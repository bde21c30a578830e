// LineReader: the lines of a text file, read through one fixed buffer.
//
// A line ends at '\n', which is removed together with a '\r' directly
// before it (the ending is reported, so a CSV record that continues over
// a line break can keep it); a last line without '\n' still counts. Every
// line is checked to be UTF-8 and to be at most kMaxLineBytes long before
// it is handed out, so memory stays bounded by the buffer and one line.
// Lines are numbered from 1, every line counted (blank ones too).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilfen::copy {

class LineReader {
 public:
  struct Line {
    std::string_view text;    // without its ending
    std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
  };

  // Opens the file for reading; the error is the operating system's text.
  static std::expected<LineReader, std::string> open(const std::string& path);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  // The next line, valid until the next call; nullopt at the end of the
  // file. Errors (the line's number is number()): the operating system's
  // text, the UTF-8 fault, or "line longer than N bytes".
  std::expected<std::optional<Line>, std::string> next();
  // The number of the line last returned (or failed).
  uint64_t number() const { return number_; }

 private:
  explicit LineReader(int fd);
  std::expected<std::optional<Line>, std::string> finish(std::string_view text, bool newline);

  int fd_ = -1;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string carry_;
  uint64_t number_ = 0;
};

}  // namespace quilfen::copy
