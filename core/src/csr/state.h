// SnapshotState: the published adjacency snapshot, its change log and the
// counters that decide when it is rebuilt.
//
// Writers report every committed write here while they still hold the
// graph's write lock, in this order:
//   1. state.data_version += items written (1 for one node or edge);
//   2. the change is logged (record_node_change, record_changes,
//      PendingChanges::record_added_edge / record_removed_edge /
//      request_full_rebuild);
//   3. note_writes(graph, items written), when not zero.
// Versions are LMDB transaction ids (the snapshot's own `version`, see
// csr/snapshot.h): a snapshot is current for a reader when it was built from
// exactly the committed state the reader's transaction sees, whichever
// process committed it. data_version only counts this process's changes.
//
// After 1000 reported writes a background thread rebuilds and publishes a
// new snapshot (at most one such thread at a time; it keeps going while
// another 1000 writes arrived during its last build). Readers load
// `current` without locking and never wait; a reader that needs the state
// its transaction sees calls snapshot_for_read, which builds synchronously
// (inside that transaction) when the published snapshot shows another one.
// A snapshot built for a reader older than the published one is kept aside
// for the other reads of that state instead of being published.
//
// Publication swaps `current` atomically; a reader holding the old snapshot
// keeps it, unchanged, until it lets go.
//
// When matrices exist, every full rebuild (background or synchronous)
// rebuilds them from the same snapshot, keeping their tiers, and puts both
// in place together under the matrices write lock.
//
// The background thread is joinable: stop_rebuild (closing the database)
// makes it stop after its current iteration and waits for it, so a
// database reopened in the same process never meets a thread still inside
// the old environment.
//
// A background rebuild that fails publishes nothing: it sets the change
// log's full flag, leaves pending_writes as it was (so the next reported
// write starts a new attempt) and ends. Nothing thrown inside the thread
// leaves it.
//
// The change log is bounded: past kChangeLogCap listed items it drops its
// lists and sets `full` (the matrices are then rebuilt in full), and every
// full snapshot rebuild empties it, so a process that writes without ever
// reading stays flat in memory.
//
// Lock order: rebuild_lock, then the matrices lock, then the log's mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "csr/build.h"
#include "csr/snapshot.h"
#include "graph/error.h"

namespace quilfen::graph {
struct Graph;
}

namespace quilfen::csr {

using EdgePair = std::pair<uint64_t, uint64_t>;  // (source id, target id)

// Number of reported writes that starts a background rebuild.
inline constexpr uint64_t kRebuildThreshold = 1000;
// Items (changed nodes plus added and removed pairs) the change log lists
// before it falls back to its full flag.
inline constexpr size_t kChangeLogCap = size_t{1} << 20;

// The change log: what changed since the last full rebuild, item by item,
// so the matrices can be brought up to date incrementally.
class PendingChanges {
 public:
  // Appends are dropped while `full` is set: a full rebuild needs no list.
  void record_node_change(uint64_t node_id);
  void record_added_edge(uint64_t src, uint64_t dst);
  void record_removed_edge(uint64_t src, uint64_t dst);
  // The log is incomplete: the matrices must be rebuilt in full.
  void request_full_rebuild();
  // Empties the three lists and clears the full flag.
  void clear();

  struct Contents {
    std::vector<uint64_t> changed_nodes;
    std::vector<EdgePair> added_edges;
    std::vector<EdgePair> removed_edges;
    bool full = false;
  };
  // A copy of the log (for tests and the incremental matrix update).
  Contents copy() const;
  bool empty() const;

  // The log's mutex and contents, for the rebuild and matrix update code.
  std::mutex& mutex() { return mu_; }
  Contents& contents_locked() { return c_; }
  // Under mutex(): falls back to the full flag once the lists exceed the cap.
  void enforce_cap_locked();

 private:
  mutable std::mutex mu_;
  Contents c_;
};

// The record of one committed write batch, handed to record_changes.
struct ChangeBatch {
  std::vector<uint64_t> node_ids;
  std::vector<EdgePair> added;
  std::vector<EdgePair> removed;
  bool full_rebuild = false;
};

struct SnapshotState {
  SnapshotState();
  ~SnapshotState();
  SnapshotState(const SnapshotState&) = delete;
  SnapshotState& operator=(const SnapshotState&) = delete;

