// InFile: a file COPY or IMPORT DATABASE reads, whose waits hear the
// statement's interrupt.
//
// A FIFO makes its reader wait as long as its writer likes: open() until a
// writer comes, read() until the writer's next bytes. So every file is
// opened without blocking (O_NONBLOCK), and before each read of a file that
// is not a regular one the reader waits until it has bytes or its writer
// has gone, in the steps of base::wait_in_steps, asking the interrupt
// between two steps. A call cut short by a signal (EINTR; Ctrl-C is one) is
// tried again unless a stop was asked, and then ends with the interrupted
// message: a stop heard while waiting, or a signal that was the stop, is
// never reported as an operating-system error.
//
// The descriptor is closed with its holder.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/interrupt.h"

namespace quilfen::copy {

class InFile {
 public:
  // Opens `path` for reading (`flags` added to O_RDONLY); the error is the
  // operating system's text or the interrupted message.
  static std::expected<InFile, std::string> open(const std::string& path,
                                                 base::Interrupt* interrupt, int flags = 0);
  // Takes `fd`, open for reading, as it is.
  static std::expected<InFile, std::string> adopt(int fd, base::Interrupt* interrupt);
  // A duplicate of `fd` (which stays open), read from its start: the
  // duplicate shares the offset, which is set back to the start here
  // (a FIFO, which cannot seek, is read from where it stands).
  static std::expected<InFile, std::string> duplicate(int fd, base::Interrupt* interrupt);

  InFile(InFile&& other) noexcept;
  InFile& operator=(InFile&& other) noexcept;
  InFile(const InFile&) = delete;
  ~InFile();

  int fd() const { return fd_; }
  // Whether reads wait for bytes (the file is not a regular one).
  bool waits() const { return waits_; }

  // Reads up to `size` bytes at `out`: how many, 0 at the end of the file.
  // The error is the operating system's text or the interrupted message.
  std::expected<size_t, std::string> read(char* out, size_t size);

 private:
  InFile(int fd, bool waits, base::Interrupt* interrupt)
      : fd_(fd), waits_(waits), interrupt_(interrupt) {}
  // Waits until the file has bytes or its writer is gone.
  std::expected<void, std::string> wait_readable();

  int fd_ = -1;
  bool waits_ = false;
  base::Interrupt* interrupt_ = nullptr;
};

// Whether an error text is the interrupted message, which callers hand on
// unchanged rather than wrap in a message about the file.
bool is_interrupted(const std::string& error);

}  // namespace quilfen::copy
