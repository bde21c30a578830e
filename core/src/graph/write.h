// The one write path of a database.
//
// Every change to a database -- a direct method, a writing statement, an
// import -- goes through graph::write(), the only code that commits a write
// transaction and publishes its change. It is given the statement context
// of the caller (graph/statement.h): the graph, the interrupt, and the write
// the statement is already running, if any (see Nesting below).
//   1. take the graph's write lock (a statement whose context is asked to
//      stop while it waits gives up with GraphError::interrupted());
//   2. begin one LMDB write transaction (no parent, no flags); a statement
//      asked to stop while the begin waits for another process's write
//      gives up with GraphError::interrupted() (lmdb/txn.h);
//   3. run the caller's unit of work with a WriteScope: the transaction, the
//      graph, and the change record the work fills as it writes; while it
//      runs the scope is the context's write (StatementContext::write_scope);
//   4. if the work failed, or the context's statement was asked to stop
//      (asked once more right before the commit, polling the caller at
//      once), abort: nothing stays in storage, nothing is published, the
//      work's error (or GraphError::interrupted()) is returned;
//   5. commit; a failed commit publishes nothing. From the moment the
//      commit begins a stop is no longer heard (base::Interrupt::
//      close_for_commit): the write completes and returns its value;
//   6. still under the lock, publish_changes(): the data version advances
//      by the change count, the property-column caches get their notices,
//      the snapshot change log its batch, and csr::note_writes the count;
//      the caches and the log also learn the commit's LMDB transaction id,
//      so that a commit they were not told of (another process's) shows as
//      a gap and makes them rebuild instead of trusting their notices;
//   7. release the lock and return the work's value.
// Callers never commit, abort or publish by hand.
//
// The change record. The work reports each change it makes through the
// scope's helpers, so publication never re-reads storage:
//   node_created(id)            one node created
//   node_updated(id)            one node's stored record rewritten
//   edge_created(id, src, dst)  one edge created
//   edge_updated(id)            one edge's stored record rewritten
//   edge_removed(src, dst)      one edge deleted
//   node_deleted()              one node deleted (with its edges): both
//                               column caches are invalidated and the
//                               snapshot is rebuilt in full
//   other_change()              a change no cache tracks (labels added or
//                               removed, a delete that found nothing)
//   bulk_created(n)             n entities created by a bulk load: counted,
//                               not listed; both column caches are
//                               invalidated and the change log asks for a
//                               full rebuild, as for node_deleted(); no
//                               background rebuild is started, because the
//                               loader refreshes the snapshot itself
// Each adds 1 to change_count; the lists keep duplicates when an entity
// changes twice. A work that changed nothing (count 0, e.g. an empty batch)
// commits but moves neither the data version nor the pending-write count.
//
// Nesting. A write given a context whose statement is already running a
// write on the same database (the statements IMPORT DATABASE replays inside
// its one write, whose contexts are made from the import's) does not begin
// a second transaction (LMDB has one writer per environment) but runs the
// inner work in the outer scope, with the outer transaction and change
// record; the outermost write commits and publishes everything once. A
// failed inner write makes the whole outer write fail: if the outer work
// returns success anyway, the transaction is aborted and an internal fault
// is returned, so a statement is never half applied. Code that already has
// the scope writes through it (the in-scope forms, e.g. index::
// create_node_index or fts::create_text_index_in) rather than calling
// write() again.
//
// A write begun by a thread that already holds the database's write lock,
// with a context that does not carry that write (a caller inside a write
// that did not pass its statement's context on), fails at once with an
// internal fault (detail::write_without_scope) instead of waiting for LMDB's
// writer lock, which its own thread holds.
//
// Errors. The work returns std::expected<T, E>. The path's own failures (the
// lock, beginning, committing) are GraphErrors; they reach the caller as an
// E made by `from_graph_error` (by default E's constructor from GraphError,
// which for E = GraphError is the copy). A lock-count overflow is an
// internal fault (GraphError::Kind::Internal).
//
// Per-transaction state. Counters, interned names and property-index
// declarations written inside the transaction live in the store's
// per-transaction memory (GraphStore's write cache) until just before the
// commit: read them through the GraphStore calls, never with a cursor over
// "meta", which still shows the values from before the transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "csr/state.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/write_lock.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

