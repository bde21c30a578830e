// The node tests of a vector search, over one transaction: that a node
// still exists, and that it carries the searched label and property values.
//
// Property values are compared by the search's own equality
// (VectorSearchOptions::property_equals), JSON equality when it has none; a
// stored value that is absent or null never matches. Both the index
// traversal and the exact ranking of admitted nodes filter through these,
// so the two paths admit the same nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/vector/vector_index.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

// Whether the node's record exists; a record that does not decode is a
// storage error.
graph::Result<bool> node_exists(const graph::GraphStore& store, const lmdb::Txn& txn, uint64_t id);

// The label and property test of a filtered search. accept() is noexcept
// (it runs inside the native traversal): the first failure is kept in
// error() and every later node is refused.
class NodeFilter {
 public:
  // `label_wanted` with no label id: an unknown label, which no node carries.
  NodeFilter(const graph::GraphStore& store, const lmdb::Txn& txn, bool label_wanted,
             std::optional<uint32_t> label, const VectorSearchOptions& options)
      : store_(store),
        txn_(txn),
        label_wanted_(label_wanted),
        label_(label),
        properties_(options.properties),
        equals_(options.property_equals) {}

  bool accept(uint64_t id) noexcept;
  std::optional<graph::GraphError>& error() { return error_; }

 private:
  graph::Result<bool> check(uint64_t id);

  const graph::GraphStore& store_;
  const lmdb::Txn& txn_;
  bool label_wanted_;
  std::optional<uint32_t> label_;
  const ValueMap& properties_;
  bool (*equals_)(const Value&, const Value&);
  std::optional<graph::GraphError> error_;
  std::string props_;  // the tested node's property bytes
};

// The filter of a search: the label and properties when given, else only
// that the node still exists.
class SearchFilter {
 public:
  static graph::Result<SearchFilter> make(const graph::GraphStore& store, const lmdb::Txn& txn,
                                          const VectorSearchOptions& options);
  graph::Result<bool> accept(uint64_t id);

 private:
  SearchFilter(const graph::GraphStore& store, const lmdb::Txn& txn,
               const VectorSearchOptions& options, std::optional<uint32_t> label_id);
  const graph::GraphStore& store_;
  const lmdb::Txn& txn_;
  bool filtered_;
  NodeFilter nodes_;
};

}  // namespace quilfen::vector
