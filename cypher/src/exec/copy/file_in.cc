#include "exec/copy/file_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace quilfen::copy {

namespace {

std::unexpected<std::string> errno_text(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

// After a call failed with `error`: whether to try it again. A signal's
// EINTR is tried again unless the statement was asked to stop, which the
// caller then reports (stopped set).
bool again(int error, base::Interrupt* interrupt, bool& stopped) {
  if (error != EINTR) return false;
  stopped = base::interrupted(interrupt);
  return !stopped;
}

}  // namespace

bool is_interrupted(const std::string& error) { return error == base::kInterruptedMessage; }

std::expected<InFile, std::string> InFile::open(const std::string& path, base::Interrupt* interrupt,
                                                int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd >= 0) return adopt(fd, interrupt);
    const int error = errno;
    bool stopped = false;
    if (again(error, interrupt, stopped)) continue;
    if (stopped) return base::interrupted_error();
    return errno_text(error);
  }
}

std::expected<InFile, std::string> InFile::adopt(int fd, base::Interrupt* interrupt) {
  InFile file(fd, false, interrupt);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  file.waits_ = !S_ISREG(st.st_mode);
  return file;
}

std::expected<InFile, std::string> InFile::duplicate(int fd, base::Interrupt* interrupt) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno_text(errno);
  auto file = adopt(dup, interrupt);
  if (!file) return file;
  if (::lseek(dup, 0, SEEK_SET) != 0 && errno != ESPIPE) return errno_text(errno);
  return file;
}

InFile::InFile(InFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), waits_(other.waits_), interrupt_(other.interrupt_) {}

InFile& InFile::operator=(InFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    waits_ = other.waits_;
    interrupt_ = other.interrupt_;
  }
  return *this;
}

InFile::~InFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A FIFO opened without blocking reads 0 bytes before its first writer
// came as after its last one left; poll() tells the two apart: it answers
// only once there are bytes, or a writer came and went (POLLHUP).
std::expected<void, std::string> InFile::wait_readable() {
  int error = 0;
  const bool ready = base::wait_in_steps(
      [&](std::chrono::milliseconds step) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(step.count()));
        if (n < 0 && errno != EINTR) error = errno;
        return n > 0 || error != 0;
      },
      [&] { return base::interrupted(interrupt_); });
  if (!ready) return base::interrupted_error();
  if (error != 0) return errno_text(error);
  return {};
}

std::expected<size_t, std::string> InFile::read(char* out, size_t size) {
  for (;;) {
    if (waits_) {
      if (auto ready = wait_readable(); !ready) return std::unexpected(std::move(ready.error()));
    }
    ssize_t n = ::read(fd_, out, size);
    if (n >= 0) return static_cast<size_t>(n);
    const int error = errno;
    // Another reader of the FIFO took the bytes poll() saw: wait again.
    if (error == EAGAIN && waits_) continue;
    bool stopped = false;
    if (again(error, interrupt_, stopped)) continue;
    if (stopped) return base::interrupted_error();
    return errno_text(error);
  }
}

}  // namespace quilfen::copy
