// set_thread_count: the graph's worker-thread setting, which sizes the
// matrix algorithms' thread team and the database's other parallel work
// (graph::thread_budget).
//
// The setting is stored in the handle and applied to the GraphBLAS library
// at once when this database has matrices, else at their next build. The
// library's thread count is process-wide: the last setting applied wins
// for every open database.
#include <Python.h>

#include "matrices/matrices.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {
const MethodParams kSetThreadCount{"Quilfen.set_thread_count()", {"n"}, 1};
}  // namespace

PyObject* method_set_thread_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  MethodCall call(kSetThreadCount, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto n = to_i32(call.args()[0], "n");
  if (!n) return nullptr;
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return matrices::set_thread_setting(ctx.graph(), *n);
  });
}

}  // namespace quilfen::bindings
