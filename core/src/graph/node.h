// Point reads of nodes and edges, label changes and deletion.
//
// Reads come in two forms: one opening its own read-only transaction and one
// inside a transaction the caller holds (so a writer sees its own changes).
// A missing id is never an error for reads and deletes. Label changes and
// deletes run inside the caller's write transaction and never commit it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/records.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::node {

using graph::EdgeRecord;
using graph::GraphStore;
using graph::NodeRecord;
using graph::Result;

Result<std::optional<NodeRecord>> get_node(const GraphStore& store, uint64_t id);
Result<std::optional<NodeRecord>> get_node_in_txn(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id);
// The node's property object, or nullopt when there is no such node.
Result<std::optional<Value>> read_node_props(const GraphStore& store, const lmdb::Txn& txn,
                                             uint64_t id);
Result<std::optional<EdgeRecord>> get_edge(const GraphStore& store, uint64_t id);
Result<std::optional<EdgeRecord>> get_edge_in_txn(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id);
// Label names in stored order; empty for an absent node.
Result<std::vector<std::string>> node_labels(const GraphStore& store, uint64_t id);
Result<std::vector<std::string>> node_label_names(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id);

// Adds a label (NodeNotFound for an absent node; a present label is a no-op).
Result<void> add_label(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                       std::string_view label);
// Removes a label; absent node, unknown or missing label are no-ops.
Result<void> remove_label(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                          std::string_view label);

// Deletes a node with all its edges; an absent node is a no-op.
Result<void> delete_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id);
// Deletes an edge; returns its (src, dst), or nullopt when absent.
Result<std::optional<std::pair<uint64_t, uint64_t>>> delete_edge(const GraphStore& store,
                                                                 lmdb::WriteTxn& txn, uint64_t id);

}  // namespace quilfen::node
