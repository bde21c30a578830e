// The write frame shared by every writing method.
//
// With the interpreter lock already released: take the graph's write lock,
// begin one write transaction, run the method's storage work, commit, and,
// still under the write lock, publish the change. Any failure aborts the
// transaction (its destructor does) and publishes nothing.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "graph/graph.h"
#include "graph/write_lock.h"
#include "py/object.h"

namespace quilfen::bindings {

// work(WriteTxn&) returns graph::Result<T>; publish(const T&) runs after the
// commit. Returns the work's value or the error to raise.
template <typename Work, typename Publish>
auto run_write(graph::Graph& g, Work&& work, Publish&& publish)
    -> std::expected<typename std::invoke_result_t<Work, lmdb::WriteTxn&>::value_type,
                     MethodError> {
  using T = typename std::invoke_result_t<Work, lmdb::WriteTxn&>::value_type;
  auto guard = graph::WriteGuard::acquire(*g.write_lock);
  if (!guard) return std::unexpected(MethodError::fault(guard.error()));
  auto txn = g.store->begin_write();
  if (!txn) return std::unexpected(MethodError::from(txn.error()));
  auto result = work(*txn);
  if (!result) return std::unexpected(MethodError::from(result.error()));
  auto committed = txn->commit();
  if (!committed) return std::unexpected(MethodError::from(graph::GraphError::storage(committed.error())));
  if constexpr (std::is_void_v<T>) {
    publish();
    return {};
  } else {
    publish(*result);
    return std::move(*result);
  }
}

// run_write with the interpreter lock released, for methods that return
// None: gives Py_None (a new reference) or raises the error.
template <typename Work, typename Publish>
PyObject* write_returning_none(graph::Graph& g, Work&& work, Publish&& publish) {
  std::optional<MethodError> error;
  {
    NoGil nogil;
    auto r = run_write(g, std::forward<Work>(work), std::forward<Publish>(publish));
    if (!r) error.emplace(std::move(r.error()));
  }
  if (error) return raise(*error);
  Py_RETURN_NONE;
}

}  // namespace quilfen::bindings
