// Which adjacency snapshot and which matrices a reader sees, and the
// rebuilds that make them: the functions of the whole handle over the
// snapshot state (csr/state.h) and the matrices slot (matrices/matrices.h),
// and the refresh after bulk loads (graph::refresh_snapshot). They keep the
// names of their modules (csr::, matrices::); this file is the floor above
// both, so neither of the two includes the other's callers. The one call
// into it from below is the write path's note_writes (graph/write.cc).
//
// After 1000 reported writes (note_writes) a background thread rebuilds and
// publishes a new snapshot (at most one such thread at a time; it keeps
// going while another 1000 writes arrived during its last build). Readers
// load `current` without locking and never wait; a reader that needs the
// state its transaction sees calls snapshot_for_read, which builds
// synchronously (inside that transaction) when the published snapshot
// shows another one. A snapshot built for a reader older than the
// published one is kept aside for the other reads of that state instead of
// being published.
//
// When matrices exist, every full rebuild (background or synchronous)
// rebuilds them from the same snapshot, keeping their tiers, and puts both
// in place together under the matrices write lock.
//
// The background thread is joinable: csr::stop_rebuild (csr/state.h,
// closing the database) makes it stop after its current iteration and
// waits for it, so a database reopened in the same process never meets a
// thread still inside the old environment.
//
// A background rebuild that fails publishes nothing: it sets the change
// log's full flag, leaves pending_writes as it was (so the next reported
// write starts a new attempt) and ends. Nothing thrown inside the thread
// leaves it.
//
// Interrupts. A build or a catch-up done for a statement looks at the
// statement's interrupt (the `interrupt` arguments below, may be null)
// every few thousand records: asked to stop, it fails with
// GraphError::interrupted() and publishes nothing, so the published
// snapshot and matrices stay as they were and the next reader builds
// again. A statement waiting for rebuild_lock while another build holds it
// (the background rebuild, another reader's) stops waiting when it is
// interrupted; that build goes on for the others. The background rebuild
// and the refreshes after bulk loads, whose statement has committed, hear
// no interrupt.
//
// Lock order: rebuild_lock, then the matrices lock, then the log's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "csr/build.h"
#include "csr/snapshot.h"
#include "csr/state.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "lmdb/txn.h"
#include "matrices/matrices.h"

namespace quilfen::csr {

// Counts n committed writes; at 1000 pending writes starts the background
// rebuild unless one is running.
void note_writes(graph::Graph& graph, uint64_t n);

// Makes the published snapshot reflect at least the state read on entry,
// building it on the calling thread when it does not. On failure the published snapshot stays as it
// was and the build's error is returned. The change log is not touched.
// Begins a read transaction of its own: not for a thread holding one.
graph::Result<void> refresh_if_stale(graph::Graph& graph);

// refresh_if_stale, then the published snapshot: the way to a snapshot
// holding every write committed before the call for a caller outside any
// read transaction (it begins its own).
graph::Result<std::shared_ptr<const CsrSnapshot>> current_snapshot(
    graph::Graph& graph, base::Interrupt* interrupt = nullptr);

// The snapshot of exactly the state `txn` sees: the published one when it
// matches, else one built in txn -- once: it is published when it is the
// newest, else kept aside for the next reader of the same state, and the
// transaction keeps it (ReadTxn::attach) for its later calls. A build runs
// on up to `threads` threads (the caller's thread budget).
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(
    graph::Graph& graph, const lmdb::ReadTxn& txn, uint32_t threads,
    base::Interrupt* interrupt = nullptr);
// The snapshot of the statement's state: snapshot_for_read in its read
// transaction with its thread budget and interrupt.
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(
    const graph::StatementContext& ctx);
// The same in the read transaction `txn` the statement `ctx` reads in (its
// own, or one begun for a call of it).
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(
    const graph::StatementContext& ctx, const lmdb::ReadTxn& txn);

// For the statement `ctx` reading in `txn` (its transaction, or the write
// it runs inside): snapshot_for_read in txn when it is a read transaction;
// current_snapshot when there is none or it is a writer's (no snapshot
// shows uncommitted writes; a writer reads those from storage).
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for(const graph::StatementContext& ctx,
                                                               const lmdb::Txn* txn);

// Takes rebuild_lock; with an interrupt, gives up waiting once it asks.
graph::Result<std::unique_lock<std::timed_mutex>> lock_rebuild(
    SnapshotState& state, base::Interrupt* interrupt = nullptr);

// Whether the published snapshot, or the one `txn` keeps, shows the state
// txn sees.
bool snapshot_matches_read(const graph::Graph& graph, const lmdb::ReadTxn& txn);

// Rebuilds the snapshot and the matrices in full; the caller holds
// rebuild_lock. Empties the change log, publishes, and resets the
// pending-write counters. The matrices get the wanted tiers plus those
// they had (tiers are never dropped); they exist after every successful
// call. On failure the log's full flag is set and the error returned. The
// build reads in `txn` (the caller's read transaction) or, when null, in a
// read transaction of its own, on up to `threads` threads (0: the graph's
// thread budget, for a caller outside any statement).
graph::Result<void> rebuild_all(graph::Graph& graph, bool pagerank_tier, bool weight_tier,
                                const lmdb::ReadTxn* txn = nullptr, uint32_t threads = 0,
                                base::Interrupt* interrupt = nullptr);

// The full refresh after bulk loads; the caller holds rebuild_lock. As
// rebuild_all when matrices exist; otherwise the snapshot alone is rebuilt
// (with the same effect on the log and the counters), and the matrices are
// built when an analytics call first needs them.
graph::Result<void> rebuild_snapshot(graph::Graph& graph);

// After bulk loads: brings the published snapshot from version (LMDB id)
// `before` to `after` by adding the entities of the two id spans (the only
// writes between the two versions) instead of rebuilding it; the caller
// holds rebuild_lock. False, with nothing changed, when that is not sound
// or not wanted: the published snapshot is not the one of `before`, the
// newest commit is no longer `after`, or matrices exist (they are rebuilt
// with the snapshot by rebuild_all). On success, as rebuild_all for the
// log and the counters; no matrices are built.
graph::Result<bool> extend_published(graph::Graph& graph, uint64_t before, uint64_t after,
                                     IdSpan nodes, IdSpan edges);

// Makes matrices with the wanted tiers exist and reflect at least the data
// version read on entry: returns at once when they do and the change log
// is empty, else rebuilds in full under rebuild_lock.
graph::Result<void> ensure_matrices(graph::Graph& graph, bool pagerank_tier, bool weight_tier);

}  // namespace quilfen::csr

