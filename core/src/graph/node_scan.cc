/*
 * Walks whole tables with one cursor loop that checks each key, turns it into an id and hands the
 * entry to a callback. The record and adjacency scans wrap that callback with a decoding step,
 * while the id scan ignores the value. Entries are handled one at a time, so a visitor may already
 * have seen many of them when a later one fails.
 */
#include "graph/node_scan.h"

#include <string>
#include <string_view>

#include "base/try.h"
#include "graph/keys.h"

namespace quilfen::graph {

namespace {

// Calls visit(id, value) for every entry of `db` in key order; `what` names
// the table's keys in the short-key error.
template <class Visit>
Result<void> walk_id_keys(const lmdb::Txn& txn, lmdb::Dbi db, std::string_view what,
                          Visit&& visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return storage_failure(cur.error());
  // The loop has no condition and ends through the returns inside. An empty table gives no first
  // entry and so succeeds without a visit.
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return storage_failure(e.error());
    if (!*e) return {};
    // Must come before get_be64, which reads 8 bytes without checking the length.
    if ((*e)->first.size() < 8)
      return std::unexpected(GraphError::storage(
          StorageError::decoding(std::string(what) + " key shorter than 8 bytes")));
    // The value is a view into LMDB memory, so a visitor that needs it later must copy it.
    QF_ASSIGN_OR_RETURN(bool go, visit(get_be64((*e)->first.data()), (*e)->second));
    if (!go) return {};
  }
}

// walk_id_keys with each value decoded as a Record.
template <class Record, class Visitor>
Result<void> scan_records(const lmdb::Txn& txn, lmdb::Dbi db, std::string_view what,
                          const Visitor& visit) {
  return walk_id_keys(txn, db, what, [&](uint64_t id, std::string_view value) -> Result<bool> {
    QF_ASSIGN_OR_RETURN(Record rec, Record::deserialize(value));
    return visit(id, std::move(rec));
  });
}

}  // namespace

Result<std::vector<uint64_t>> scan_node_ids_in(const GraphStore& store, const lmdb::Txn& txn) {
  std::vector<uint64_t> ids;
  QF_TRY(walk_id_keys(txn, store.nodes, "node", [&](uint64_t id, std::string_view) -> Result<bool> {
    ids.push_back(id);
    return true;
  }));
  return ids;
}

Result<std::vector<uint64_t>> scan_node_ids(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  // The ids are plain numbers in a vector, so they stay usable after the transaction ends, though
  // later writes may outdate them.
  return scan_node_ids_in(store, txn);
}

Result<void> scan_nodes_in(const GraphStore& store, const lmdb::Txn& txn,
                           const NodeVisitor& visit) {
  return scan_records<NodeRecord>(txn, store.nodes, "node", visit);
}

Result<void> scan_edges_in(const GraphStore& store, const lmdb::Txn& txn,
                           const EdgeVisitor& visit) {
  return scan_records<EdgeRecord>(txn, store.edges, "relationship", visit);
}

Result<void> scan_out_adjacency_in(const GraphStore& store, const lmdb::Txn& txn,
                                   const AdjacencyVisitor& visit) {
  // The visitor is called per entry, not per node: a node with three outgoing edges is reported
  // three times with the same source, and one without any is not reported.
  return walk_id_keys(txn, store.out_adj, "adjacency",
                      [&](uint64_t source, std::string_view value) -> Result<bool> {
                        QF_ASSIGN_OR_RETURN(AdjEntry entry, AdjEntry::decode(value));
                        return visit(source, entry);
                      });
}

}  // namespace quilfen::graph