// What one write changed: exactly the ids and endpoint pairs publication
// needs.
struct ChangeRecord {
  std::vector<uint64_t> created_node_ids;
  std::vector<uint64_t> updated_node_ids;
  std::vector<csr::EdgePair> created_edge_pairs;
  std::vector<uint64_t> created_edge_ids;
  std::vector<uint64_t> updated_edge_ids;
  std::vector<csr::EdgePair> removed_edge_pairs;
  bool nodes_deleted = false;
  bool bulk = false;
  uint64_t change_count = 0;
  // The LMDB id the commit carries (set just before it).
  uint64_t txn_id = 0;

  // Whether publication drops the column caches and rebuilds the snapshot
  // in full instead of following the lists.
  bool full_invalidation() const { return nodes_deleted || bulk; }
  // Whether the relationships or the set of nodes with relationships have
  // changed: a relationship was created or deleted, a node deleted, or a
  // bulk load ran (label and property changes leave adjacency as it was).
  bool adjacency_changed() const {
    return full_invalidation() || !created_edge_pairs.empty() || !removed_edge_pairs.empty();
  }

  void node_created(uint64_t id) {
    created_node_ids.push_back(id);
    ++change_count;
  }
  void node_updated(uint64_t id) {
    updated_node_ids.push_back(id);
    ++change_count;
  }
  void edge_created(uint64_t id, uint64_t src, uint64_t dst) {
    created_edge_pairs.emplace_back(src, dst);
    created_edge_ids.push_back(id);
    ++change_count;
  }
  void edge_updated(uint64_t id) {
    updated_edge_ids.push_back(id);
    ++change_count;
  }
  void edge_removed(uint64_t src, uint64_t dst) {
    removed_edge_pairs.emplace_back(src, dst);
    ++change_count;
  }
  void node_deleted() {
    nodes_deleted = true;
    ++change_count;
  }
  void other_change() { ++change_count; }
  void bulk_created(uint64_t n) {
    if (n == 0) return;
    bulk = true;
    change_count += n;
  }
};

// The context of one unit of work: created when the transaction began,
// consumed by the commit. Never shared between two outermost writes.
struct WriteScope : ChangeRecord {
  WriteScope(lmdb::WriteTxn& t, Graph& g) : txn(t), graph(g) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  lmdb::WriteTxn& txn;
  Graph& graph;
  const GraphStore& store() const { return *graph.store; }
  // Set when a nested write inside this scope failed.
  bool nested_failed = false;
};

// Publishes a committed change (steps 6 above). The caller holds the write
// lock and the change is committed. Exposed for the statement engine's
// publication; write() already calls it.
void publish_changes(Graph& g, const ChangeRecord& changes);

namespace detail {
// The write ctx's statement is running on its graph's database, or null.
WriteScope* running_write(const StatementContext& ctx);
GraphError lock_failure(std::string text);
GraphError nested_failure();
GraphError write_without_scope();
// The last look at ctx's interrupt before a commit, polling the caller at
// once (base::Interrupt::close_for_commit): true when the statement was
// asked to stop.
bool stop_before_commit(const StatementContext& ctx);
// A commit that failed stored nothing: a stop is heard again.
void commit_failed(const StatementContext& ctx);
// A failed write's error that is LMDB's "map full" gets the map's size and
// the advice to open the database with a larger map (map_full_note), once:
// for a GraphError in its storage text, for a message text right after
// LMDB's text inside it. Other error types pass unchanged.
void explain_map_full(const Graph& g, GraphError& e);
void explain_map_full(const Graph& g, std::string& e);
template <typename E>
void explain_map_full(const Graph&, E&) {}
}  // namespace detail

