#include "graph/one_hop_traversal.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/snapshots.h"

namespace quilfen::traversal {

namespace {

// The order rows are handed out in: type, neighbour, relationship.
bool entry_less(const graph::AdjEntry& a, const graph::AdjEntry& b) {
  return std::tie(a.edge_type, a.neighbor, a.edge_id) <
         std::tie(b.edge_type, b.neighbor, b.edge_id);
}

// One cursor over the stored adjacency lists of one direction. A node's
// entries are kept sorted by their bytes, and the relationship type leads
// them, so the entries of one type lie together: a typed read seeks to the
// first of them and stops after the last.
class StoredLists {
 public:
  static graph::Result<StoredLists> open(const graph::GraphStore& store, const lmdb::Txn& txn,
                                         graph::Direction dir, base::Interrupt* interrupt) {
    auto cur =
        lmdb::Cursor::open(txn, dir == graph::Direction::Outgoing ? store.out_adj : store.in_adj);
    if (!cur) return graph::storage_failure(cur.error());
    return StoredLists(std::move(*cur), interrupt);
  }

  // Appends (s, relationship, neighbour) for the entries of s, of the one
  // type or of every type, in numeric (type, neighbour, relationship) order.
  graph::Result<void> append(uint64_t s, std::optional<uint32_t> type, std::vector<HopEdge>& out) {
    entries_.clear();
    QF_TRY(read(s, type));
    // Byte order equals numeric order while every id stays below 256, the
    // usual case for small graphs: check before sorting.
    if (!std::is_sorted(entries_.begin(), entries_.end(), entry_less))
      std::sort(entries_.begin(), entries_.end(), entry_less);
    for (const graph::AdjEntry& e : entries_) out.emplace_back(s, e.edge_id, e.neighbor);
    return {};
  }

 private:
  StoredLists(lmdb::Cursor cur, base::Interrupt* interrupt)
      : cur_(std::move(cur)), interrupt_(interrupt) {}

  graph::Result<void> read(uint64_t s, std::optional<uint32_t> type) {
    auto key = graph::id_key(s);
    MDB_val k{key.view().size(), const_cast<char*>(key.view().data())};
    std::array<char, 20> probe{};
    MDB_val v{0, nullptr};
    int rc;
    if (type) {
      graph::AdjEntry{*type, 0, 0}.encode_into(probe);
      v = MDB_val{probe.size(), probe.data()};
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_GET_BOTH_RANGE);
    } else {
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_SET_KEY);
    }
    for (;;) {
      if (rc == MDB_NOTFOUND) return {};
      if (rc != 0) return graph::storage_failure(lmdb::Error{rc});
      std::string_view bytes(static_cast<const char*>(v.mv_data), v.mv_size);
      if (type && bytes.substr(0, 4) != std::string_view(probe.data(), 4)) return {};
      QF_ASSIGN_OR_RETURN(graph::AdjEntry e, graph::AdjEntry::decode(bytes));
      entries_.push_back(e);
      // One node may hold millions of entries: the read hears a stop.
      QF_TRY(graph::check_interrupt_at(interrupt_, entries_.size()));
      rc = mdb_cursor_get(cur_.raw(), &k, &v, MDB_NEXT_DUP);
    }
  }

  lmdb::Cursor cur_;
  base::Interrupt* interrupt_;
  std::vector<graph::AdjEntry> entries_;
};

}  // namespace

bool snapshot_is_current(const graph::Graph& graph, const lmdb::Txn* txn) {
  if (const lmdb::ReadTxn* read = lmdb::as_read(txn))
    return csr::snapshot_matches_read(graph, *read);
  auto own = graph.store->begin_read();
  return own && csr::snapshot_matches_read(graph, *own);
}

bool reads_stored_lists(const graph::Graph& graph, const lmdb::Txn* txn, uint64_t lookups) {
  // The count first: it spares the snapshot check its transaction.
  return lookups <= kStoredPathMaxSources && !snapshot_is_current(graph, txn);
}

const graph::WriteScope* write_reading_in(const graph::StatementContext& statement,
                                          const graph::WriteScope* given, const lmdb::Txn* txn) {
  const graph::WriteScope* scope = given ? given : statement.write_scope();
  return scope != nullptr && &scope->txn == txn ? scope : nullptr;
}

std::shared_ptr<const csr::CsrSnapshot> snapshot_in_write(const graph::WriteScope& scope) {
  if (scope.adjacency_changed() || scope.txn.read_only()) return nullptr;
  // A write transaction's id is the one its commit will carry: one past
  // the committed state it began from.
  const uint64_t id = scope.txn.id();
  if (id <= 1 || !scope.graph.csr) return nullptr;
  std::shared_ptr<const csr::CsrSnapshot> published = scope.graph.csr->load();
  // Version 0 is the empty snapshot of a database just opened, which shows
  // no committed state.
  if (!published || published->version == 0 || !published->shows(id - 1)) return nullptr;
  return published;
}

