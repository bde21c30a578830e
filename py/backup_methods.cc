// Hot backups of the open database to one file, and restoring such a file
// into a new database directory.
//
// A backup is written to a temporary file (mode 0600) beside the target and
// renamed over the target only when the copy succeeded, so a failed backup
// never destroys an older one. Restore creates "data.mdb" exclusively
// (never overwriting, never following a symbolic link) with mode 0600.
#include <Python.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "graph/error.h"
#include "graph/store.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

using graph::GraphError;
using graph::StorageError;

const ParamSpec kBackup{"Quilfen.backup()", {"path"}, 1};
const ParamSpec kBackupCompact{"Quilfen.backup_compact()", {"path"}, 1};
const ParamSpec kRestore{"Quilfen.restore()", {"snapshot_path", "destination_path"}, 2};

const char kNulInPath[] = "file name contained an unexpected NUL byte";

GraphError os_storage_error(int errnum) { return GraphError::storage(StorageError::os(errnum)); }

// Whether `path` names the open environment's own data or lock file.
bool is_own_file(const graph::GraphStore& store, const std::string& path) {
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

graph::Result<void> write_backup(const graph::GraphStore& store, const std::string& path,
                                 bool compact) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(GraphError::storage(StorageError::os_message(kNulInPath)));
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

  auto fail = [&](GraphError e) -> graph::Result<void> {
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

PyObject* backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 bool compact) {
  MethodCall call(compact ? kBackupCompact : kBackup, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto path = to_text(call.args()[0], "path");
  if (!path) return nullptr;
  graph::Graph& g = call.graph();
  graph::Result<void> r;
  {
    NoGil nogil;
    r = write_backup(*g.store, *path, compact);
  }
  if (!r) return raise(MethodError::from(r.error()));
  Py_RETURN_NONE;
}

// Copies the regular file `src` to the new file `dst` (created exclusively).
graph::Result<void> restore_file(const std::string& snapshot, const std::string& destination) {
  std::filesystem::path target = std::filesystem::path(destination) / "data.mdb";
  if (destination.empty()) target = "data.mdb";
  struct stat st;
  if (destination.find('\0') == std::string::npos && ::stat(target.c_str(), &st) == 0)
    return std::unexpected(GraphError::invalid_argument(
        destination +
        " already contains a database (data.mdb); restore into a new or empty directory rather "
        "than overwriting it"));
  if (destination.find('\0') != std::string::npos)
    return std::unexpected(GraphError::io_message(kNulInPath));
  if (!destination.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) return std::unexpected(GraphError::io(ec.value()));
  }

  if (snapshot.find('\0') != std::string::npos)
    return std::unexpected(GraphError::io_message(kNulInPath));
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
    if (err == EEXIST)
      return std::unexpected(GraphError::invalid_argument(
          destination +
          " already contains a database (data.mdb); restore into a new or empty directory "
          "rather than overwriting it"));
    return std::unexpected(GraphError::io(err));
  }
  auto fail = [&](int err) -> graph::Result<void> {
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

}  // namespace

PyObject* method_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return backup(self, args, nargs, kwnames, false);
}

PyObject* method_backup_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return backup(self, args, nargs, kwnames, true);
}

PyObject* method_restore(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ArgSlots a;
  if (!parse_fast(kRestore, args, nargs, kwnames, a)) return nullptr;
  auto snapshot = to_text(a[0], "snapshot_path");
  if (!snapshot) return nullptr;
  auto destination = to_text(a[1], "destination_path");
  if (!destination) return nullptr;
  graph::Result<void> r;
  {
    NoGil nogil;
    r = restore_file(*snapshot, *destination);
  }
  if (!r) return raise(MethodError::from(r.error()));
  Py_RETURN_NONE;
}

}  // namespace quilfen::bindings