  std::atomic<std::shared_ptr<const CsrSnapshot>> current;
  std::atomic<uint64_t> pending_writes{0};
  std::atomic<uint64_t> rebuild_quota{0};
  PendingChanges pending;
  std::atomic<uint64_t> data_version{1};
  // The version of the published snapshot and of the matrices in place.
  std::atomic<uint64_t> built_version{0};
  std::atomic<uint64_t> matrices_version{0};
  // The newest transaction id up to which the change log (after the last
  // full build) accounts for every commit; a commit of another process
  // leaves it behind, and the matrices are then rebuilt in full.
  std::atomic<uint64_t> logged_version{0};
  // A snapshot built for a reader whose state is older than the published
  // one; guarded by rebuild_lock.
  std::shared_ptr<const CsrSnapshot> aside;
  // Set when a background rebuild failed.
  std::atomic<bool> rebuild_error{false};
  std::atomic<bool> rebuild_running{false};
  std::mutex rebuild_lock;

  // Observation points for tests: background threads started, and
  // snapshots published by any rebuild.
  std::atomic<uint64_t> rebuild_threads_started{0};
  std::atomic<uint64_t> snapshots_published{0};
  // Background threads of this state not yet ended.
  std::atomic<int> rebuild_threads_alive{0};

  // The background thread, joined by the next start or by stop_rebuild;
  // guarded by worker_lock. closing stops new iterations and threads.
  std::mutex worker_lock;
  std::optional<pthread_t> worker;
  std::atomic<bool> closing{false};

  // The published snapshot (the caller's own reference).
  std::shared_ptr<const CsrSnapshot> load() const { return current.load(); }
};

// Appends one changed node id to the change log.
void record_node_change(SnapshotState& state, uint64_t node_id);
// Appends a batch to the change log; nothing happens for an empty batch
// whose full flag is clear.
void record_changes(SnapshotState& state, const ChangeBatch& batch);
// Counts n committed writes; at 1000 pending writes starts the background
// rebuild unless one is running.
void note_writes(graph::Graph& graph, uint64_t n);
// Empties the change log.
void clear_pending(SnapshotState& state);
// A commit of this process with LMDB id `txn_id` was logged (called under
// the write lock after its changes were recorded). A commit in between that
// was never logged sets the log's full flag.
void note_commit(SnapshotState& state, uint64_t txn_id);
// record_changes and note_commit of one commit at once, under the log's
// mutex, so that whoever takes the log also knows exactly up to which
// commit it accounts (logged_version read under the same mutex).
void record_commit(SnapshotState& state, const ChangeBatch& batch, uint64_t txn_id);
// Whether the change log accounts for every commit up to `version`.
bool log_covers(const SnapshotState& state, uint64_t version);

// Replaces the published snapshot; readers holding the old one keep it.
void publish(SnapshotState& state, std::shared_ptr<const CsrSnapshot> snapshot);

// Makes the published snapshot reflect at least the state read on entry,
// building it on the calling thread when it does not. On failure the published snapshot stays as it
// was and the build's error is returned. The change log is not touched.
// Begins a read transaction of its own: not for a thread holding one.
graph::Result<void> refresh_if_stale(graph::Graph& graph);

// refresh_if_stale, then the published snapshot: the way to a snapshot
// holding every write committed before the call for a caller outside any
// read transaction (it begins its own).
graph::Result<std::shared_ptr<const CsrSnapshot>> current_snapshot(graph::Graph& graph);

// The snapshot of exactly the state `txn` sees: the published one when it
// matches, else one built in txn -- once: it is published when it is the
// newest, else kept aside for the next reader of the same state, and the
// transaction keeps it (ReadTxn::attach) for its later calls.
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(graph::Graph& graph,
                                                                    const lmdb::ReadTxn& txn);

// For a caller holding `txn`: snapshot_for_read in it when it is a read
// transaction; current_snapshot when there is none or it is a writer's (no
// snapshot shows uncommitted writes; a writer reads those from storage).
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for(graph::Graph& graph,
                                                               const lmdb::Txn* txn);

// Whether the published snapshot, or the one `txn` keeps, shows the state
// txn sees.
bool snapshot_matches_read(const graph::Graph& graph, const lmdb::ReadTxn& txn);

// Rebuilds the snapshot and the matrices in full; the caller holds
// rebuild_lock. Empties the change log, publishes, and resets the
// pending-write counters. The matrices get the wanted tiers plus those
// they had (tiers are never dropped); they exist after every successful
// call. On failure the log's full flag is set and the error returned. The
// build reads in `txn` (the caller's read transaction) or, when null, in a
// read transaction of its own.
graph::Result<void> rebuild_all(graph::Graph& graph, bool pagerank_tier, bool weight_tier,
                                const lmdb::ReadTxn* txn = nullptr);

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

// Stops the background rebuild of a closing database and waits for it.
void stop_rebuild(SnapshotState& state);

// Blocks until no background thread of this state is left (tests,
// benchmarks, shutdown); the thread has then released the store.
void wait_for_rebuild(SnapshotState& state);

}  // namespace quilfen::csr
