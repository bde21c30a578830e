#include "graph/write.h"

#include "columns/column_cache.h"

namespace quilfen::graph {

namespace {
thread_local WriteScope* active = nullptr;
}  // namespace

void publish_changes(Graph& g, const ChangeRecord& c) {
  if (c.change_count != 0) g.csr->data_version.fetch_add(c.change_count, std::memory_order_acq_rel);

  if (c.full_invalidation()) {
    g.node_columns->invalidate();
  } else {
    g.node_columns->note_dirty_many(c.created_node_ids);
    g.node_columns->note_dirty_many(c.updated_node_ids);
  }
  if (c.full_invalidation() || !c.removed_edge_pairs.empty()) {
    g.edge_columns->invalidate();
  } else {
    g.edge_columns->note_dirty_many(c.created_edge_ids);
    g.edge_columns->note_dirty_many(c.updated_edge_ids);
  }

  csr::ChangeBatch batch;
  batch.node_ids = c.created_node_ids;
  batch.added = c.created_edge_pairs;
  batch.removed = c.removed_edge_pairs;
  batch.full_rebuild = c.full_invalidation();
  csr::record_changes(*g.csr, batch);

  // A bulk load rebuilds the snapshot itself right after its commit
  // (graph::refresh_snapshot); a background rebuild started here would only
  // build it a second time beside it.
  if (c.change_count != 0 && !c.bulk) csr::note_writes(g, c.change_count);
}

namespace detail {

WriteScope* active_scope(const Graph& g) {
  for (WriteScope* s = active; s != nullptr; s = s->enclosing) {
    if (s->graph.store == g.store) return s;
  }
  return nullptr;
}

ActiveScope::ActiveScope(WriteScope& scope) : scope_(scope) {
  scope.enclosing = active;
  active = &scope;
}

ActiveScope::~ActiveScope() { active = scope_.enclosing; }

GraphError lock_failure(std::string text) { return GraphError::internal(std::move(text)); }

GraphError nested_failure() {
  return GraphError::internal("a nested write failed but the write around it went on");
}

}  // namespace detail

}  // namespace quilfen::graph
