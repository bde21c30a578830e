#include "exec/copy/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exec/copy/row_reader.h"
#include "msgpack/msgpack.h"

namespace quilfen::copy {

namespace {
constexpr size_t kBufferBytes = 64 * 1024;

std::string too_long() { return "line longer than " + std::to_string(kMaxLineBytes) + " bytes"; }
}  // namespace

std::expected<LineReader, std::string> LineReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return LineReader(fd);
}

LineReader::LineReader(int fd) : fd_(fd), buf_(kBufferBytes) {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      end_(other.end_),
      eof_(other.eof_),
      carry_(std::move(other.carry_)),
      number_(other.number_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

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
      if (carry_.size() > kMaxLineBytes + 1) {
        ++number_;
        return std::unexpected(too_long());
      }
    }
    if (eof_) {
      if (carrying) return finish(carry_, false);
      return std::nullopt;
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ++number_;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
  }
}

std::expected<std::optional<LineReader::Line>, std::string> LineReader::finish(
    std::string_view text, bool newline) {
  ++number_;
  std::string_view ending = newline ? "\n" : "";
  if (newline && !text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
    ending = "\r\n";
  }
  if (text.size() > kMaxLineBytes) return std::unexpected(too_long());
  if (auto err = msgpack::utf8_error(text)) return std::unexpected(*err);
  return Line{text, ending};
}

}  // namespace quilfen::copy
