/*
 * Reads nodes and edges by id, changes a node's labels, and deletes nodes and edges together with
 * everything derived from them. One fact is stored in several places: the record, the label or
 * type table, the adjacency lists of both ends, the counters and the node or edge indexes. Each
 * write here updates them one after another in the caller's transaction and returns at the first
 * error without undoing earlier steps, so after an error the caller must abort rather than commit.
 * The stored properties are decoded early because the index code needs them to find the entries it
 * adds or removes.
 */
#include "graph/node.h"

#include <algorithm>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node_indexes.h"
#include "graph/stats/stats.h"

namespace quilfen::node {

using graph::AdjEntry;
using graph::Direction;
using graph::GraphError;
using graph::storage_failure;

namespace {

// Runs read(txn) in a read-only transaction of its own.
template <typename Read>
auto in_read_txn(const GraphStore& store, Read read) -> decltype(read(std::declval<lmdb::Txn&>())) {
  // The transaction ends when this function returns, so what read returns must own its data and
  // not point into LMDB memory.
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return read(txn);
}

}  // namespace

Result<std::optional<NodeRecord>> get_node_in_txn(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id) {
  return graph::load_node_record(txn, store.nodes, id);
}

Result<std::optional<NodeRecord>> get_node(const GraphStore& store, uint64_t id) {
  return in_read_txn(store, [&](const lmdb::Txn& txn) { return get_node_in_txn(store, txn, id); });
}

// Three outcomes: an error, nullopt for an absent node, or the decoded properties.
Result<std::optional<Value>> read_node_props(const GraphStore& store, const lmdb::Txn& txn,
                                             uint64_t id) {
  QF_ASSIGN_OR_RETURN(auto rec, get_node_in_txn(store, txn, id));
  if (!rec) return std::optional<Value>();
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(rec->props));
  return std::optional<Value>(std::move(props));
}

Result<std::optional<EdgeRecord>> get_edge_in_txn(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id) {
  return graph::load_edge_record(txn, store.edges, id);
}

Result<std::optional<EdgeRecord>> get_edge(const GraphStore& store, uint64_t id) {
  return in_read_txn(store, [&](const lmdb::Txn& txn) { return get_edge_in_txn(store, txn, id); });
}

Result<std::vector<std::string>> node_label_names(const GraphStore& store, const lmdb::Txn& txn,
                                                  uint64_t id) {
  std::vector<std::string> names;
  QF_ASSIGN_OR_RETURN(auto rec, get_node_in_txn(store, txn, id));
  if (!rec) return names;
  for (uint32_t label : rec->labels) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, "label:", label));
    // A label id without a stored name is left out, so the result can be shorter than the record's
    // label list.
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<std::string>> node_labels(const GraphStore& store, uint64_t id) {
  return in_read_txn(store, [&](const lmdb::Txn& txn) { return node_label_names(store, txn, id); });
}

Result<void> add_label(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                       std::string_view label) {
  QF_ASSIGN_OR_RETURN(auto found, get_node_in_txn(store, txn, id));
  if (!found) return std::unexpected(GraphError::node_not_found(id));
  auto& rec = found;
  QF_ASSIGN_OR_RETURN(auto label_id, store.get_or_create_label_id(txn, label));
  // Stops before the counters are touched; without this check a repeated add would store the id
  // twice and count the node twice.
  if (std::find(rec->labels.begin(), rec->labels.end(), label_id) != rec->labels.end()) return {};
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(rec->props));
  // Counts nodes that have at least one label, so it moves only on the first label and must be
  // tested before push_back. Adding two labels to a bare node raises this count by 1 in total, and
  // each label's own count by 1.
  if (rec->labels.empty()) QF_TRY(stats::adjust_labelled_count(store, txn, 1));
  rec->labels.push_back(label_id);
  QF_ASSIGN_OR_RETURN(auto bytes, rec->serialize());
  if (auto r = txn.put(store.nodes, graph::id_key(id), bytes); !r)
    return storage_failure(r.error());
  if (auto r = txn.put(store.label_idx, graph::label_idx_key(label_id, id), {}); !r)
    return storage_failure(r.error());
  QF_TRY(stats::adjust_label_count(store, txn, label_id, 1));
  // Runs last and may still fail, when the record, the label entry and the counts are already
  // written.
  return node_indexes::index_node(store, txn, label_id, label, id, props);
}

Result<void> remove_label(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                          std::string_view label) {
  QF_ASSIGN_OR_RETURN(auto found, get_node_in_txn(store, txn, id));
  if (!found) return {};
  auto& rec = found;
  // A plain lookup, unlike in add_label, so removing an unknown label does not create an id for
  // it.
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  if (!label_id) return {};
  auto pos = std::find(rec->labels.begin(), rec->labels.end(), *label_id);
  if (pos == rec->labels.end()) return {};
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(rec->props));
  rec->labels.erase(pos);
  // Tested after the erase: the mirror of add_label, so the count drops only when the last label
  // goes.
  if (rec->labels.empty()) QF_TRY(stats::adjust_labelled_count(store, txn, -1));
  QF_ASSIGN_OR_RETURN(auto bytes, rec->serialize());
  if (auto r = txn.put(store.nodes, graph::id_key(id), bytes); !r)
    return storage_failure(r.error());
  if (auto r = txn.del(store.label_idx, graph::label_idx_key(*label_id, id)); !r)
    return storage_failure(r.error());
  QF_TRY(stats::adjust_label_count(store, txn, *label_id, -1));
  // Takes the properties as they are stored now, since the entries to remove were written for
  // exactly these values.
  return node_indexes::unindex_node(store, txn, *label_id, id, props);
}

