#include "graph/snapshots.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/process.h"
#include "base/try.h"
#include "csr/build.h"
#include "graph/statement.h"
#include "graph/store.h"
#include "matrices/matrices.h"

namespace quilfen::csr {

namespace {

// Background threads still running in this process. Process exit waits for
// them (bounded), so no thread outlives the objects that static destruction
// tears down. The count is the process's as its exit is: a child started by
// fork() has none of its parent's threads, so it starts again from zero
// (the one thread fork() copies is the caller's, never a rebuild thread).
std::atomic<int> live_threads{0};

void forget_threads_in_child() { live_threads.store(0); }

void wait_for_threads_at_exit() {
  for (int i = 0; i < 60000 && live_threads.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint64_t saturating_take(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t before = counter.load();
  while (!counter.compare_exchange_weak(before, before > amount ? before - amount : 0)) {
  }
  return before > amount ? before - amount : 0;
}

// The tiers of the matrices in place, or nothing when none exist.
struct Tiers {
  bool pagerank = false;
  bool weight = false;
};
std::optional<Tiers> present_tiers(graph::MatricesSlot& slot) {
  std::shared_lock<std::shared_mutex> read(slot.lock);
  if (!slot.matrices) return std::nullopt;
  return Tiers{slot.matrices->pagerank_flag, slot.matrices->weight_flag};
}

// Publishes a snapshot built under rebuild_lock (the caller also holds the
// matrices write lock) unless the published one shows a newer state: a
// snapshot built inside an older reader's transaction is kept aside.
void install_snapshot(SnapshotState& state, std::shared_ptr<const CsrSnapshot> snapshot) {
  const uint64_t v = snapshot->version;
  if (v < state.load()->version) {
    state.aside = std::move(snapshot);
    return;
  }
  publish(state, std::move(snapshot));
  state.built_version.store(v);
}

// One full build from the store: a snapshot and, when `tiers` is given,
// matrices with those tiers; then both are put in place under the matrices
// write lock (the snapshot published without its weights). The caller
// holds rebuild_lock. Nothing changes on failure. The build reads in `txn`,
// or when it is null in a read transaction of its own.
graph::Result<void> build_and_install(SnapshotState& state, const graph::GraphStore& store,
                                      graph::MatricesSlot& slot, uint32_t threads,
                                      std::optional<Tiers> tiers, const lmdb::ReadTxn* txn,
                                      base::Interrupt* interrupt) {
  const bool weighted = tiers && tiers->weight;
  std::optional<lmdb::ReadTxn> own;
  if (txn == nullptr) {
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn begun, store.begin_read());
    txn = &own.emplace(std::move(begun));
  }
  // Inside the transaction of a statement older than the newest commit the
  // build shows that older state, while the change log was just emptied of
  // the newer commits: the matrices then need a full rebuild later.
  const bool behind = txn->id() < store.last_committed();
  QF_ASSIGN_OR_RETURN(CsrSnapshot built,
                      build_snapshot_in(store, *txn, weighted, threads, interrupt));
  own.reset();
  auto snapshot = std::make_shared<CsrSnapshot>(std::move(built));
  const uint64_t v = snapshot->version;
  raise_to(state.logged_version, v);
  std::unique_ptr<matrices::GraphMatrices> m;
  if (tiers) {
    QF_ASSIGN_OR_RETURN(m, matrices::build(snapshot, tiers->pagerank, tiers->weight, threads));
    // The weight tier holds them now; published snapshots carry none.
    snapshot->weights.reset();
  }
  std::unique_lock<std::shared_mutex> write(slot.lock);
  std::shared_ptr<matrices::GraphMatrices> old;
  if (m) {
    old = std::move(slot.matrices);
    slot.matrices = std::move(m);
  }
  install_snapshot(state, std::move(snapshot));
  if (tiers) state.matrices_version.store(v);
  if (behind) state.pending.request_full_rebuild();
  write.unlock();
  return {};  // the old matrices go here, outside the lock
}

// What the background thread holds. The store is held only while a build
// reads it: once the handle has closed nobody can read the snapshot, and a
// thread that kept the environment open would make reopening the same
// directory fail as "already open".
struct RebuildJob {
  std::shared_ptr<SnapshotState> state;
  std::weak_ptr<graph::GraphStore> store;
  std::shared_ptr<graph::MatricesSlot> matrices;
  std::shared_ptr<std::atomic<uint32_t>> thread_count;
};

// Ends a failed background iteration: nothing is published, the matrices
// must be rebuilt in full, and the pending count stays so that the next
// reported write starts another attempt.
void fail_background(SnapshotState& state) {
  state.pending.request_full_rebuild();
  state.rebuild_error.store(true);
  state.rebuild_quota.store(0);
  state.rebuild_running.store(false);
}

// One iteration under rebuild_lock; true when another is due.
bool rebuild_iteration(RebuildJob& job) {
  SnapshotState& state = *job.state;
  std::unique_lock<std::timed_mutex> lock(state.rebuild_lock);
  try {
    std::shared_ptr<graph::GraphStore> store = job.store.lock();
    if (!store || state.closing.load()) {
      state.rebuild_quota.store(0);
      state.rebuild_running.store(false);
      return false;
    }
    clear_pending(state);
    // Matrices in use are rebuilt with the snapshot, keeping their tiers,
    // on the graph's thread budget as its setting is now.
    auto built = build_and_install(state, *store, *job.matrices,
                                   graph::thread_budget(job.thread_count->load()),
                                   present_tiers(*job.matrices), nullptr, nullptr);
    if (!built) {
      fail_background(state);
      return false;
    }
    state.rebuild_error.store(false);
  } catch (...) {
    fail_background(state);
    return false;
  }
  uint64_t covered = state.rebuild_quota.exchange(0);
  uint64_t remaining = saturating_take(state.pending_writes, covered);
  if (remaining < kRebuildThreshold) {
    state.rebuild_running.store(false);
    return false;
  }
  state.rebuild_quota.store(remaining);
  return true;
}

void* rebuild_worker(void* arg) {
  std::unique_ptr<RebuildJob> job(static_cast<RebuildJob*>(arg));
  while (rebuild_iteration(*job)) {
  }
  std::shared_ptr<SnapshotState> state = std::move(job->state);
  job.reset();
  state->rebuild_threads_alive.fetch_sub(1);
  state.reset();
  live_threads.fetch_sub(1);
  return nullptr;
}

// Starts the background thread (2 MiB stack), joinable: closing the
// database joins it. When no thread can be created, or the database is
// closing, the attempt ends as a failed one would: the flags are cleared
// and the next reported write tries again.
void start_rebuild(graph::Graph& graph) {
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] {
    std::atexit(wait_for_threads_at_exit);
    base::on_fork_child(forget_threads_in_child);
  });
  SnapshotState& state = *graph.csr;
  std::lock_guard<std::mutex> workers(state.worker_lock);
  join_worker_locked(state);
  bool started = false;
  if (!state.closing.load()) {
    auto job = std::make_unique<RebuildJob>(
        RebuildJob{graph.csr, graph.store, graph.matrices, graph.thread_count});
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_setstacksize(&attr, size_t{2} << 20);
      live_threads.fetch_add(1);
      state.rebuild_threads_alive.fetch_add(1);
      started = pthread_create(&thread, &attr, rebuild_worker, job.get()) == 0;
      if (started) {
        job.release();
        state.worker = thread;
        state.rebuild_threads_started.fetch_add(1);
      } else {
        state.rebuild_threads_alive.fetch_sub(1);
        live_threads.fetch_sub(1);
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (!started) {
    state.rebuild_quota.store(0);
    state.rebuild_running.store(false);
  }
}

}  // namespace

void note_writes(graph::Graph& graph, uint64_t n) {
  SnapshotState& state = *graph.csr;
  uint64_t total = state.pending_writes.fetch_add(n) + n;
  if (total < kRebuildThreshold) return;
  // A handle without a store (tests of the counters) has nothing to build.
  if (!graph.store) return;
  if (state.rebuild_running.exchange(true)) return;
  state.rebuild_quota.store(total);
  start_rebuild(graph);
}

graph::Result<std::unique_lock<std::timed_mutex>> lock_rebuild(SnapshotState& state,
                                                               base::Interrupt* interrupt) {
  std::unique_lock<std::timed_mutex> lock(state.rebuild_lock, std::defer_lock);
  if (interrupt == nullptr) {
    lock.lock();
    return lock;
  }
  // The wait ends as soon as the holder lets go; between two steps the
  // statement's interrupt is looked at.
  if (!base::wait_in_steps([&](auto step) { return lock.try_lock_for(step); },
                           [&] { return base::interrupted(interrupt); }))
    return std::unexpected(graph::GraphError::interrupted());
  return lock;
}

namespace {

// The snapshot of the state txn shows: the published one, the one kept
// aside, or a new build inside txn.
graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_of(graph::Graph& graph,
                                                              const lmdb::ReadTxn& txn,
                                                              uint32_t threads,
                                                              base::Interrupt* interrupt) {
  SnapshotState& state = *graph.csr;
  const uint64_t v = txn.id();
  if (auto published = state.load(); published->shows(v)) return published;
  QF_ASSIGN_OR_RETURN(auto lock, lock_rebuild(state, interrupt));
  // Another reader of the same state may have built it meanwhile.
  if (auto published = state.load(); published->shows(v)) return published;
  if (state.aside && state.aside->shows(v)) return state.aside;
  QF_ASSIGN_OR_RETURN(CsrSnapshot built,
                      build_snapshot_in(*graph.store, txn, false, threads, interrupt));
  auto snapshot = std::make_shared<const CsrSnapshot>(std::move(built));
  std::unique_lock<std::shared_mutex> matrices(graph.matrices->lock);
  install_snapshot(state, snapshot);
  return std::shared_ptr<const CsrSnapshot>(std::move(snapshot));
}

}  // namespace

graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(graph::Graph& graph,
                                                                    const lmdb::ReadTxn& txn,
                                                                    uint32_t threads,
                                                                    base::Interrupt* interrupt) {
  const uint64_t v = txn.id();
  // The statement's own copy: it keeps its snapshot even when a newer one
  // is published meanwhile, so it never builds twice.
  if (auto kept = std::static_pointer_cast<const CsrSnapshot>(txn.attached(graph.csr.get())))
    if (kept->shows(v)) return kept;
  QF_ASSIGN_OR_RETURN(auto snapshot, snapshot_of(graph, txn, threads, interrupt));
  txn.attach(graph.csr.get(), snapshot);
  return snapshot;
}

bool snapshot_matches_read(const graph::Graph& graph, const lmdb::ReadTxn& txn) {
  const uint64_t v = txn.id();
  if (graph.csr->load()->shows(v)) return true;
  // The statement's own snapshot, built for an earlier batch.
  auto kept = std::static_pointer_cast<const CsrSnapshot>(txn.attached(graph.csr.get()));
  return kept && kept->shows(v);
}

graph::Result<void> refresh_if_stale(graph::Graph& graph) {
  QF_TRY(current_snapshot(graph));
  return {};
}

graph::Result<std::shared_ptr<const CsrSnapshot>> current_snapshot(graph::Graph& graph,
                                                                   base::Interrupt* interrupt) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
  return snapshot_for_read(graph, txn, graph::thread_budget(graph), interrupt);
}

graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(
    const graph::StatementContext& ctx) {
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  return snapshot_for_read(ctx, *txn);
}

graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for_read(
    const graph::StatementContext& ctx, const lmdb::ReadTxn& txn) {
  return snapshot_for_read(ctx.graph(), txn, ctx.threads(), ctx.interrupt());
}

graph::Result<std::shared_ptr<const CsrSnapshot>> snapshot_for(const graph::StatementContext& ctx,
                                                               const lmdb::Txn* txn) {
  if (const lmdb::ReadTxn* read = lmdb::as_read(txn)) return snapshot_for_read(ctx, *read);
  return current_snapshot(ctx.graph(), ctx.interrupt());
}

namespace {

// A synchronous full build (caller holds rebuild_lock): the snapshot and,
// when `tiers` is given, matrices with them; the log emptied and the
// pending counts reset, or on failure the log's full flag set.
graph::Result<void> full_build(graph::Graph& graph, std::optional<Tiers> tiers,
                               const lmdb::ReadTxn* txn, uint32_t threads,
                               base::Interrupt* interrupt) {
  SnapshotState& state = *graph.csr;
  clear_pending(state);
  auto built =
      build_and_install(state, *graph.store, *graph.matrices, threads, tiers, txn, interrupt);
  if (!built) {
    state.pending.request_full_rebuild();
    return built;
  }
  // A background thread between iterations keeps its flag: it ends on its
  // own once it finds fewer than kRebuildThreshold writes left.
  state.pending_writes.store(0);
  state.rebuild_quota.store(0);
  return {};
}

}  // namespace

graph::Result<void> rebuild_all(graph::Graph& graph, bool pagerank_tier, bool weight_tier,
                                const lmdb::ReadTxn* txn, uint32_t threads,
                                base::Interrupt* interrupt) {
  // Tiers are never dropped by a rebuild.
  Tiers tiers{pagerank_tier, weight_tier};
  if (auto present = present_tiers(*graph.matrices)) {
    tiers.pagerank |= present->pagerank;
    tiers.weight |= present->weight;
  }
  return full_build(graph, tiers, txn, threads != 0 ? threads : graph::thread_budget(graph),
                    interrupt);
}

graph::Result<void> rebuild_snapshot(graph::Graph& graph) {
  if (present_tiers(*graph.matrices)) return rebuild_all(graph, false, false);
  return full_build(graph, std::nullopt, nullptr, graph::thread_budget(graph), nullptr);
}

graph::Result<bool> extend_published(graph::Graph& graph, uint64_t before, uint64_t after,
                                     IdSpan nodes, IdSpan edges) {
  SnapshotState& state = *graph.csr;
  if (state.load()->version != before || graph.store->last_committed() != after) return false;
  if (before == after) return true;  // nothing was written: already current
  if (present_tiers(*graph.matrices)) return false;
  std::shared_ptr<const CsrSnapshot> base = state.load();
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
  if (txn.id() != after) return false;  // written meanwhile
  const uint32_t threads = graph::thread_budget(graph);
  QF_ASSIGN_OR_RETURN(auto built, extend_snapshot(*base, *graph.store, txn, nodes, edges, threads));
  if (!built) return false;
  built->version = after;
  base.reset();
  auto snapshot = std::make_shared<const CsrSnapshot>(std::move(*built));
  clear_pending(state);
  {
    std::unique_lock<std::shared_mutex> matrices(graph.matrices->lock);
    publish(state, std::move(snapshot));
    state.built_version.store(after);
  }
  state.pending_writes.store(0);
  state.rebuild_quota.store(0);
  return true;
}

graph::Result<void> ensure_matrices(graph::Graph& graph, bool pagerank_tier, bool weight_tier) {
  SnapshotState& state = *graph.csr;
  const uint64_t v = graph.store->last_committed();
  auto current = [&] {
    std::shared_lock<std::shared_mutex> read(graph.matrices->lock);
    const auto& m = graph.matrices->matrices;
    return m && (!pagerank_tier || m->pagerank_flag) && (!weight_tier || m->weight_flag) &&
           state.matrices_version.load(std::memory_order_acquire) == v && state.pending.empty();
  };
  if (current()) return {};
  std::lock_guard<std::timed_mutex> lock(state.rebuild_lock);
  if (current()) return {};
  return rebuild_all(graph, pagerank_tier, weight_tier);
}

}  // namespace quilfen::csr

