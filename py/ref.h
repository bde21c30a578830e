// Ref: one owned (strong) reference to a Python object.
//
// Made from a new reference (Ref(obj) steals it; nullptr stays empty) or
// from a borrowed one (Ref::borrowed adds a reference). The reference is
// given back when the Ref goes, so an early return can neither leak it nor
// release it twice. release() hands it to a caller that takes ownership
// (a return value, PyList_SetItem). A Ref is created and destroyed only
// while the interpreter lock is held.
#pragma once

#include <Python.h>

#include <utility>

namespace quilfen::bindings {

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without releasing the reference.
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace quilfen::bindings
