// The pull of the WritePart operator: its whole input gathered, then the
// clause applied (see write_part.h).
#include <memory>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/entity_cache.h"
#include "exec/read/write_part.h"
#include "exec/vectorized/execute.h"

namespace quilfen::read {

namespace {

// The rows a write clause chooses, read in the committed state. While the
// statement's write transaction holds no change yet, it shows exactly the
// committed state: a read transaction begun now shows the same (no other
// writer commits while this one holds the write lock). The clause gathers
// every input row before its first write, and no write clause runs below
// it, so the whole choice is read before anything changes, and it is read
// as a read-only statement reads: through the property columns and the
// adjacency snapshot, which never show uncommitted changes, with a
// property cache of its own and no entity cache. The statement's caches and
// transaction are back as they were when the choice ends.
class CommittedChoice {
 public:
  static std::unique_ptr<CommittedChoice> begin(const ExecOp::WritePart& op,
                                                const PipelineContext& ctx) {
    if (!op.first_write || !ctx.scope || ctx.scope->change_count != 0) return nullptr;
    auto txn = ctx.graph.store->begin_read(ctx.query.statement.begin_stop());
    // No read transaction (the thread holds one already): the choice is
    // read in the write, as any later clause's.
    if (!txn) return nullptr;
    expr::StatementCaches* caches = ctx.caches();
    std::unique_ptr<expr::EntityCache> entities = expr::begin_entity_cache(caches);
    if (entities && (!entities->nodes.empty() || !entities->relationships.empty())) {
      expr::restore_entity_cache(caches, std::move(entities));
      return nullptr;
    }
    expr::restore_entity_cache(caches, nullptr);
    return std::unique_ptr<CommittedChoice>(
        new CommittedChoice(ctx, std::move(*txn), std::move(entities)));
  }
  ~CommittedChoice() { expr::restore_entity_cache(ctx_.caches(), std::move(entities_)); }
  CommittedChoice(const CommittedChoice&) = delete;
  CommittedChoice& operator=(const CommittedChoice&) = delete;

  const PipelineContext& context() const { return ctx_; }

 private:
  CommittedChoice(const PipelineContext& write, lmdb::ReadTxn txn,
                  std::unique_ptr<expr::EntityCache> entities)
      : txn_(std::move(txn)),
        statement_txn_(write.query.statement.with_txn(&txn_)),
        entities_(std::move(entities)),
        properties_(write.caches()),
        ctx_(write.query, write.params, write.layout, nullptr, &txn_) {}

  lmdb::ReadTxn txn_;
  graph::StatementContext::TxnScope statement_txn_;
  std::unique_ptr<expr::EntityCache> entities_;  // the write's, put back at the end
  expr::PropertyCacheGuard properties_;
  PipelineContext ctx_;
};

// A write whose rows nobody reads after it (see BulkWrite): every row is
// gathered before the first write, as always, but of each only what the
// write reads is kept. A scan of the one variable it reads hands its ids
// without making rows; any other operator is pulled and its rows dropped.
// The operator is spent afterwards.
std::expected<void, std::string> gather_bulk(ExecOp& op, const PipelineContext& ctx,
                                             BulkWrite& bulk) {
  auto* scan = std::get_if<ExecOp::LabelScan>(&op.v);
  const std::string* variable = bulk.lone_variable();
  if (!scan || !variable || scan->variable != *variable || op.exhausted) {
    for (;;) {
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
      if (batch.empty()) return {};
      QF_TRY(bulk.add(ctx, batch));
    }
  }
  if (ctx.query.statement.interrupted()) return base::interrupted_error();
  QF_TRY(list_scan_ids(*scan, ctx));
  op.exhausted = true;
  std::vector<uint64_t> ids = std::move(scan->ids.items);
  for (size_t i = scan->ids.cursor; i < ids.size(); ++i) {
    if (i % kBatchRows == 0 && ctx.query.statement.interrupted()) {
      return base::interrupted_error();
    }
    bulk.add_node(ids[i]);
  }
  return {};
}

// The rows of the write's input made by the column pipeline, in the
// committed state the choice reads, in batches of at most kBatchRows (none
// where it declines them). A bare label scan is left to the row pipeline,
// which hands a bulk write its ids without making rows.
std::expected<std::optional<std::vector<Batch>>, std::string> column_input(
    const ExecOp::WritePart& op, const CommittedChoice* choice) {
  using Answer = std::optional<std::vector<Batch>>;
  if (!choice || !op.input_plan || op.input_plan->is<logical::LogicalPlan::LabelScan>()) {
    return Answer();
  }
  QF_ASSIGN_OR_RETURN(std::optional<Batch> rows,
                      vectorized::column_rows(choice->context(), *op.input_plan));
  if (!rows) return Answer();
  std::vector<Batch> batches;
  for (size_t i = 0; i < rows->size(); i += kBatchRows) {
    const size_t end = std::min(rows->size(), i + kBatchRows);
    batches.emplace_back(std::make_move_iterator(rows->begin() + i),
                         std::make_move_iterator(rows->begin() + end));
  }
  return Answer(std::move(batches));
}

BatchResult pull_bulk(ExecOp::WritePart& op, const PipelineContext& ctx, BulkWrite& bulk) {
  {
    std::unique_ptr<CommittedChoice> choice = CommittedChoice::begin(op, ctx);
    const PipelineContext& read = choice ? choice->context() : ctx;
    QF_ASSIGN_OR_RETURN(std::optional<std::vector<Batch>> batches, column_input(op, choice.get()));
    if (batches) {
      for (const Batch& batch : *batches) QF_TRY(bulk.add(read, batch));
    } else {
      QF_TRY(gather_bulk(*op.input, read, bulk));
    }
  }
  if (!ctx.scope) {
    return std::unexpected(
        std::string("internal error: WritePart operator reached with no open write transaction"));
  }
  QF_TRY(bulk.apply(ctx));
  op.batches.computed = true;
  return Batch{};
}

}  // namespace

BatchResult write_part_next(ExecOp::WritePart& op, const PipelineContext& ctx) {
  Materialized<Batch>& out = op.batches;
  if (op.bulk && !out.computed) {
    if (std::optional<BulkWrite> bulk = BulkWrite::of(op.part)) return pull_bulk(op, ctx, *bulk);
  }
  if (!out.computed) {
    std::vector<Batch> batches;
    {
      std::unique_ptr<CommittedChoice> choice = CommittedChoice::begin(op, ctx);
      const PipelineContext& read = choice ? choice->context() : ctx;
      QF_ASSIGN_OR_RETURN(std::optional<std::vector<Batch>> made, column_input(op, choice.get()));
      if (made) batches = std::move(*made);
      while (!made) {
        QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, read));
        if (batch.empty()) break;
        batches.push_back(std::move(batch));
      }
    }
    if (!ctx.scope) {
      return std::unexpected(
          std::string("internal error: WritePart operator reached with no open write transaction"));
    }
    QF_ASSIGN_OR_RETURN(out.items,
                        run_write_part(ctx, std::move(batches), op.part, op.output_read));
    out.computed = true;
  }
  // Empty batches (a MERGE that matched nothing) are skipped: an empty
  // batch ends the input.
  while (out.cursor < out.items.size() && out.items[out.cursor].empty()) ++out.cursor;
  if (out.cursor == out.items.size()) {
    std::vector<Batch>().swap(out.items);
    out.cursor = 0;
    return Batch{};
  }
  return std::move(out.items[out.cursor++]);
}

}  // namespace quilfen::read
