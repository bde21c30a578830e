/*
 * Sends buffered bytes to a descriptor; callers must finish with close(), since destruction alone
 * drops what is still buffered.
 */
#include "exec/copy/file_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilfen::copy {

std::expected<FileOut, std::string> FileOut::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return FileOut(fd);
}

FileOut::~FileOut() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FileOut::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A write may take only part: if 60 of 100 bytes went, the next pass sends the other 40.
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

std::expected<void, std::string> FileOut::close() {
  auto r = flush();
  int fd = fd_;
  // Cleared so the destructor does not close it again.
  fd_ = -1;
  // The descriptor is closed even after a failed flush, whose error is the one returned.
  if (::close(fd) != 0 && r) return std::unexpected(std::string(std::strerror(errno)));
  return r;
}

}  // namespace quilfen::copy
