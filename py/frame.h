// The write frame shared by every writing method.
//
// With the interpreter lock already released, a method hands its storage
// work to graph::write (graph/write.h), which locks, commits and publishes;
// the frame only turns the outcome into a MethodError. A direct method is a
// statement of its own: its context has no interrupt (the methods are short
// and take no signal handler), and no write runs before it.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "graph/graph.h"
#include "graph/write.h"
#include "py/object.h"

namespace quilfen::bindings {

// work(graph::WriteScope&) returns graph::Result<T> and reports its changes
// on the scope. Returns the work's value or the error to raise.
template <typename Work>
auto run_write(graph::Graph& g, Work&& work)
    -> std::expected<typename std::invoke_result_t<Work, graph::WriteScope&>::value_type,
                     MethodError> {
  const graph::StatementContext ctx(g);
  auto r = graph::write(ctx, std::forward<Work>(work));
  if (!r) return std::unexpected(MethodError::from(r.error()));
  using T = typename decltype(r)::value_type;
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// run_write with the interpreter lock released, for methods that return
// None: gives Py_None (a new reference) or raises the error.
template <typename Work>
PyObject* write_returning_none(graph::Graph& g, Work&& work) {
  std::optional<MethodError> error;
  {
    NoGil nogil;
    auto r = run_write(g, std::forward<Work>(work));
    if (!r) error.emplace(std::move(r.error()));
  }
  if (error) return raise(*error);
  Py_RETURN_NONE;
}

}  // namespace quilfen::bindings
