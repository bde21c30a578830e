#include "csr/state.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quilfen::csr {

void PendingChanges::enforce_cap_locked() {
  if (c_.changed_nodes.size() + c_.added_edges.size() + c_.removed_edges.size() <= kChangeLogCap)
    return;
  // Releases the memory too: clear() alone would keep the capacity.
  c_ = Contents{};
  c_.full = true;
}

void PendingChanges::record_node_change(uint64_t node_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (c_.full) return;
  c_.changed_nodes.push_back(node_id);
  enforce_cap_locked();
}

void PendingChanges::record_added_edge(uint64_t src, uint64_t dst) {
  std::lock_guard<std::mutex> l(mu_);
  if (c_.full) return;
  c_.added_edges.emplace_back(src, dst);
  enforce_cap_locked();
}

void PendingChanges::record_removed_edge(uint64_t src, uint64_t dst) {
  std::lock_guard<std::mutex> l(mu_);
  if (c_.full) return;
  c_.removed_edges.emplace_back(src, dst);
  enforce_cap_locked();
}

void PendingChanges::request_full_rebuild() {
  std::lock_guard<std::mutex> l(mu_);
  c_ = Contents{};
  c_.full = true;
}

void PendingChanges::clear() {
  std::lock_guard<std::mutex> l(mu_);
  c_ = Contents{};
}

PendingChanges::Contents PendingChanges::copy() const {
  std::lock_guard<std::mutex> l(mu_);
  return c_;
}

bool PendingChanges::empty() const {
  std::lock_guard<std::mutex> l(mu_);
  return !c_.full && !c_.edges_rewritten && c_.changed_nodes.empty() && c_.added_edges.empty() &&
         c_.removed_edges.empty();
}

SnapshotState::SnapshotState() : current(std::make_shared<const CsrSnapshot>()) {}

void record_node_change(SnapshotState& state, uint64_t node_id) {
  state.pending.record_node_change(node_id);
}

namespace {

void append_locked(SnapshotState& state, const ChangeBatch& batch) {
  auto& c = state.pending.contents_locked();
  if (batch.full_rebuild) {
    c = PendingChanges::Contents{};
    c.full = true;
  }
  if (c.full) return;
  c.changed_nodes.insert(c.changed_nodes.end(), batch.node_ids.begin(), batch.node_ids.end());
  c.added_edges.insert(c.added_edges.end(), batch.added.begin(), batch.added.end());
  c.removed_edges.insert(c.removed_edges.end(), batch.removed.begin(), batch.removed.end());
  c.edges_rewritten |= batch.edges_rewritten;
  state.pending.enforce_cap_locked();
}

bool empty_batch(const ChangeBatch& batch) {
  return !batch.full_rebuild && !batch.edges_rewritten && batch.node_ids.empty() &&
         batch.added.empty() && batch.removed.empty();
}

// Under the log's mutex.
void note_commit_locked(SnapshotState& state, uint64_t txn_id) {
  const uint64_t prev = state.logged_version.load();
  // A commit nobody logged lies between: the lists miss its changes.
  if (prev != 0 && txn_id > prev + 1) {
    state.pending.contents_locked() = PendingChanges::Contents{};
    state.pending.contents_locked().full = true;
  }
  raise_to(state.logged_version, txn_id);
}

}  // namespace

void record_changes(SnapshotState& state, const ChangeBatch& batch) {
  if (empty_batch(batch)) return;
  std::lock_guard<std::mutex> l(state.pending.mutex());
  append_locked(state, batch);
}

void clear_pending(SnapshotState& state) { state.pending.clear(); }

void note_commit(SnapshotState& state, uint64_t txn_id) {
  std::lock_guard<std::mutex> l(state.pending.mutex());
  note_commit_locked(state, txn_id);
}

namespace {

// Whether a commit left every relationship's endpoints, and the set of
// nodes, as they were (properties, labels and indexes are no part of a
// snapshot).
bool adjacency_unchanged(const ChangeBatch& batch) {
  return !batch.full_rebuild && batch.node_ids.empty() && batch.added.empty() &&
         batch.removed.empty();
}

// Under the log's mutex, so commits extend in their order: the published
// snapshot shows txn_id too when it shows the state just before it.
bool extend_published(SnapshotState& state, uint64_t txn_id) {
  const std::shared_ptr<const CsrSnapshot> published = state.load();
  if (published->version == 0) return false;
  uint64_t through = published->shows_through.load(std::memory_order_acquire);
  // A commit between (another process's, or one of ours that changed the
  // adjacency) ends the run: the snapshot no longer shows what follows.
  if (std::max(through, published->version) + 1 != txn_id) return false;
  return published->shows_through.compare_exchange_strong(through, txn_id,
                                                          std::memory_order_acq_rel);
}

}  // namespace

bool record_commit(SnapshotState& state, const ChangeBatch& batch, uint64_t txn_id) {
  std::lock_guard<std::mutex> l(state.pending.mutex());
  if (!empty_batch(batch)) append_locked(state, batch);
  note_commit_locked(state, txn_id);
  if (!adjacency_unchanged(batch)) return false;
  // Before the first build nothing is kept current: the first reader that
  // needs a snapshot builds it, so a commit that left the adjacency as it
  // was gives no reason to build one in the background.
  return state.load()->version == 0 || extend_published(state, txn_id);
}

bool log_covers(const SnapshotState& state, uint64_t version) {
  return state.logged_version.load() >= version;
}

void publish(SnapshotState& state, std::shared_ptr<const CsrSnapshot> snapshot) {
  // The exchange hands back the old pointer once every concurrent load has
  // taken its own reference; dropping ours may free it, outside any lock
  // that readers would need.
  std::shared_ptr<const CsrSnapshot> old = state.current.exchange(std::move(snapshot));
  state.snapshots_published.fetch_add(1);
  old.reset();
}

void join_worker_locked(SnapshotState& state) {
  if (!state.worker) return;
  pthread_join(*state.worker, nullptr);
  state.worker.reset();
}

void stop_rebuild(SnapshotState& state) {
  state.closing.store(true);
  std::lock_guard<std::mutex> workers(state.worker_lock);
  join_worker_locked(state);
}

void wait_for_rebuild(SnapshotState& state) {
  while (state.rebuild_threads_alive.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SnapshotState::~SnapshotState() {
  std::lock_guard<std::mutex> workers(worker_lock);
  if (!worker) return;
  // The last reference can be dropped by the worker itself as it ends.
  if (pthread_equal(*worker, pthread_self())) {
    pthread_detach(*worker);
  } else {
    pthread_join(*worker, nullptr);
  }
}

}  // namespace quilfen::csr