namespace quilfen::matrices {

using graph::Result;

namespace {

// Under the rebuild lock and the matrices write lock: takes the change log
// when it accounts for exactly the commits after the matrices' state up to
// v. The log then holds every change of that span (it may repeat changes
// the matrices already show; applying them again changes nothing).
std::optional<csr::PendingChanges::Contents> take_log_up_to(csr::SnapshotState& state, uint64_t v,
                                                            bool keep_pairing) {
  std::lock_guard<std::mutex> log(state.pending.mutex());
  auto& c = state.pending.contents_locked();
  if (c.full || state.logged_version.load() != v) return std::nullopt;
  const bool nothing = c.changed_nodes.empty() && c.added_edges.empty() && c.removed_edges.empty();
  if (keep_pairing && !nothing) return std::nullopt;
  return std::exchange(c, {});
}

// The removed pairs no other relationship still joins in txn's state.
Result<std::vector<csr::EdgePair>> pairs_gone(const graph::GraphStore& store,
                                              const lmdb::ReadTxn& txn,
                                              const std::vector<csr::EdgePair>& removed) {
  std::vector<csr::EdgePair> gone;
  for (const auto& pair : removed) {
    QF_ASSIGN_OR_RETURN(auto entries, store.adjacency(txn, pair.first, graph::Direction::Outgoing));
    bool still = std::any_of(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.neighbor == pair.second; });
    if (!still) gone.push_back(pair);
  }
  return gone;
}

}  // namespace

