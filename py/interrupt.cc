// SignalInterrupt: Ctrl-C for methods that run without the interpreter lock.
#include <Python.h>

#include <atomic>

#include "py/object.h"
#include "py/ref.h"

namespace quilfen::bindings {
namespace {

// The interpreter's main thread, the one its signal handlers run on; asked
// of the threading module once (with the lock held) and fixed for the
// process's life. 0 when it cannot be told.
unsigned long main_thread_ident() {
  static std::atomic<unsigned long> known{0};
  unsigned long ident = known.load(std::memory_order_relaxed);
  if (ident != 0) return ident;
  Ref threading(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref value = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (value) ident = PyLong_AsUnsignedLong(value.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  known.store(ident, std::memory_order_relaxed);
  return ident;
}

bool signal_raised() {
  PyGILState_STATE held = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() < 0;
  PyGILState_Release(held);
  return raised;
}

}  // namespace

SignalInterrupt::SignalInterrupt()
    : interrupt_(PyThread_get_thread_ident() == main_thread_ident()
                     ? base::Interrupt::Poll(signal_raised)
                     : base::Interrupt::Poll()) {}

bool SignalInterrupt::settle() {
  if (!interrupt_.committing()) return PyErr_Occurred() == nullptr;
  if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0) return true;
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace quilfen::bindings
