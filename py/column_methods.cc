// materialize_property_columns: builds or brings up to date, now, the
// in-memory columns of node properties.
//
// A full build when no set exists or it was invalidated, else only the
// logged ids are re-read; a current set costs one check. The edge columns
// are left alone. Runs without the interpreter lock and without the write
// lock: writers go on logging their changes meanwhile.
#include <Python.h>

#include "columns/column_cache.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

PyObject* method_materialize_property_columns(PyObject* self, PyObject* /*unused*/) {
  MethodCall call(self);
  if (!call.ok()) return nullptr;
  return run_method(call, [](const graph::StatementContext& ctx) {
    graph::Graph& g = ctx.graph();
    return g.node_columns->materialize(*g.store, ctx.interrupt());
  });
}

}  // namespace quilfen::bindings
