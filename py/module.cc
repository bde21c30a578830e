// The extension module `quilfen`: multi-phase initialisation with one
// execution step that publishes __version__ and the class Quilfen, and
// registers the exit hook of shutdown.h; loading it settles the C
// allocator's thresholds (settle_allocator).
#include <Python.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "py/object.h"
#include "py/ref.h"
#include "py/shutdown.h"

namespace {

using quilfen::bindings::Ref;

// Appends name to the module's __all__ (created empty when absent), then
// sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

// A statement's working arrays (columns of ids, bitmaps, group tables) run
// to megabytes and live for one statement. glibc maps a block above its
// mmap threshold straight from the kernel and unmaps it when freed, so each
// statement faults such pages in afresh. The threshold starts at 128 KiB
// and rises, as mapped blocks are freed, to the largest of them (at most
// 32 MiB), with twice that kept free at the top of the heap: the cost of a
// statement would then depend on which statements ran before it in the
// process. Loading the module sets the state glibc reaches after freeing a
// 32 MiB block. A host that set thresholds of its own (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_, malloc tunables in GLIBC_TUNABLES) keeps them.
void settle_allocator() {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
      std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr) {
    return;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
  constexpr int kMapAbove = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapAbove);
  mallopt(M_TRIM_THRESHOLD, 2 * kMapAbove);
#endif
}

int module_exec(PyObject* module) {
  settle_allocator();
  Ref version(PyUnicode_FromString("0.1.0-alpha.19"));
  if (!version || add_public(module, "__version__", version.get()) < 0) return -1;
  if (quilfen::bindings::register_shutdown_hook() < 0) return -1;
  if (quilfen::bindings::remember_main_thread() < 0) return -1;
  PyTypeObject* type = quilfen::bindings::quilfen_type();
  if (type == nullptr) return -1;
  return add_public(module, "Quilfen", reinterpret_cast<PyObject*>(type));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quilfen", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quilfen(void) { return PyModuleDef_Init(&module_def); }
