#include "graph/write.h"

#include "columns/column_cache.h"

namespace quilfen::graph {

namespace {
thread_local WriteScope* active = nullptr;
}  // namespace

void publish_changes(Graph& g, const ChangeRecord& c) {
  if (c.change_count != 0) g.csr->data_version.fetch_add(c.change_count, std::memory_order_acq_rel);
  // LMDB gives a commit that wrote nothing no new id: then there is nothing
  // to account for.
  const bool committed = c.txn_id != 0 && g.store && g.store->last_committed() >= c.txn_id;

  const bool drop_edges = c.full_invalidation() || !c.removed_edge_pairs.empty();
  if (committed) {
    g.node_columns->note_commit(c.txn_id, c.created_node_ids, c.updated_node_ids,
                                c.full_invalidation());
    g.edge_columns->note_commit(c.txn_id, c.created_edge_ids, c.updated_edge_ids, drop_edges);
  } else if (c.txn_id == 0) {
    // A change handed over without its commit's id (tests of the caches).
    if (c.full_invalidation()) {
      g.node_columns->invalidate();
    } else {
      g.node_columns->note_dirty_many(c.created_node_ids);
      g.node_columns->note_dirty_many(c.updated_node_ids);
    }
    if (drop_edges) {
      g.edge_columns->invalidate();
    } else {
      g.edge_columns->note_dirty_many(c.created_edge_ids);
      g.edge_columns->note_dirty_many(c.updated_edge_ids);
    }
  }

  csr::ChangeBatch batch;
  batch.node_ids = c.created_node_ids;
  batch.added = c.created_edge_pairs;
  batch.removed = c.removed_edge_pairs;
  batch.full_rebuild = c.full_invalidation();
  csr::record_changes(*g.csr, batch);
  if (committed) csr::note_commit(*g.csr, c.txn_id);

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
