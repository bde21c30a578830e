// The constructor Quilfen(path, map_size_gb=None): opens or creates the
// database in the directory `path` and builds the Graph handle the new
// instance holds for its whole life.
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>

#include "graph/graph.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

const MethodParams kNew{"Quilfen.__new__()", {"path", "map_size_gb"}, 1};

}  // namespace

PyObject* quilfen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ArgSlots a;
  if (!parse_tuple(kNew, args, kwargs, a)) return nullptr;
  auto path = to_text(a[0], "path");
  if (!path) return nullptr;
  uint64_t map_size_gb = 1;
  if (a[1] != nullptr && a[1] != Py_None) {
    auto v = to_u64(a[1], "map_size_gb");
    if (!v) return nullptr;
    map_size_gb = *v;
  }
  // The size in bytes is map_size_gb * 2^30; refuse what would wrap.
  if (map_size_gb > (UINT64_MAX >> 30))
    return value_error("map_size_gb " + std::to_string(map_size_gb) +
                       " is too large: the map size in bytes must fit in 64 bits (at most " +
                       std::to_string(UINT64_MAX >> 30) + ")");

  // Opening may wait for another process's write (a file that lacks one of
  // its named tables gets them in a write of its own): Ctrl-C ends the wait,
  // and a handle opened meanwhile is dropped again (closing it).
  graph::Result<graph::Graph> g;
  SignalInterrupt interrupt;
  {
    NoGil nogil;
    g = graph::Graph::open(*path, map_size_gb << 30, &interrupt.get());
  }
  if (!interrupt.settle()) return nullptr;
  if (!g) return raise(MethodError::from(g.error()));

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // dropping g closes the environment
  QuilfenObject* obj = as_quilfen(self);
  new (&obj->graph) graph::Graph(std::move(*g));
  new (&obj->borrow_flag) std::atomic<int64_t>(0);
  return self;
}

}  // namespace quilfen::bindings
