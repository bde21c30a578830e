#include "graph/write.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/try.h"
#include "columns/column_cache.h"
#include "graph/snapshots.h"

namespace quilfen::graph {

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
  batch.edges_rewritten = !c.updated_edge_ids.empty();
  batch.full_rebuild = c.full_invalidation();
  bool shown = false;
  if (committed) {
    shown = csr::record_commit(*g.csr, batch, c.txn_id);
  } else {
    csr::record_changes(*g.csr, batch);
  }

  // The write path's one call up into graph/snapshots.h: counting writes
  // may start the background rebuild. A bulk load rebuilds the snapshot
  // itself right after its commit (graph::refresh_snapshot); a background
  // rebuild started here would only build it a second time beside it. Nor
  // is one needed for a commit that changed properties or labels only: the
  // published snapshot shows it too, or none was built yet; the matrices
  // follow such commits from the change log when next used.
  if (c.change_count != 0 && !c.bulk && !shown) csr::note_writes(g, c.change_count);
}

namespace {

// release_freed_pages also needs the pages freed to be at least this share
// of the data file's pages (1/16).
constexpr uint64_t kReleaseMinShare = 16;

// Pages the newest commit freed: the size of the record the free-page
// database holds under its transaction id (0 when it holds none).
Result<uint64_t> pages_freed_by_last_commit(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  MDB_cursor* cur = nullptr;
  constexpr MDB_dbi kFreePages = 0;  // LMDB's own database of free pages
  if (int rc = mdb_cursor_open(txn.raw(), kFreePages, &cur); rc != 0)
    return storage_failure(lmdb::Error{rc});
  MDB_val key{}, value{};
  int rc = mdb_cursor_get(cur, &key, &value, MDB_LAST);
  uint64_t freed = 0;
  // Key: the freeing transaction's id; value: a count, then that many page
  // numbers (all of LMDB's word size).
  if (rc == 0 && key.mv_size == sizeof(size_t) && value.mv_size >= sizeof(size_t)) {
    size_t id = 0, count = 0;
    std::memcpy(&id, key.mv_data, sizeof id);
    std::memcpy(&count, value.mv_data, sizeof count);
    if (id == store.last_committed() && count <= value.mv_size / sizeof(size_t)) freed = count;
  }
  mdb_cursor_close(cur);
  if (rc != 0 && rc != MDB_NOTFOUND) return storage_failure(lmdb::Error{rc});
  return freed;
}

}  // namespace

Result<void> release_freed_pages(const StatementContext& ctx) {
  Graph& g = ctx.graph();
  if (!g.store || detail::running_write(ctx) != nullptr) return {};
  QF_ASSIGN_OR_RETURN(uint64_t freed, pages_freed_by_last_commit(*g.store));
  MDB_envinfo info{};
  if (mdb_env_info(g.store->env(), &info) != 0) return {};
  const uint64_t file_pages = static_cast<uint64_t>(info.me_last_pgno) + 1;
  if (freed < kReleaseMinPages || freed * kReleaseMinShare < file_pages) return {};
  return write(ctx, [&](WriteScope& scope) -> Result<void> {
    auto cur = lmdb::Cursor::open(scope.txn, scope.store().meta);
    if (!cur) return storage_failure(cur.error());
    MDB_val key{}, value{};
    int rc = mdb_cursor_get(cur->raw(), &key, &value, MDB_FIRST);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return storage_failure(lmdb::Error{rc});
    // Key and value are copied first: LMDB is not handed pointers into the
    // page it is about to copy.
    std::string k(static_cast<const char*>(key.mv_data), key.mv_size);
    std::string v(static_cast<const char*>(value.mv_data), value.mv_size);
    MDB_val key_again{k.size(), k.data()}, value_again{v.size(), v.data()};
    rc = mdb_cursor_put(cur->raw(), &key_again, &value_again, MDB_CURRENT);
    if (rc != 0) return storage_failure(lmdb::Error{rc});
    return {};
  });
}

namespace detail {

WriteScope* running_write(const StatementContext& ctx) {
  WriteScope* s = ctx.write_scope();
  if (s == nullptr || s->graph.store != ctx.graph().store) return nullptr;
  return s;
}

GraphError lock_failure(std::string text) { return GraphError::internal(std::move(text)); }

void explain_map_full(const Graph& g, GraphError& e) {
  if (!e.is_map_full() || !e.storage_error().message.empty() || !g.store) return;
  e.set_storage_note(map_full_note(g.store->map_size()));
}

void explain_map_full(const Graph& g, std::string& e) {
  if (!g.store) return;
  const std::string_view lmdb_text = mdb_strerror(MDB_MAP_FULL);
  const size_t at = e.find(lmdb_text);
  if (at == std::string::npos) return;
  const std::string note = map_full_note(g.store->map_size());
  const size_t end = at + lmdb_text.size();
  if (e.compare(end, note.size(), note) == 0) return;
  e.insert(end, note);
}

bool stop_before_commit(const StatementContext& ctx) {
  base::Interrupt* interrupt = ctx.interrupt();
  return interrupt != nullptr && interrupt->close_for_commit();
}

void commit_failed(const StatementContext& ctx) {
  if (base::Interrupt* interrupt = ctx.interrupt()) interrupt->reopen();
}

GraphError nested_failure() {
  return GraphError::internal("a nested write failed but the write around it went on");
}

GraphError write_without_scope() {
  return GraphError::internal(
      "a write began on a thread that is already writing this database, without the running "
      "write's statement context");
}

}  // namespace detail

}  // namespace quilfen::graph