Result<void> catch_up(const graph::StatementContext& ctx, Needs needs) {
  graph::Graph& g = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, ctx.read_txn());
  const lmdb::ReadTxn& txn = *read;
  csr::SnapshotState& state = *g.csr;
  graph::MatricesSlot& slot = *g.matrices;
  const uint64_t v = txn.id();
  QF_ASSIGN_OR_RETURN(auto rebuild, csr::lock_rebuild(state, ctx.interrupt()));
  // Only holders of the rebuild lock replace the matrices, so the pointer
  // is stable from here on.
  GraphMatrices* m = slot.matrices.get();
  if (fits(m, v, needs)) return {};
  const bool tiers =
      m && (!needs.pagerank || m->pagerank_flag) && (!needs.weight || m->weight_flag);
  if (tiers && m->version != 0 && m->version < v) {
    std::unique_lock<std::shared_mutex> write(slot.lock);
    if (auto taken = take_log_up_to(state, v, needs.paired)) {
      // Relationships rewritten in place may weigh otherwise now: the weight
      // tier goes, and a computation that needs it rebuilds below.
      if (taken->edges_rewritten && m->weight_flag) {
        m->weight_tier.reset();
        m->weight_flag = false;
      }
      // Empty lists: only commits that left the adjacency alone (properties,
      // embeddings, indexes).
      if (!taken->changed_nodes.empty() || !taken->added_edges.empty() ||
          !taken->removed_edges.empty()) {
        auto applied = [&]() -> Result<void> {
          QF_ASSIGN_OR_RETURN(auto gone, pairs_gone(*g.store, txn, taken->removed_edges));
          return apply_delta(*m, taken->changed_nodes, taken->added_edges, gone);
        }();
        if (!applied) {
          // Half applied, or the log is lost: only a full rebuild helps now.
          m->version = 0;
          write.unlock();
          state.pending.request_full_rebuild();
          return applied;
        }
      }
      m->version = v;
      if (fits(m, v, needs)) return {};
    }
  }
  return csr::rebuild_all(g, needs.pagerank, needs.weight, &txn, ctx.threads(), ctx.interrupt());
}

