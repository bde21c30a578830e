// materialize_edge_statistics: builds, now, the relationship statistics the
// optimizer reads (per type, per label and type, per label pair).
//
// Reads only: one read transaction over the label index and the adjacency,
// then the record is installed in memory. Nothing is written to the
// database, so the write path is not involved. Runs without the
// interpreter lock.
#include <Python.h>

#include "graph/stats/stats_edges.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

PyObject* method_materialize_edge_statistics(PyObject* self, PyObject* /*unused*/) {
  MethodCall call(self);
  if (!call.ok()) return nullptr;
  return run_method(call, [](const graph::StatementContext& ctx) {
    return stats::materialize_edge_statistics(ctx.graph());
  });
}

}  // namespace quilfen::bindings
