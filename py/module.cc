// The extension module `quilfen`: multi-phase initialisation with one
// execution step that publishes __version__ and the class Quilfen, and
// registers the exit hook of shutdown.h.
#include <Python.h>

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

int module_exec(PyObject* module) {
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