Result<std::shared_ptr<const GraphMatrices>> build_for_read(const graph::StatementContext& ctx,
                                                            Needs needs) {
  graph::Graph& g = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  std::shared_ptr<const csr::CsrSnapshot> snapshot;
  if (needs.weight) {
    // Published snapshots carry no weights: this one is the reader's own.
    QF_ASSIGN_OR_RETURN(
        csr::CsrSnapshot built,
        csr::build_snapshot_in(*g.store, *txn, true, ctx.threads(), ctx.interrupt()));
    snapshot = std::make_shared<const csr::CsrSnapshot>(std::move(built));
  } else {
    QF_ASSIGN_OR_RETURN(snapshot, csr::snapshot_for_read(ctx));
  }
  QF_ASSIGN_OR_RETURN(auto built,
                      build(std::move(snapshot), needs.pagerank, needs.weight, ctx.threads()));
  return std::shared_ptr<const GraphMatrices>(std::move(built));
}

Result<void> apply_pending(graph::Graph& g) {
  const graph::StatementContext ctx(g);
  QF_ASSIGN_OR_RETURN(auto own, graph::StatementContext::OwnRead::begin(ctx));
  return catch_up(ctx, Needs{});
}

}  // namespace quilfen::matrices

namespace quilfen::graph {

namespace {

csr::IdSpan join(csr::IdSpan a, csr::IdSpan b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.begin, b.begin), std::max(a.end, b.end)};
}

}  // namespace