namespace quilfen::matrices {

// Brings the matrices in place to the state `txn` sees, which should be
// the newest committed one (an older state is left to build_for_read): the
// change log is applied incrementally when it accounts for exactly the
// commits up to that state (no other process's in between) and nothing
// needs the pairing, the version is moved on when no commit since changed
// the adjacency, and otherwise everything is rebuilt in full inside `txn`
// (csr::rebuild_all). Relationships rewritten in place (a property set)
// drop the weight tier, which a computation that needs it then rebuilds.
// `txn` is the statement's read transaction; builds use its thread budget.
// Takes the rebuild lock.
graph::Result<void> catch_up(const graph::StatementContext& ctx, Needs needs);

// Matrices (and their snapshot) of exactly the state `txn` sees, built for
// that reader alone and put in place nowhere; the caller keeps them for
// the rest of its statement. `txn` is the statement's read transaction;
// the builds use its thread budget.
graph::Result<std::shared_ptr<const GraphMatrices>> build_for_read(
    const graph::StatementContext& ctx, Needs needs);

// catch_up without tiers in a read transaction of its own (tests).
graph::Result<void> apply_pending(graph::Graph& g);

}  // namespace quilfen::matrices

namespace quilfen::graph {

// Rebuilding the adjacency snapshot after a bulk load (COPY FROM, IMPORT
// DATABASE), under the snapshot state's rebuild lock; afterwards the change
// log is empty and the pending-write count reset. Callers report a failure
// as "failed to rebuild CSR after import: " + the error's text.
//
// A load reports what it created as a LoadedRange. When the published
// snapshot is the one of the data version before the loads and nothing else
// was written since, the refresh adds the loaded nodes and relationships to
// it (csr::extend_published), a pass over the snapshot and the new records
// instead of a pass over every stored adjacency list. Otherwise, and
// whenever matrices exist, it rebuilds in full (csr::rebuild_snapshot).
// A refresh builds no matrices where none existed: analytics build them
// when they first need them.

// What one bulk load, or several in a row, wrote: the versions (LMDB
// transaction ids) around it and the node and relationship ids it created
// (empty spans when none).
struct LoadedRange {
  bool valid = false;
  uint64_t version_before = 0;
  uint64_t version_after = 0;
  csr::IdSpan nodes;
  csr::IdSpan edges;

  // Appends the load that followed this one; the result is invalid when
  // another write came between them.
  void then(const LoadedRange& next);
  // Adds the entities another load of the same write created; the versions
  // stay, since both loads lie between the same two commits.
  void include(const LoadedRange& part);
};

// Before a sequence of loads: a stale snapshot of a store that holds no
// relationships is brought up to date (it has nodes at most, so that is
// cheap), so that the refresh after the loads can extend it instead of
// rebuilding in full. A new handle's snapshot starts stale.
Result<void> prepare_for_loads(Graph& graph);

// `loaded` may be null: the snapshot is rebuilt in full.
Result<void> refresh_snapshot(Graph& graph, const LoadedRange* loaded = nullptr);

}  // namespace quilfen::graph
