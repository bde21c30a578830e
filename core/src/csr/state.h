// SnapshotState: the published adjacency snapshot, its change log and the
// counters that decide when it is rebuilt. Which snapshot and which
// matrices a reader sees, the rebuilds (synchronous and in the background)
// and the catch-up of the matrices are functions of the whole handle, one
// floor up, in graph/snapshots.h; this module holds the state they share.
//
// Writers report every committed write here while they still hold the
// graph's write lock, in this order:
//   1. state.data_version += items written (1 for one node or edge);
//   2. the change is logged (record_node_change, record_changes,
//      PendingChanges::record_added_edge / record_removed_edge /
//      request_full_rebuild);
//   3. note_writes(graph, items written), when not zero
//      (graph/snapshots.h).
// Versions are LMDB transaction ids (the snapshot's own `version`, see
// csr/snapshot.h): a snapshot is current for a reader when it was built from
// exactly the committed state the reader's transaction sees, whichever
// process committed it. data_version only counts this process's changes.
//
// Publication swaps `current` atomically; a reader holding the old snapshot
// keeps it, unchanged, until it lets go.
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

#include "csr/snapshot.h"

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
    // Relationships were rewritten in place (their properties, so perhaps
    // their weights, changed): the adjacency stands, the weight tier not.
    bool edges_rewritten = false;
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
  bool edges_rewritten = false;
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
  // Timed, so that a statement waiting for another's build can stop
  // waiting when it is interrupted (graph/snapshots.h).
  std::timed_mutex rebuild_lock;

  // Observation points for tests: background threads started, and
  // snapshots published by any rebuild.
  std::atomic<uint64_t> rebuild_threads_started{0};
  std::atomic<uint64_t> snapshots_published{0};
  // Background threads of this state not yet ended.
  std::atomic<int> rebuild_threads_alive{0};

  // The background thread, joined by the next start or by stop_rebuild
  // (below);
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
// Empties the change log.
void clear_pending(SnapshotState& state);
// A commit of this process with LMDB id `txn_id` was logged (called under
// the write lock after its changes were recorded). A commit in between that
// was never logged sets the log's full flag.
void note_commit(SnapshotState& state, uint64_t txn_id);
// record_changes and note_commit of one commit at once, under the log's
// mutex, so that whoever takes the log also knows exactly up to which
// commit it accounts (logged_version read under the same mutex).
// Whether the commit needs no rebuild: it left the adjacency as it was,
// and the published snapshot shows it too or none was built yet.
bool record_commit(SnapshotState& state, const ChangeBatch& batch, uint64_t txn_id);
// Whether the change log accounts for every commit up to `version`.
bool log_covers(const SnapshotState& state, uint64_t version);

// Replaces the published snapshot; readers holding the old one keep it.
void publish(SnapshotState& state, std::shared_ptr<const CsrSnapshot> snapshot);

// The background rebuild's thread (started by graph/snapshots.cc):
// Joins the thread of an earlier rebuild, if any; the caller holds
// worker_lock. That thread has cleared rebuild_running, so it is past its
// last iteration and ends without taking another lock.
void join_worker_locked(SnapshotState& state);
// Stops the background rebuild of a closing database and waits for it.
void stop_rebuild(SnapshotState& state);
// Blocks until no background thread of this state is left (tests,
// benchmarks, shutdown); the thread has then released the store.
void wait_for_rebuild(SnapshotState& state);

// Raises an atomic version to v; it never goes down.
inline void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace quilfen::csr
