// FileOut: a file created (or truncated) for writing, filled through an
// in-memory buffer that is written out whenever it grows past 1 MiB and at
// close(). Errors are the operating system's texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilfen::copy {

class FileOut {
 public:
  static std::expected<FileOut, std::string> create(const std::string& path);
  FileOut(FileOut&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
    other.fd_ = -1;
  }
  FileOut& operator=(FileOut&&) = delete;
  ~FileOut();

  // The buffer to append to; call flush_if_full() after appending.
  std::string& buffer() { return buf_; }
  std::expected<void, std::string> flush_if_full() {
    return buf_.size() >= kFlushBytes ? flush() : std::expected<void, std::string>();
  }
  std::expected<void, std::string> write(std::string_view text) {
    buf_.append(text);
    return flush_if_full();
  }
  // Writes what is buffered and closes the file.
  std::expected<void, std::string> close();

 private:
  static constexpr size_t kFlushBytes = size_t{1} << 20;
  explicit FileOut(int fd) : fd_(fd) {}
  std::expected<void, std::string> flush();

  int fd_ = -1;
  std::string buf_;
};

}  // namespace quilfen::copy
