#include "graph/statement.h"

#include "base/try.h"
#include "base/workers.h"
#include "graph/store.h"

namespace quilfen::graph {

unsigned thread_budget(const Graph& graph) {
  return thread_budget(graph.thread_count ? graph.thread_count->load() : 0);
}

unsigned thread_budget(uint32_t setting) { return base::worker_threads(setting); }

Result<StatementContext::OwnRead> StatementContext::OwnRead::begin(const StatementContext& ctx) {
  if (ctx.has_txn())
    return std::unexpected(GraphError::internal("the context already has a transaction"));
  // The statement's own read may wait for a map that another process grew
  // (lmdb/txn.h); it then hears the statement's interrupt.
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, ctx.graph().store->begin_read(ctx.begin_stop()));
  return OwnRead(ctx, std::make_unique<lmdb::ReadTxn>(std::move(txn)));
}

StatementContext::OwnRead::OwnRead(const StatementContext& ctx, std::unique_ptr<lmdb::ReadTxn> txn)
    : ctx_(&ctx), txn_(std::move(txn)) {
  ctx.txn_ = txn_.get();
  ctx.read_txn_ = txn_.get();
}

StatementContext::OwnRead::~OwnRead() {
  if (ctx_ == nullptr) return;
  ctx_->txn_ = nullptr;
  ctx_->read_txn_ = nullptr;
}

}  // namespace quilfen::graph