// Runs work(WriteScope&) -> std::expected<T, E> as one write of
// ctx.graph() (see the top of this file). from_graph_error(GraphError) -> E
// reports the path's own failures.
template <typename Work, typename FromGraphError>
auto write(const StatementContext& ctx, Work&& work, FromGraphError&& from_graph_error)
    -> std::invoke_result_t<Work, WriteScope&> {
  using R = std::invoke_result_t<Work, WriteScope&>;
  Graph& g = ctx.graph();
  if (WriteScope* outer = detail::running_write(ctx)) {
    R r = work(*outer);
    if (!r) outer->nested_failed = true;
    return r;
  }
  if (g.write_lock->held_by_current_thread())
    return std::unexpected(from_graph_error(detail::write_without_scope()));
  // A commit before this one (an earlier write of the same call) closed the
  // interrupt; this write hears it again.
  if (base::Interrupt* interrupt = ctx.interrupt()) interrupt->reopen();
  // A statement asked to stop while it waits for another thread's write
  // gives up waiting.
  auto guard = WriteGuard::acquire(*g.write_lock, [&ctx] { return ctx.interrupted(); });
  if (!guard) {
    if (guard.error() == WriteLock::kStopped)
      return std::unexpected(from_graph_error(GraphError::interrupted()));
    return std::unexpected(from_graph_error(detail::lock_failure(guard.error())));
  }
  auto txn = g.store->begin_write(ctx.begin_stop());
  if (!txn) return std::unexpected(from_graph_error(std::move(txn.error())));
  WriteScope scope(*txn, g);
  R r = [&] {
    auto running = ctx.with_write_scope(&scope);
    return work(scope);
  }();
  if (!r) {  // the transaction aborts as it goes
    detail::explain_map_full(g, r.error());
    return r;
  }
  if (scope.nested_failed) return std::unexpected(from_graph_error(detail::nested_failure()));
  // A statement asked to stop after its last check commits nothing; one
  // that was not has begun its commit, which a stop no longer undoes.
  if (detail::stop_before_commit(ctx))
    return std::unexpected(from_graph_error(GraphError::interrupted()));
  scope.txn_id = txn->id();
  if (auto committed = txn->commit(); !committed) {
    detail::commit_failed(ctx);
    GraphError e = GraphError::storage(committed.error());
    detail::explain_map_full(g, e);
    return std::unexpected(from_graph_error(std::move(e)));
  }
  publish_changes(g, scope);
  return r;
}

// Pages freed by the newest commit below which release_freed_pages does
// nothing (1 MiB of 4 KiB pages), nor below a sixteenth of the data file:
// the extra commit, with its flushes to disk, would cost more than the pages
// are worth.
inline constexpr uint64_t kReleaseMinPages = 256;

// Makes the pages that the newest commit freed reusable by the next write.
// LMDB hands a write only pages freed before the commit preceding it: the
// newest commit's predecessor stays intact as the fallback state, so what
// the newest commit freed is not reused until another commit has followed.
// A write that adds entries under keys which already hold some (a bulk
// load of relationships into nodes that have relationships) copies every
// page it changes, and the pages it replaces are freed at its commit; a
// second such write straight after it would take as many new pages again
// at the end of the data file. When the newest commit freed enough pages
// (see kReleaseMinPages), this commits one write that puts the first
// "meta" entry back with its own bytes: nothing stored changes, and the
// freed pages become free for the writes after it. Does nothing while ctx's
// statement is running a write (which this one would join) or when too few
// pages were freed. Call it before a large write, holding no read
// transaction.
Result<void> release_freed_pages(const StatementContext& ctx);

template <typename Work>
auto write(const StatementContext& ctx, Work&& work) -> std::invoke_result_t<Work, WriteScope&> {
  using E = typename std::invoke_result_t<Work, WriteScope&>::error_type;
  return write(ctx, std::forward<Work>(work), [](GraphError e) { return E(std::move(e)); });
}

// A write of its own, outside any statement: no interrupt, nothing to join
// (a direct method of the module, a test). Called inside another write of
// the same thread it fails (see Nesting above).
template <typename Work, typename FromGraphError>
auto write(Graph& g, Work&& work, FromGraphError&& from_graph_error)
    -> std::invoke_result_t<Work, WriteScope&> {
  const StatementContext ctx(g);
  return write(ctx, std::forward<Work>(work), std::forward<FromGraphError>(from_graph_error));
}

template <typename Work>
auto write(Graph& g, Work&& work) -> std::invoke_result_t<Work, WriteScope&> {
  const StatementContext ctx(g);
  return write(ctx, std::forward<Work>(work));
}

}  // namespace quilfen::graph
