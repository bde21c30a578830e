// The state of one running statement, as the storage engine, the kernels
// and the procedures see it.
//
// A StatementContext is made where a statement (or a direct method that
// runs kernels) starts and is passed down by reference to everything that
// works for it: the procedure bodies, the kernels and their worker threads,
// bulk import. It holds
//   - the graph;
//   - the statement's transaction: its read transaction while it reads, its
//     write transaction while it writes, none before either is begun. Code
//     working for the statement reads through it (`txn()`), so everything a
//     statement reads comes from one committed state; `with_txn` sets it for
//     a scope;
//   - the statement's write: while graph::write (graph/write.h) runs the
//     statement's work, its WriteScope; a write begun with this context
//     meanwhile runs inside that one (`write_scope`, set by graph::write);
//   - the interrupt asked by the caller (Ctrl-C), which any thread working
//     for the statement checks through the context (`check_interrupt`), not
//     through a thread slot: worker threads see it as the caller does;
//   - the thread budget: how many threads the statement's parallel work may
//     use (the graph's worker-thread setting when the statement began);
//   - measurement counters that operators add to while the statement runs.
// The context never outlives the call that made it; worker threads borrow it
// from the thread that joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

struct WriteScope;

// What operators of one statement measured; read by benchmarks and tests.
// Atomic, since worker threads add to them.
struct StatementCounters {
  // Neighbour lookups the row pipeline's expansions made (one per batch of
  // sources and relationship type).
  std::atomic<uint64_t> neighbour_lookups{0};
  // Property values the column pipeline read through the property path.
  std::atomic<uint64_t> property_reads{0};
  // Hop chains the column pipeline collapsed into grouped counts over the
  // snapshot.
  std::atomic<uint64_t> snapshot_collapses{0};
  // Nanoseconds hybrid retrieval spent in each of its steps.
  std::atomic<uint64_t> retrieval_vector_ns{0};
  std::atomic<uint64_t> retrieval_text_ns{0};
  std::atomic<uint64_t> retrieval_fusion_ns{0};
  std::atomic<uint64_t> retrieval_expansion_ns{0};
};

// How many threads parallel work for the graph may use: the worker-thread
// rule (base::worker_threads) over its worker-thread setting, 1 to 64. A
// statement fixes it once (StatementContext::threads); work outside any
// statement (a rebuild after a bulk load, the background rebuild, tests)
// asks here. Every thread count of the graph's parallel work, and the
// GraphBLAS team's, comes from here.
unsigned thread_budget(const Graph& graph);
// The same rule over a worker-thread setting (Graph::thread_count), for
// holders of the setting alone (the background rebuild, set_thread_count).
unsigned thread_budget(uint32_t setting);

class StatementContext {
 public:
  // `counters` (may be null) receives the statement's measurements; by
  // default the context keeps its own.
  explicit StatementContext(Graph& graph, base::Interrupt* interrupt = nullptr,
                            StatementCounters* counters = nullptr)
      : graph_(graph), interrupt_(interrupt), counters_(counters ? *counters : own_counters_) {}
  // A statement run from inside another (IMPORT DATABASE's replay): the
  // same interrupt, thread budget and counters, and the outer statement's
  // write, which the inner one's writes join; no transaction yet.
  StatementContext(const StatementContext& outer, Graph& graph)
      : graph_(graph),
        interrupt_(outer.interrupt_),
        threads_(outer.threads_),
        write_scope_(outer.write_scope_),
        counters_(outer.counters_) {}
  StatementContext(const StatementContext&) = delete;
  StatementContext& operator=(const StatementContext&) = delete;

  Graph& graph() const { return graph_; }

  // The statement's transaction; null before one is begun.
  const lmdb::Txn* txn_or_null() const { return txn_; }
  bool has_txn() const { return txn_ != nullptr; }
  // The statement's transaction (callers run only once one is begun).
  const lmdb::Txn& txn() const { return *txn_; }
  // The statement's read transaction: what the versioned structures (the
  // matrices, the vector index) are selected by, so that they show exactly
  // the committed state the statement reads. Fails while the statement has
  // none (before its transaction is begun, or inside its write).
  Result<const lmdb::ReadTxn*> read_txn() const {
    if (read_txn_ == nullptr)
      return std::unexpected(GraphError::internal("the statement holds no read transaction"));
    return read_txn_;
  }