namespace {

// Removes one edge found in the adjacency of a node being deleted; the
// entry under `neighbor` in `other_side` is the edge's far end.
Result<void> drop_incident_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t node,
                                const AdjEntry& e, lmdb::Dbi other_side) {
  QF_ASSIGN_OR_RETURN(auto rec, get_edge_in_txn(store, txn, e.edge_id));
  // Only the property entries depend on the record; the remaining steps work from the adjacency
  // entry alone and run even when the record is absent.
  if (rec) {
    QF_TRY(index::unindex_edge_properties(store, txn, e.edge_id, *rec));
  }
  if (auto r = txn.del(store.edges, graph::id_key(e.edge_id)); !r)
    return storage_failure(r.error());
  if (auto r = txn.del(store.type_idx, graph::type_idx_key(e.edge_type, e.edge_id)); !r)
    return storage_failure(r.error());
  QF_TRY(stats::adjust_type_count(store, txn, e.edge_type, -1));
  std::array<char, 20> buf;
  // Rebuilds the entry as the far end stores it, with the deleted node as its neighbor. It is
  // passed as the value to delete, so the far end's other edges stay in place.
  auto far = AdjEntry{e.edge_type, node, e.edge_id}.encode_into(buf);
  if (auto r = txn.del(other_side, graph::id_key(e.neighbor), far); !r)
    return storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> delete_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id) {
  QF_ASSIGN_OR_RETURN(auto rec, get_node_in_txn(store, txn, id));
  if (!rec) return {};
  QF_ASSIGN_OR_RETURN(auto props, graph::decode_props(rec->props));
  // Once per node, outside the label loop: deleting a node with two labels lowers this count by 1
  // and each of the two label counts by 1.
  if (!rec->labels.empty()) QF_TRY(stats::adjust_labelled_count(store, txn, -1));

  for (uint32_t label : rec->labels) {
    QF_TRY(node_indexes::unindex_node(store, txn, label, id, props));
    if (auto r = txn.del(store.label_idx, graph::label_idx_key(label, id)); !r)
      return storage_failure(r.error());
    QF_TRY(stats::adjust_label_count(store, txn, label, -1));
  }
  QF_ASSIGN_OR_RETURN(auto out, store.adjacency(txn, id, Direction::Outgoing));
  for (const AdjEntry& e : out) QF_TRY(drop_incident_edge(store, txn, id, e, store.in_adj));
  // Must be read after the outgoing loop. An edge from node 1 to itself is in both lists; the
  // first loop already removes its entry from in_adj, so it is not seen again here. Reading both
  // lists up front would lower its type count twice.
  QF_ASSIGN_OR_RETURN(auto in, store.adjacency(txn, id, Direction::Incoming));
  for (const AdjEntry& e : in) QF_TRY(drop_incident_edge(store, txn, id, e, store.out_adj));

  auto key = graph::id_key(id);
  // The loops above removed only the far ends' entries. Deleting by key without a value clears
  // this node's own lists whole.
  for (lmdb::Dbi db : {store.out_adj, store.in_adj})
    if (auto r = txn.del(db, key); !r) return storage_failure(r.error());
  QF_TRY(node_indexes::drop_node(store, txn, id));
  if (auto r = txn.del(store.nodes, key); !r) return storage_failure(r.error());
  return {};
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> delete_edge(const GraphStore& store,
                                                                 lmdb::WriteTxn& txn, uint64_t id) {
  using Ends = std::optional<std::pair<uint64_t, uint64_t>>;
  QF_ASSIGN_OR_RETURN(auto found, get_edge_in_txn(store, txn, id));
  if (!found) return Ends();
  auto& rec = found;
  auto key = graph::id_key(id);
  QF_TRY(index::unindex_edge_properties(store, txn, id, *rec));
  if (auto r = txn.del(store.edges, key); !r) return storage_failure(r.error());
  if (auto r = txn.del(store.type_idx, graph::type_idx_key(rec->edge_type, id)); !r)
    return storage_failure(r.error());
  QF_TRY(stats::adjust_type_count(store, txn, rec->edge_type, -1));
  std::array<char, 20> buf;
  // Each side stores the other end as neighbor: for edge 9 from 1 to 2, out_adj under 1 holds
  // neighbor 2 and in_adj under 2 holds neighbor 1. The buffer is shared, so this entry must be
  // used before the next encode overwrites it.
  auto out_entry = AdjEntry{rec->edge_type, rec->dst, id}.encode_into(buf);
  if (auto r = txn.del(store.out_adj, graph::id_key(rec->src), out_entry); !r)
    return storage_failure(r.error());
  auto in_entry = AdjEntry{rec->edge_type, rec->src, id}.encode_into(buf);
  if (auto r = txn.del(store.in_adj, graph::id_key(rec->dst), in_entry); !r)
    return storage_failure(r.error());
  return Ends(std::make_pair(rec->src, rec->dst));
}

}  // namespace quilfen::node
