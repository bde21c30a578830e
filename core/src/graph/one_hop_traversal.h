// One-hop neighbour expansion: for a list of start node ids, one optional
// relationship type and one direction, the (start, relationship, neighbour)
// triple of every relationship crossed.
//
// Two sources can serve a call and give the same triples in the same order:
// - the published adjacency snapshot (csr::CsrSnapshot), whose rows are
//   ordered by (type id, neighbour position, relationship id);
// - the stored adjacency lists, read per start id and put into that same
//   order (type id, neighbour id, relationship id; positions ascend with
//   node ids). The stored lists keep their entries in byte order of their
//   little-endian encoding, which differs from numeric order once an id
//   reaches 256, so a list out of numeric order is sorted on the way out.
//
// Order of the result: start ids in the order given (a repeated id is
// expanded again), then the row order above. Parallel relationships give
// one triple each; a self-loop gives one triple per direction. Start ids
// that are not nodes give nothing, and so does a type name the catalog does
// not know.
//
// k_hop_reachable picks the source as reads_stored_lists says: the
// snapshot when more than kStoredPathMaxSources start ids are given or when
// the published snapshot is current; otherwise the stored lists. It works for a statement (its
// context: a snapshot build it waits for uses the statement's thread budget
// and hears its interrupt) and reads in the given read transaction (the
// statement's), or in one of its own when none is given: the stored lists
// are read in it, and the snapshot used is one built from that same state
// (csr::snapshot_for_read: the published one when its version matches, else
// built once in that transaction). A statement that holds a write
// transaction must not use it: the snapshot does not see uncommitted
// writes. It reads the stored lists in its transaction with
// append_stored_hops instead, unless snapshot_in_write hands it the
// published snapshot, which then gives exactly what the stored lists would.
//
// Failures are GraphErrors (storage, corrupt adjacency values, a failed
// refresh); the triples gathered so far are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "csr/snapshot.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/records.h"
#include "graph/statement.h"
#include "graph/store.h"
#include "graph/write.h"
#include "lmdb/txn.h"

namespace quilfen::traversal {

// (start node id, relationship id, neighbour node id).
using HopEdge = std::tuple<uint64_t, uint64_t, uint64_t>;

// Up to this many start ids are read from the stored lists while the
// snapshot is behind; more make rebuilding it the cheaper road.
inline constexpr size_t kStoredPathMaxSources = 64;

// In a read transaction begun for the call.
graph::Result<std::vector<HopEdge>> k_hop_reachable(const graph::StatementContext& ctx,
                                                    std::span<const uint64_t> sources,
                                                    std::optional<std::string_view> type,
                                                    graph::Direction dir);
// In the statement's read transaction `txn`.
graph::Result<std::vector<HopEdge>> k_hop_reachable(const graph::StatementContext& ctx,
                                                    const lmdb::ReadTxn& txn,
                                                    std::span<const uint64_t> sources,
                                                    std::optional<std::string_view> type,
                                                    graph::Direction dir);

// Where one direction's hops of each start id lie in a snapshot: the
// arrays of that direction and, per start id, the range [first, second) of
// its hops in them ({0, 0}: none, or not a node of the snapshot), in the
// order append_snapshot_hops lists them.
struct SnapshotHops {
  const std::vector<uint32_t>* others = nullptr;  // the neighbour's snapshot row
  const std::vector<uint64_t>* rel_ids = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};
SnapshotHops snapshot_hops(const csr::CsrSnapshot& snapshot, std::span<const uint64_t> sources,
                           std::optional<uint32_t> type, graph::Direction dir);

// Whether a snapshot of the state `txn` sees (a read transaction; when it
// is none or a writer's, the newest committed state) is at hand.
bool snapshot_is_current(const graph::Graph& graph, const lmdb::Txn* txn);

// Whether a read of the hops of `lookups` start nodes, in the state `txn`
// sees, takes the stored lists rather than the adjacency snapshot. The
// snapshot is a flat array, far cheaper per node than a cursor seek into
// the stored lists, but bringing it up to that state may mean rebuilding
// it, which costs about as much as reading every list once. So a handful
// of start nodes (up to kStoredPathMaxSources) reads the stored lists
// while the snapshot is behind; more, or a snapshot already current, read
// the snapshot. Every reader that picks between the two asks this, so that
// they all agree on when a rebuild is worth it.
bool reads_stored_lists(const graph::Graph& graph, const lmdb::Txn* txn, uint64_t lookups);

// The stored lists read inside `txn` (a writer's transaction sees its own
// writes): appends the triples of every start id, of type id `type` or of
// every type, in the order described above. A stop asked of `interrupt`
// (none: never) ends the read with GraphError::interrupted().
graph::Result<void> append_stored_hops(const graph::GraphStore& store, const lmdb::Txn& txn,
                                       std::span<const uint64_t> sources,
                                       std::optional<uint32_t> type, graph::Direction dir,
                                       std::vector<HopEdge>& out,
                                       base::Interrupt* interrupt = nullptr);

// The published snapshot, for a read inside the write `scope`, when it
// shows what that write's transaction sees of the adjacency: it shows the
// committed state the transaction began from (the write holds LMDB's
// writer lock, so that is the newest one, whichever process wrote it) and
// the write has not yet created or deleted a relationship or deleted a
// node. Null otherwise: the caller reads the stored lists. A bulk SET
// matching every relationship of a type thus reads flat arrays instead of
// a cursor seek a node; once the statement changes the adjacency, its
// later reads go to the stored lists and see those changes.
std::shared_ptr<const csr::CsrSnapshot> snapshot_in_write(const graph::WriteScope& scope);

// The write a read in `txn` belongs to: `given` (the one its pipeline was
// handed), else the statement's own, when `txn` is that write's
// transaction; null for a read transaction or any other. A read that asks
// snapshot_in_write for the adjacency passes it this write, so that the
// build side of a join, handed only the transaction, picks as its probe
// side does.
const graph::WriteScope* write_reading_in(const graph::StatementContext& statement,
                                          const graph::WriteScope* given, const lmdb::Txn* txn);

// The same from the rows of a snapshot.
void append_snapshot_hops(const csr::CsrSnapshot& snapshot, std::span<const uint64_t> sources,
                          std::optional<uint32_t> type, graph::Direction dir,
                          std::vector<HopEdge>& out);

// The entries of position `pos` in direction `dir` (offsets into the out_ or
// in_ arrays), narrowed to the entries of `type` when one is given: a row
// holds each type's entries together, found by binary search.
std::pair<uint64_t, uint64_t> row_range(const csr::CsrSnapshot& snapshot, uint32_t pos,
                                        graph::Direction dir, std::optional<uint32_t> type);
// The same over one direction's offsets and types, for a loop over many
// positions that takes the arrays once (the incoming ones are derived on
// first use, and asking for them costs a synchronised check each time).
std::pair<uint64_t, uint64_t> row_range(const std::vector<uint64_t>& offsets,
                                        const std::vector<uint32_t>& types, uint32_t pos,
                                        std::optional<uint32_t> type);

}  // namespace quilfen::traversal
