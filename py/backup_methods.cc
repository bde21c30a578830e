// Quilfen.backup, backup_compact and the static restore: argument parsing
// around the storage functions of graph/backup.h.
#include <Python.h>

#include <string>

#include "graph/backup.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

const MethodParams kBackup{"Quilfen.backup()", {"path"}, 1};
const MethodParams kBackupCompact{"Quilfen.backup_compact()", {"path"}, 1};
const MethodParams kRestore{"Quilfen.restore()", {"snapshot_path", "destination_path"}, 2};

PyObject* backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 bool compact) {
  MethodCall call(compact ? kBackupCompact : kBackup, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto path = to_text(call.args()[0], "path");
  if (!path) return nullptr;
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return graph::backup(*ctx.graph().store, *path, compact, ctx.interrupt());
  });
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
  // Ctrl-C stops the copy; once the restored file has taken its name, one
  // that comes later is too late and the method returns normally.
  SignalInterrupt interrupt;
  {
    NoGil nogil;
    r = graph::restore(*snapshot, *destination, &interrupt.get());
  }
  if (!interrupt.settle()) return nullptr;
  if (!r) return raise(MethodError::from(r.error()));
  Py_RETURN_NONE;
}

}  // namespace quilfen::bindings