  // Sets one of the context's slots for the guard's life and puts the
  // previous value back when it ends.
  template <typename T>
  class SlotScope {
   public:
    SlotScope(T& slot, T value) : slot_(slot), previous_(slot) { slot_ = value; }
    ~SlotScope() { slot_ = previous_; }
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;

   private:
    T& slot_;
    T previous_;
  };

  // Makes `txn` the statement's transaction for the guard's life (a read
  // transaction is also its read_txn()).
  class TxnScope {
   public:
    TxnScope(const StatementContext& ctx, const lmdb::ReadTxn* txn)
        : txn_(ctx.txn_, txn), read_(ctx.read_txn_, txn) {}
    TxnScope(const StatementContext& ctx, const lmdb::WriteTxn* txn)
        : txn_(ctx.txn_, txn), read_(ctx.read_txn_, nullptr) {}

   private:
    SlotScope<const lmdb::Txn*> txn_;
    SlotScope<const lmdb::ReadTxn*> read_;
  };
  TxnScope with_txn(const lmdb::ReadTxn* txn) const { return TxnScope(*this, txn); }
  TxnScope with_txn(const lmdb::WriteTxn* txn) const { return TxnScope(*this, txn); }

  // A read transaction begun for a context that works outside any statement
  // (a direct method, a benchmark, a test), made the context's transaction
  // until the guard ends.
  class OwnRead {
   public:
    static Result<OwnRead> begin(const StatementContext& ctx);
    OwnRead(OwnRead&& other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr)), txn_(std::move(other.txn_)) {}
    OwnRead(const OwnRead&) = delete;
    OwnRead& operator=(const OwnRead&) = delete;
    ~OwnRead();

   private:
    OwnRead(const StatementContext& ctx, std::unique_ptr<lmdb::ReadTxn> txn);
    const StatementContext* ctx_;
    // On the heap: the context points at it while the guard moves.
    std::unique_ptr<lmdb::ReadTxn> txn_;
  };

  // The write the statement is running (graph/write.h), or null.
  WriteScope* write_scope() const { return write_scope_; }

  // Makes `scope` the statement's write for the guard's life; only
  // graph::write sets it.
  struct WriteScopeGuard : SlotScope<WriteScope*> {
    WriteScopeGuard(const StatementContext& ctx, WriteScope* scope)
        : SlotScope(ctx.write_scope_, scope) {}
  };
  WriteScopeGuard with_write_scope(WriteScope* scope) const {
    return WriteScopeGuard(*this, scope);
  }

  base::Interrupt* interrupt() const { return interrupt_; }
  // Whether the statement was asked to stop (any thread; only the caller's
  // thread polls the caller).
  bool interrupted() const { return base::interrupted(interrupt_); }
  // What a transaction's begin for this statement asks while it waits
  // (lmdb/txn.h): the interrupt. None without one, so that a wait which
  // nothing could end stays bounded.
  lmdb::Stop begin_stop() const {
    if (interrupt_ == nullptr) return {};
    return [this] { return interrupted(); };
  }
  // Fails with GraphError::interrupted() once the statement was asked to stop.
  Result<void> check_interrupt() const { return graph::check_interrupt(interrupt_); }

  // How many threads the statement's parallel work may use (at least 1),
  // fixed at the first ask (most statements never ask).
  unsigned threads() const {
    if (threads_ == 0) threads_ = thread_budget(graph_);
    return threads_;
  }

  StatementCounters& counters() const { return counters_; }

 private:
  Graph& graph_;
  base::Interrupt* interrupt_;
  mutable unsigned threads_ = 0;
  mutable const lmdb::Txn* txn_ = nullptr;
  mutable WriteScope* write_scope_ = nullptr;
  // txn_ when it is a read transaction.
  mutable const lmdb::ReadTxn* read_txn_ = nullptr;
  mutable StatementCounters own_counters_;
  StatementCounters& counters_;
};

}  // namespace quilfen::graph