std::pair<uint64_t, uint64_t> row_range(const csr::CsrSnapshot& snapshot, uint32_t pos,
                                        graph::Direction dir, std::optional<uint32_t> type) {
  if (dir != graph::Direction::Incoming) {
    return row_range(snapshot.out_offsets, snapshot.out_types, pos, type);
  }
  const csr::ReverseRows& in = snapshot.in();
  return row_range(in.offsets, in.types, pos, type);
}

std::pair<uint64_t, uint64_t> row_range(const std::vector<uint64_t>& offsets,
                                        const std::vector<uint32_t>& types, uint32_t pos,
                                        std::optional<uint32_t> type) {
  const uint64_t lo = offsets[pos], hi = offsets[pos + 1];
  if (!type) return {lo, hi};
  auto [first, last] = std::equal_range(types.begin() + lo, types.begin() + hi, *type);
  return {static_cast<uint64_t>(first - types.begin()),
          static_cast<uint64_t>(last - types.begin())};
}

SnapshotHops snapshot_hops(const csr::CsrSnapshot& snapshot, std::span<const uint64_t> sources,
                           std::optional<uint32_t> type, graph::Direction dir) {
  const bool in = dir == graph::Direction::Incoming;
  const csr::ReverseRows* reverse = in ? &snapshot.in() : nullptr;
  const std::vector<uint64_t>& offsets = in ? reverse->offsets : snapshot.out_offsets;
  const std::vector<uint32_t>& types = in ? reverse->types : snapshot.out_types;
  SnapshotHops out;
  out.others = in ? &reverse->sources : &snapshot.out_targets;
  out.rel_ids = in ? &reverse->edge_ids : &snapshot.out_edge_ids;
  out.ranges.assign(sources.size(), {0, 0});
  const std::vector<uint32_t> rows = snapshot.rows_of(sources);
  for (size_t i = 0; i < sources.size(); ++i) {
    if (rows[i] != csr::CsrSnapshot::kNoRow)
      out.ranges[i] = row_range(offsets, types, rows[i], type);
  }
  return out;
}

void append_snapshot_hops(const csr::CsrSnapshot& snapshot, std::span<const uint64_t> sources,
                          std::optional<uint32_t> type, graph::Direction dir,
                          std::vector<HopEdge>& out) {
  const SnapshotHops hops = snapshot_hops(snapshot, sources, type, dir);
  // Ranges first, so the output grows once: a large frontier yields
  // millions of triples, and repeated doubling would copy them again and
  // again.
  uint64_t total = 0;
  for (const auto& [first, second] : hops.ranges) total += second - first;
  out.reserve(out.size() + total);
  const std::vector<uint32_t>& others = *hops.others;
  const std::vector<uint64_t>& rel_ids = *hops.rel_ids;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (uint64_t j = hops.ranges[i].first; j < hops.ranges[i].second; ++j)
      out.emplace_back(sources[i], rel_ids[j], snapshot.node_ids[others[j]]);
  }
}

graph::Result<void> append_stored_hops(const graph::GraphStore& store, const lmdb::Txn& txn,
                                       std::span<const uint64_t> sources,
                                       std::optional<uint32_t> type, graph::Direction dir,
                                       std::vector<HopEdge>& out, base::Interrupt* interrupt) {
  QF_ASSIGN_OR_RETURN(StoredLists lists, StoredLists::open(store, txn, dir, interrupt));
  for (uint64_t s : sources) QF_TRY(lists.append(s, type, out));
  return {};
}

graph::Result<std::vector<HopEdge>> k_hop_reachable(const graph::StatementContext& ctx,
                                                    std::span<const uint64_t> sources,
                                                    std::optional<std::string_view> type,
                                                    graph::Direction dir) {
  if (sources.empty()) return std::vector<HopEdge>();
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, ctx.graph().store->begin_read());
  return k_hop_reachable(ctx, txn, sources, type, dir);
}

graph::Result<std::vector<HopEdge>> k_hop_reachable(const graph::StatementContext& ctx,
                                                    const lmdb::ReadTxn& txn,
                                                    std::span<const uint64_t> sources,
                                                    std::optional<std::string_view> type,
                                                    graph::Direction dir) {
  std::vector<HopEdge> out;
  if (sources.empty()) return out;
  const graph::Graph& graph = ctx.graph();
  const graph::GraphStore& store = *graph.store;
  std::optional<uint32_t> type_id;
  if (type) {
    QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, store.type_id(txn, *type));
    if (!id) return out;
    type_id = *id;
  }
  if (reads_stored_lists(graph, &txn, sources.size())) {
    QF_TRY(append_stored_hops(store, txn, sources, type_id, dir, out, ctx.interrupt()));
    return out;
  }
  // The snapshot of the state txn sees.
  QF_ASSIGN_OR_RETURN(std::shared_ptr<const csr::CsrSnapshot> snapshot,
                      csr::snapshot_for_read(ctx, txn));
  append_snapshot_hops(*snapshot, sources, type_id, dir, out);
  return out;
}

}  // namespace quilfen::traversal
