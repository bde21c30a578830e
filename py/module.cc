// The extension module `quilfen`: multi-phase initialisation with one
// execution step that publishes __version__ and the class Quilfen.
#include <Python.h>

#include "py/object.h"

namespace {

// Appends name to the module's __all__ (created empty when absent), then
// sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int module_exec(PyObject* module) {
  PyObject* version = PyUnicode_FromString("0.1.0-alpha.19");
  if (version == nullptr) return -1;
  int rc = add_public(module, "__version__", version);
  Py_DECREF(version);
  if (rc < 0) return -1;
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
