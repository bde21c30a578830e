#include "graph/backup.h"

#include <fcntl.h>
#include <lmdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/scratch.h"
#include "base/try.h"

namespace quilfen::graph {

namespace {

GraphError os_storage_error(int errnum) { return GraphError::storage(StorageError::os(errnum)); }

GraphError already_contains_database(const std::string& destination) {
  return GraphError::invalid_argument(
      destination +
      " already contains a database (data.mdb); restore into a new or empty directory rather "
      "than overwriting it");
}

// Whether `path` names the open environment's own data or lock file.
bool is_own_file(const GraphStore& store, const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  for (const char* name : {"data.mdb", "lock.mdb"}) {
    std::string own = store.env_handle()->canonical_path() + "/" + name;
    struct stat st;
    if (::stat(own.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
      return true;
  }
  return false;
}

// Syncs the directory holding `path`, so that a file created or renamed
// into it survives a crash.
int sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// What an LMDB data file begins with: two meta pages. Each page starts with
// a 16-byte header (page number, padding, flags, bounds); the meta record
// follows it: magic, format version, map address, map size, the free-page
// database record (whose first field holds the page size) and the main
// database record (48 bytes each), the last used page and the transaction id.
// The fields are native-endian and pointer-sized where LMDB uses size_t.
constexpr size_t kPageHeader = 16;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr uint32_t kLmdbDataVersion = 1;
constexpr size_t kMetaMagic = kPageHeader + 0;
constexpr size_t kMetaVersion = kPageHeader + 4;
constexpr size_t kMetaPageSize = kPageHeader + 24;
constexpr size_t kMetaLastPage = kPageHeader + 120;
constexpr size_t kMetaTxnId = kPageHeader + 128;
constexpr size_t kMetaEnd = kMetaTxnId + 8;
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;

template <class T>
T read_native(const std::vector<char>& page, size_t at) {
  T v;
  std::memcpy(&v, page.data() + at, sizeof v);
  return v;
}

struct MetaPage {
  uint32_t page_size = 0;
  uint64_t last_page = 0;
  uint64_t txn_id = 0;
};

GraphError not_a_database(const std::string& snapshot, const std::string& why) {
  return GraphError::invalid_argument(snapshot + " is not a database backup file (" + why + ")");
}

// Reads `size` bytes at `offset`; false when the file is shorter.
std::expected<bool, int> read_at(int fd, std::vector<char>& buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The meta record of the page at `offset`, when it is one.
std::expected<std::optional<MetaPage>, int> read_meta(int fd, uint64_t offset, uint64_t number) {
  std::vector<char> page(kMetaEnd);
  auto got = read_at(fd, page, offset);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<MetaPage>();
  if (read_native<uint64_t>(page, 0) != number) return std::optional<MetaPage>();
  if (!(read_native<uint16_t>(page, 10) & kMetaPageFlag)) return std::optional<MetaPage>();
  if (read_native<uint32_t>(page, kMetaMagic) != kLmdbMagic) return std::optional<MetaPage>();
  if (read_native<uint32_t>(page, kMetaVersion) != kLmdbDataVersion) {
    return std::optional<MetaPage>();
  }
  return std::optional<MetaPage>(MetaPage{read_native<uint32_t>(page, kMetaPageSize),
                                          read_native<uint64_t>(page, kMetaLastPage),
                                          read_native<uint64_t>(page, kMetaTxnId)});
}

// Checks that the open file `fd` of `file_size` bytes is an LMDB data file
// whose newer meta page names a last page inside the file.
Result<void> check_database_file(int fd, uint64_t file_size, const std::string& snapshot) {
  auto first = read_meta(fd, 0, 0);
  if (!first) return std::unexpected(GraphError::io(first.error()));
  if (!*first) return std::unexpected(not_a_database(snapshot, "no LMDB meta page at its start"));
  const uint32_t page_size = (*first)->page_size;
  if (page_size < kMinPageSize || page_size > kMaxPageSize || (page_size & (page_size - 1))) {
    return std::unexpected(not_a_database(snapshot, "unsupported page size"));
  }
  auto second = read_meta(fd, page_size, 1);
  if (!second) return std::unexpected(GraphError::io(second.error()));
  if (!*second || (*second)->page_size != page_size) {
    return std::unexpected(not_a_database(snapshot, "no second LMDB meta page"));
  }
  const MetaPage& newer = (*second)->txn_id > (*first)->txn_id ? **second : **first;
  uint64_t pages = 0, needed = 0;
  if (__builtin_add_overflow(newer.last_page, 1, &pages) ||
      __builtin_mul_overflow(pages, uint64_t{page_size}, &needed) || needed > file_size) {
    return std::unexpected(
        not_a_database(snapshot, "truncated: its last page lies beyond its end"));
  }
  return {};
}

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up: the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; later calls and the destructor do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Gives the file `from` the name `to` unless `to` exists (EEXIST then), in
// one step: a rename that refuses to replace, or where the file system
// cannot do that, a second link made exclusively and the first removed. An
// error number on failure.
int move_without_replacing(const std::string& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The bytes a backup moves from the pipe per read, and how long it waits for
// the copy to write before it asks the interrupt again.
constexpr size_t kPipeChunk = size_t{1} << 20;
constexpr int kPipeWaitMs = 20;

// Writes the n bytes at p to fd, however few each write takes; an error
// number on failure.
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// LMDB's copy of `env` into the write end of a pipe, which it closes when
// the copy ends; the copy's return code. Runs on a thread of its own, with
// SIGPIPE blocked there: once the reader has closed its end, the copy's
// next write fails with EPIPE instead of ending the process (the Python
// interpreter ignores the signal, other programs embedding the library may
// not). The signal that write raised is collected before the thread ends.
int copy_into_pipe(MDB_env* env, unsigned flags, int write_end) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const int rc = mdb_env_copyfd2(env, write_end, flags);
  if (rc == EPIPE) {
    const timespec now{};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::close(write_end);
  return rc;
}

// Moves what arrives at the pipe's read end `in` to the file `out` until the
// writer closes its end, asking the interrupt between chunks and every
// kPipeWaitMs while nothing arrives.
Result<void> drain_pipe(int in, int out, base::Interrupt* interrupt) {
  std::vector<char> buf(kPipeChunk);
  for (;;) {
    QF_TRY(check_interrupt(interrupt));
    pollfd ready{in, POLLIN, 0};
    const int n = ::poll(&ready, 1, kPipeWaitMs);
    if (n < 0 && errno != EINTR) return std::unexpected(os_storage_error(errno));
    if (n <= 0) continue;
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_storage_error(errno));
    if (got == 0) return {};
    if (int err = write_all(out, buf.data(), static_cast<size_t>(got)))
      return std::unexpected(os_storage_error(err));
  }
}

// Writes LMDB's copy of `env` to the file `out`, stopping when asked.
// LMDB's copy cannot be stopped, so it runs on a thread of its own and
// writes into a pipe that this thread drains into the file; to stop, this
// thread closes the pipe's read end, the copy fails with EPIPE at its next
// write, and the thread is joined. The first failure of either side is
// reported: this side's (a stop, a read or a write of the file) before the
// copy's, which then only says that the pipe was closed. False: the copy
// found the map grown by another process (its read begins afresh, past the
// caller's), and nothing it wrote counts.
Result<bool> copy_environment(MDB_env* env, bool compact, int out, base::Interrupt* interrupt) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_storage_error(errno));
  Fd read_end(ends[0]);
  // A larger pipe means fewer wake-ups; the default size works as well.
  (void)::fcntl(ends[0], F_SETPIPE_SZ, static_cast<int>(kPipeChunk));
  const unsigned flags = compact ? MDB_CP_COMPACT : 0;
  int copy_rc = 0;
  std::jthread copier;
  try {
    copier = std::jthread([&copy_rc, env, flags, write_end = ends[1]] {
      copy_rc = copy_into_pipe(env, flags, write_end);
    });
  } catch (const std::system_error& e) {
    ::close(ends[1]);
    return std::unexpected(os_storage_error(e.code().value()));
  }
  Result<void> drained = drain_pipe(read_end.get(), out, interrupt);
  read_end.close();  // a copy still writing fails now
  copier.join();
  if (!drained) return std::unexpected(std::move(drained.error()));
  if (copy_rc == MDB_MAP_RESIZED) return false;
  if (copy_rc != 0) return std::unexpected(GraphError::storage(lmdb::Error{copy_rc}));
  return true;
}

// How many times a backup copies again after the map grew under its copy;
// each time another process has grown the file once more.
constexpr int kCopyRounds = 8;

}  // namespace

Result<void> backup(const GraphStore& store, const std::string& path, bool compact,
                    base::Interrupt* interrupt) {
  // LMDB forbids using an environment in a child started by fork(): such a
  // child refuses here as every transaction does.
  if (store.env_handle()->inherited())
    return storage_failure(lmdb::Error{lmdb::Error::kForeignProcess});
  if (has_nul(path))
    return std::unexpected(GraphError::storage(StorageError::os_message(kNulInPathText)));
  if (is_own_file(store, path))
    return std::unexpected(GraphError::invalid_argument(
        path + " is a file of the open database itself; write the backup to another file"));

  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  // A backup killed before its rename left its temporary file here; the
  // ones whose writer has ended go now.
  const std::string prefix = "." + target.filename().string() + ".backup-";
  base::remove_abandoned(dir, prefix);
  std::string tmpl = (dir / (prefix + base::writer_tag() + "-XXXXXX")).string();
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(os_storage_error(errno));
  std::string tmp_path(tmp.data());

  auto fail = [&](GraphError e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return std::unexpected(std::move(e));
  };
  // LMDB's copy reads in a transaction of its own, which this process does
  // not count: the read held here keeps the map in place while it runs (a
  // map that another process grew is taken only once none is active). The
  // copy's read begins after it, and finds the map too small when another
  // process grew the file in between (the copy waits for another process's
  // write): the pin then ends, and the next one takes the larger map.
  lmdb::Stop stop;
  if (interrupt != nullptr) stop = [interrupt] { return interrupt->check(); };
  for (int round = 0;; ++round) {
    auto pin = store.begin_read(stop);
    if (!pin) return fail(std::move(pin.error()));
    auto copied = copy_environment(store.env(), compact, fd, interrupt);
    if (!copied) return fail(std::move(copied.error()));
    if (*copied) break;
    if (round == kCopyRounds) return fail(GraphError::storage(lmdb::Error{MDB_MAP_RESIZED}));
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return fail(os_storage_error(errno));
  }
  if (::fsync(fd) != 0) return fail(os_storage_error(errno));
  // The last look at the interrupt: past it the backup replaces the target
  // and completes, and a stop asked now comes too late for it.
  if (interrupt != nullptr && interrupt->close_for_commit()) return fail(GraphError::interrupted());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return std::unexpected(os_storage_error(err));
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return std::unexpected(os_storage_error(err));
  }
  if (int err = sync_parent_directory(target)) return std::unexpected(os_storage_error(err));
  return {};
}

Result<void> restore(const std::string& snapshot, const std::string& destination,
                     base::Interrupt* interrupt) {
  std::filesystem::path target = std::filesystem::path(destination) / "data.mdb";
  if (destination.empty()) target = "data.mdb";
  struct stat st;
  if (!has_nul(destination) && ::stat(target.c_str(), &st) == 0)
    return std::unexpected(already_contains_database(destination));
  if (has_nul(destination)) return std::unexpected(GraphError::nul_in_path());

  // The snapshot is opened and checked before anything is written.
  if (has_nul(snapshot)) return std::unexpected(GraphError::nul_in_path());
  Fd in(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(GraphError::io(errno));
  struct stat src;
  if (::fstat(in.get(), &src) != 0) return std::unexpected(GraphError::io(errno));
  if (!S_ISREG(src.st_mode)) {
    return std::unexpected(GraphError::io_message(
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  QF_TRY(check_database_file(in.get(), static_cast<uint64_t>(src.st_size), snapshot));
  if (!destination.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) return std::unexpected(GraphError::io(ec.value()));
  }

  // The copy goes to a temporary file beside "data.mdb" that takes that
  // name only once it is complete; a restore killed before left its
  // temporary file, which goes now when its writer has ended.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const std::string prefix = ".data.mdb.restore-";
  base::remove_abandoned(dir, prefix);
  std::string tmpl = (dir / (prefix + base::writer_tag() + "-XXXXXX")).string();
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (out.get() < 0) return std::unexpected(GraphError::io(errno));
  const std::string tmp_path(tmp.data());
  auto fail = [&](GraphError e) -> Result<void> {
    out.close();
    ::unlink(tmp_path.c_str());  // no partial database is left behind
    return std::unexpected(std::move(e));
  };
  std::vector<char> buf(kPipeChunk);
  for (;;) {
    if (base::interrupted(interrupt)) return fail(GraphError::interrupted());
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(GraphError::io(errno));
    }
    if (n == 0) break;
    if (int err = write_all(out.get(), buf.data(), static_cast<size_t>(n)))
      return fail(GraphError::io(err));
  }
  if (::fsync(out.get()) != 0) return fail(GraphError::io(errno));
  if (::close(out.release()) != 0) return fail(GraphError::io(errno));
  // The last look at the interrupt: past it the file takes its name and the
  // restore completes; a stop asked now comes too late for it.
  if (interrupt != nullptr && interrupt->close_for_commit()) return fail(GraphError::interrupted());
  if (int err = move_without_replacing(tmp_path, target)) {
    ::unlink(tmp_path.c_str());
    if (err == EEXIST) return std::unexpected(already_contains_database(destination));
    return std::unexpected(GraphError::io(err));
  }
  if (int err = sync_parent_directory(target)) return std::unexpected(GraphError::io(err));
  return {};
}

}  // namespace quilfen::graph
