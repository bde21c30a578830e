#include "graph/backup.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace

Result<void> backup(const GraphStore& store, const std::string& path, bool compact) {
  if (has_nul(path))
    return std::unexpected(GraphError::storage(StorageError::os_message(kNulInPathText)));
  if (is_own_file(store, path))
    return std::unexpected(GraphError::invalid_argument(
        path + " is a file of the open database itself; write the backup to another file"));

  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  std::string name(".");
  name.append(target.filename().string()).append(".backup-XXXXXX");
  std::string tmpl = (dir / name).string();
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
  int rc = mdb_env_copyfd2(store.env(), fd, compact ? MDB_CP_COMPACT : 0);
  if (rc != 0) return fail(GraphError::storage(lmdb::Error{rc}));
  if (::fsync(fd) != 0) return fail(os_storage_error(errno));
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
  return {};
}

Result<void> restore(const std::string& snapshot, const std::string& destination) {
  std::filesystem::path target = std::filesystem::path(destination) / "data.mdb";
  if (destination.empty()) target = "data.mdb";
  struct stat st;
  if (!has_nul(destination) && ::stat(target.c_str(), &st) == 0)
    return std::unexpected(already_contains_database(destination));
  if (has_nul(destination)) return std::unexpected(GraphError::nul_in_path());
  if (!destination.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) return std::unexpected(GraphError::io(ec.value()));
  }

  if (has_nul(snapshot)) return std::unexpected(GraphError::nul_in_path());
  int in = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(GraphError::io(errno));
  struct stat src;
  if (::fstat(in, &src) != 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(GraphError::io(err));
  }
  if (!S_ISREG(src.st_mode)) {
    ::close(in);
    return std::unexpected(GraphError::io_message(
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    if (err == EEXIST) return std::unexpected(already_contains_database(destination));
    return std::unexpected(GraphError::io(err));
  }
  auto fail = [&](int err) -> Result<void> {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());  // no partial database is left behind
    return std::unexpected(GraphError::io(err));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail(errno);
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return std::unexpected(GraphError::io(err));
  }
  return {};
}

}  // namespace quilfen::graph
