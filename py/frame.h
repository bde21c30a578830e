// The frame of every method of the class.
//
// A method body parses its arguments and borrows the instance (MethodCall,
// object.h), converts and checks its arguments with the interpreter lock
// held, and hands the rest to run_method (or run_write_method):
//   1. the call is a statement of its own: a StatementContext over the
//      instance's graph whose interrupt hears Ctrl-C (SignalInterrupt), so
//      a method that runs long, or waits for the write lock, stops when
//      asked and stores nothing;
//   2. the interpreter lock is released and work(ctx) runs. A writer's
//      work goes through graph::write (graph/write.h), which locks,
//      commits and publishes; run_write_method hands it the WriteScope;
//   3. with the lock held again: a signal handler that raised meanwhile
//      (KeyboardInterrupt) wins over the outcome, unless the call's write
//      had begun its commit, which completes: then the method returns
//      normally and that KeyboardInterrupt is dropped, so a caller told
//      "interrupted" finds nothing of the call stored;
//   4. an error is raised (work's error type is MethodError or GraphError),
//      a value is turned into the result by to_python(value) (a method
//      whose work returns nothing returns None).
#pragma once

#include <Python.h>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/write.h"
#include "py/object.h"

namespace quilfen::bindings {

// A result text as a Python str.
inline PyObject* text_object(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// r with its error turned into a MethodError by to_error.
template <typename T, typename E, typename ToError>
std::expected<T, MethodError> with_method_error(std::expected<T, E>&& r, ToError&& to_error) {
  if (!r) return std::unexpected(to_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

namespace detail {

inline MethodError method_error(MethodError e) { return e; }
inline MethodError method_error(const graph::GraphError& e) { return MethodError::from(e); }

// What a method's work returned for the context it was given.
template <typename Work>
using WorkResult = std::invoke_result_t<Work, const graph::StatementContext&>;

}  // namespace detail

template <typename Work, typename ToPython>
PyObject* run_method(MethodCall& call, Work&& work, ToPython&& to_python) {
  using R = detail::WorkResult<Work>;
  std::optional<R> r;
  SignalInterrupt interrupt;
  {
    NoGil nogil;
    const graph::StatementContext ctx(call.graph(), &interrupt.get());
    r.emplace(work(ctx));
  }
  if (!interrupt.settle()) return nullptr;
  if (!*r) return raise(detail::method_error(std::move(r->error())));
  if constexpr (std::is_void_v<typename R::value_type>) {
    Py_RETURN_NONE;
  } else {
    return to_python(**r);
  }
}

// For work that returns nothing: the method returns None.
template <typename Work>
PyObject* run_method(MethodCall& call, Work&& work) {
  static_assert(std::is_void_v<typename detail::WorkResult<Work>::value_type>);
  return run_method(call, std::forward<Work>(work), [] {});
}

// run_method for a writer: work(graph::WriteScope&) -> graph::Result<T>
// runs as one write and reports its changes on the scope.
template <typename Work, typename... ToPython>
PyObject* run_write_method(MethodCall& call, Work&& work, ToPython&&... to_python) {
  return run_method(
      call, [&](const graph::StatementContext& ctx) { return graph::write(ctx, work); },
      std::forward<ToPython>(to_python)...);
}

}  // namespace quilfen::bindings
