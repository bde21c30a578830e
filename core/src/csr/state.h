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
// After 1000 reported writes a background thread rebuilds and publishes a
// new snapshot. Readers load `current` without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "csr/snapshot.h"

namespace quilfen::graph {
struct Graph;
}

namespace quilfen::csr {

using EdgePair = std::pair<uint64_t, uint64_t>;  // (source id, target id)

// Number of reported writes that starts a background rebuild.
inline constexpr uint64_t kRebuildThreshold = 1000;

// The change log: what changed since the last full rebuild, item by item,
// so the matrices can be brought up to date incrementally.
class PendingChanges {
 public:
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
  SnapshotState(const SnapshotState&) = delete;
  SnapshotState& operator=(const SnapshotState&) = delete;

  std::atomic<std::shared_ptr<const CsrSnapshot>> current;
  std::atomic<uint64_t> pending_writes{0};
  std::atomic<uint64_t> rebuild_quota{0};
  PendingChanges pending;
  std::atomic<uint64_t> data_version{1};
  std::atomic<uint64_t> built_version{0};
  std::atomic<uint64_t> matrices_version{0};
  // Set when a background rebuild failed.
  std::atomic<bool> rebuild_error{false};
  std::atomic<bool> rebuild_running{false};
  std::mutex rebuild_lock;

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

}  // namespace quilfen::csr
