// The pull of the WritePart operator: its whole input gathered, then the
// clause applied (see write_part.h).
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/read/write_part.h"

namespace quilfen::read {

namespace {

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

BatchResult pull_bulk(ExecOp::WritePart& op, const PipelineContext& ctx, BulkWrite& bulk) {
  QF_TRY(gather_bulk(*op.input, ctx, bulk));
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
    for (;;) {
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
      if (batch.empty()) break;
      batches.push_back(std::move(batch));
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
