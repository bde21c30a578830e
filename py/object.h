// The instance layout of the Quilfen class and the shared frame pieces of
// every method: the instance borrow, the release of the interpreter lock,
// and the error value that crosses from the work (run without the
// interpreter lock) back to Python.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "py/args.h"
#include "py/shutdown.h"

namespace quilfen::bindings {

struct QuilfenObject {
  PyObject_HEAD graph::Graph graph;  // the ten shared parts
  std::atomic<int64_t> borrow_flag;  // shared borrows held; -1 exclusive
};

// The class object (created on first use). nullptr with an exception set on
// failure.
PyTypeObject* quilfen_type();

inline QuilfenObject* as_quilfen(PyObject* self) { return reinterpret_cast<QuilfenObject*>(self); }

// A shared borrow of the instance for the length of one method call.
class Borrow {
 public:
  explicit Borrow(QuilfenObject* obj) : obj_(obj) {
    int64_t cur = obj->borrow_flag.load();
    while (cur != -1) {
      if (obj->borrow_flag.compare_exchange_weak(cur, cur + 1)) {
        held_ = true;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~Borrow() {
    if (held_) obj_->borrow_flag.fetch_sub(1);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return held_; }

 private:
  QuilfenObject* obj_;
  bool held_ = false;
};

// One method call on an instance: the arguments parsed against the
// method's parameters and a shared borrow of the instance, given back when
// the call object goes. ok() is false with the exception set on failure.
class MethodCall {
 public:
  MethodCall(const MethodParams& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames)
      : obj_(as_quilfen(self)) {
    if (!parse_fast(params, args, nargs, kwnames, slots_)) return;
    borrow_.emplace(obj_);
    ok_ = borrow_->ok();
  }
  // A method without parameters (METH_NOARGS): only the borrow.
  explicit MethodCall(PyObject* self) : obj_(as_quilfen(self)) {
    borrow_.emplace(obj_);
    ok_ = borrow_->ok();
  }
  bool ok() const { return ok_; }
  const ArgSlots& args() const { return slots_; }
  graph::Graph& graph() { return obj_->graph; }

 private:
  QuilfenObject* obj_;
  ArgSlots slots_;
  std::optional<Borrow> borrow_;
  bool ok_ = false;
};

// Releases the interpreter lock for its lifetime. No Python object may be
// touched while it is alive.
class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()) {}
  // Parks the thread instead when the interpreter is shutting down
  // (shutdown.h).
  ~NoGil() { reenter_interpreter(state_); }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
};

// The interrupt of a method that runs without the interpreter lock: on the
// main thread it asks the interpreter now and then (at most every 50 ms,
// and once more right before a commit, taking the lock for the moment)
// whether a signal handler raised, as Ctrl-C's does, and then asks the
// running work to stop. The raised exception stays set, and the method
// must return it: see settle(). Other threads never take the lock to ask;
// Python runs signal handlers on the main thread only, and a daemon thread
// that takes the lock while the interpreter finalizes would be ended
// inside the module.
class SignalInterrupt {
 public:
  SignalInterrupt();
  base::Interrupt& get() { return interrupt_; }
  // With the lock held again, the work over: false, with the exception
  // set, when a signal handler raised meanwhile and the method must raise
  // it. Once the call's write has begun its commit the write completes:
  // the handlers of signals that came since run now, and a
  // KeyboardInterrupt among them is dropped (the method returns normally).
  bool settle();

 private:
  base::Interrupt interrupt_;
};

// Learns which thread is the interpreter's main thread (module import);
// -1 with the exception set on failure.
int remember_main_thread();

// An error produced while the interpreter lock was released; turned into a
// Python exception by raise() once it is held again.
struct MethodError {
  enum class Kind { Runtime, Value, InternalFault };
  Kind kind = Kind::Runtime;
  std::string text;

  static MethodError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
  static MethodError value(std::string t) { return {Kind::Value, std::move(t)}; }
  static MethodError fault(std::string t) { return {Kind::InternalFault, std::move(t)}; }
  // A storage error: its display text, or an internal fault as such.
  static MethodError from(const graph::GraphError& e) {
    if (e.kind() == graph::GraphError::Kind::Internal) return fault(e.text());
    return runtime(e.to_string());
  }
};

// Sets the Python exception of err; returns nullptr.
PyObject* raise(const MethodError& err);
// RuntimeError with the error's display text; returns nullptr.
inline PyObject* graph_error_to_py(const graph::GraphError& e) {
  return raise(MethodError::from(e));
}

}  // namespace quilfen::bindings
