#include "csr/state.h"

#include "graph/graph.h"

namespace quilfen::csr {

void PendingChanges::record_node_change(uint64_t node_id) {
  std::lock_guard<std::mutex> l(mu_);
  c_.changed_nodes.push_back(node_id);
}

void PendingChanges::record_added_edge(uint64_t src, uint64_t dst) {
  std::lock_guard<std::mutex> l(mu_);
  c_.added_edges.emplace_back(src, dst);
}

void PendingChanges::record_removed_edge(uint64_t src, uint64_t dst) {
  std::lock_guard<std::mutex> l(mu_);
  c_.removed_edges.emplace_back(src, dst);
}

void PendingChanges::request_full_rebuild() {
  std::lock_guard<std::mutex> l(mu_);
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
  return !c_.full && c_.changed_nodes.empty() && c_.added_edges.empty() &&
         c_.removed_edges.empty();
}

SnapshotState::SnapshotState() : current(std::make_shared<const CsrSnapshot>()) {}

void record_node_change(SnapshotState& state, uint64_t node_id) {
  state.pending.record_node_change(node_id);
}

void record_changes(SnapshotState& state, const ChangeBatch& batch) {
  if (!batch.full_rebuild && batch.node_ids.empty() && batch.added.empty() &&
      batch.removed.empty())
    return;
  std::lock_guard<std::mutex> l(state.pending.mutex());
  auto& c = state.pending.contents_locked();
  if (batch.full_rebuild) c.full = true;
  c.changed_nodes.insert(c.changed_nodes.end(), batch.node_ids.begin(), batch.node_ids.end());
  c.added_edges.insert(c.added_edges.end(), batch.added.begin(), batch.added.end());
  c.removed_edges.insert(c.removed_edges.end(), batch.removed.begin(), batch.removed.end());
}

void clear_pending(SnapshotState& state) { state.pending.clear(); }

namespace {

// Starts the background rebuild. The snapshot builder is not part of this
// library yet, so the rebuild ends at once without publishing anything: the
// running flag is cleared and the pending count stays, so a later write
// tries again once a builder exists.
void start_rebuild(graph::Graph& graph) {
  SnapshotState& state = *graph.csr;
  state.rebuild_quota.store(0);
  state.rebuild_running.store(false);
}

}  // namespace

void note_writes(graph::Graph& graph, uint64_t n) {
  SnapshotState& state = *graph.csr;
  uint64_t total = state.pending_writes.fetch_add(n) + n;
  if (total < kRebuildThreshold) return;
  if (state.rebuild_running.exchange(true)) return;
  state.rebuild_quota.store(total);
  start_rebuild(graph);
}

}  // namespace quilfen::csr
