// SignalInterrupt: Ctrl-C for methods that run without the interpreter lock.
#include <Python.h>

#include <atomic>

#include "py/object.h"
#include "py/ref.h"

namespace quilfen::bindings {
namespace {

// The interpreter's main thread, the one its signal handlers run on; fixed
// for the process's life once the module is imported, 0 before.
std::atomic<unsigned long> main_thread{0};

bool signal_raised() {
  PyGILState_STATE held = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() < 0;
  PyGILState_Release(held);
  return raised;
}

}  // namespace

int remember_main_thread() {
  // Asked of the threading module at import, not at a method's first call:
  // asking runs Python code, which would run (and so spend) the handler of
  // a signal that came while the method converted its arguments.
  Ref threading(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref value = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!value) return -1;
  const unsigned long ident = PyLong_AsUnsignedLong(value.get());
  if (PyErr_Occurred()) return -1;
  main_thread.store(ident, std::memory_order_relaxed);
  return 0;
}

SignalInterrupt::SignalInterrupt()
    : interrupt_(PyThread_get_thread_ident() == main_thread.load(std::memory_order_relaxed)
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