void LoadedRange::then(const LoadedRange& next) {
  if (!valid || !next.valid || next.version_before != version_after) {
    *this = LoadedRange{};
    return;
  }
  version_after = next.version_after;
  nodes = join(nodes, next.nodes);
  edges = join(edges, next.edges);
}

void LoadedRange::include(const LoadedRange& part) {
  nodes = join(nodes, part.nodes);
  edges = join(edges, part.edges);
}

Result<void> prepare_for_loads(Graph& graph) {
  MDB_stat st;
  {
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
    if (int rc = mdb_stat(txn.raw(), graph.store->edges.dbi, &st); rc != 0)
      return storage_failure(lmdb::Error{rc});
  }
  if (st.ms_entries != 0) return {};
  return csr::refresh_if_stale(graph);
}

Result<void> refresh_snapshot(Graph& graph, const LoadedRange* loaded) {
  std::lock_guard<std::timed_mutex> lock(graph.csr->rebuild_lock);
  if (loaded != nullptr && loaded->valid) {
    QF_ASSIGN_OR_RETURN(bool extended,
                        csr::extend_published(graph, loaded->version_before, loaded->version_after,
                                              loaded->nodes, loaded->edges));
    if (extended) return {};
  }
  return csr::rebuild_snapshot(graph);
}

}  // namespace quilfen::graph
