// The cross product of the row pipeline: a join without key makes its pairs
// as they are pulled, holding a block of rows, never the pairs, and a cross
// product whose pairs the plan counts is counted from its sides.
//
// The Filters over an inner cross product are decided on each pair before
// its row is made (exec/read/join_pairs.h).
#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/eval.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
#include "exec/read/join_pairs.h"
#include "exec/read/join_state.h"

namespace quilfen::read {

namespace {

// Pairs looked at between two looks at the interrupt: a condition or a
// uniqueness list may refuse every pair, so no row leaves to be counted by
// the pulls above.
constexpr uint64_t kPairsPerInterruptCheck = 4096;

// Reads the build side up to one row past the block: held whole when it
// ends within it, else the first rows of a blocked join whose first run
// goes on.
std::expected<void, std::string> start_cross(JoinState& state, ExecOp::HashJoin& op,
                                             const PipelineContext& ctx) {
  CrossState& c = state.cross.emplace();
  const PipelineContext build_ctx = build_context(ctx);
  for (;;) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.build, build_ctx));
    if (batch.empty()) return {};
    for (Row& r : batch) c.inner.push_back(std::move(r));
    if (c.inner.size() > op.block_rows && op.build_plan) break;
  }
  c.blocked = true;
  c.run = std::move(op.build);
  return {};
}

// Whether the pair passes the tests made before its row: reads the inputs
// of the outer rows when they changed and the inner rows' when missing,
// each side's for all of its rows at once.
std::expected<bool, std::string> pair_passes(CrossState& c, const PairFilter& filter,
                                             const expr::EvalContext& ectx, size_t inner) {
  if (!filter.has_tests()) return true;
  if (c.inputs_of == SIZE_MAX) {
    QF_ASSIGN_OR_RETURN(c.outer_inputs, filter.inputs(ectx, c.outer, false));
    c.inputs_of = 0;
  }
  if (c.inner_inputs.rows != c.inner.size()) {
    QF_ASSIGN_OR_RETURN(c.inner_inputs, filter.inputs(ectx, c.inner, true));
  }
  return filter.passes(ectx, c.outer_inputs.row(c.at_outer), c.inner_inputs.row(inner));
}

// Queues the pair of a probe and a build row when no uniqueness list keeps
// them apart, the cross product's filters hold and the optional join's
// condition holds; returns whether it did. `last` lets the pair take the
// probe row itself.
std::expected<bool, std::string> pair_rows(const ExecOp::HashJoin& op, const PipelineContext& ctx,
                                           RowConditions* condition, RowConditions* joined_tests,
                                           const PairFilter* filter, CrossState& c, Row& probe,
                                           size_t inner, bool last, std::deque<Row>& out) {
  const Row& build = c.inner[inner];
  if (!rels_apart(ctx, probe, build, op.rels_apart)) return false;
  if (filter) {
    QF_ASSIGN_OR_RETURN(bool pass, pair_passes(c, *filter, ctx.eval(), inner));
    if (!pass) return false;
  }
  const bool row_tests = condition || joined_tests;
  if (!row_tests && op.kept) {
    out.push_back(pair_row(op, probe, build));
    return true;
  }
  if (last && !row_tests) {
    merge_rows(probe, build);
    out.push_back(std::move(probe));
    return true;
  }
  Row joined = joined_row(probe, build);
  for (RowConditions* tests : {condition, joined_tests}) {
    if (!tests) continue;
    QF_ASSIGN_OR_RETURN(bool keep, tests->passes(joined));
    if (!keep) return false;
  }
  out.push_back(kept_row(op, std::move(joined)));
  return true;
}

// Pairs the outer rows with the inner rows, outer-major, until a batch of
// rows is queued or every pair is made. Holding the whole build side, an
// optional join answers an outer row without partner as soon as its pairs
// are done; a blocked one answers them when the block's run ends.
std::expected<void, std::string> pair_up(CrossState& c, const ExecOp::HashJoin& op,
                                         const PipelineContext& ctx, std::deque<Row>& out) {
  const expr::EvalContext ectx = ctx.eval();
  std::vector<FilterCondition> condition;
  if (op.condition) {
    QF_ASSIGN_OR_RETURN(FilterCondition cond, filter_expr_to_where_clause(*op.condition));
    condition.push_back(cond);
  }
  if (!op.filters.empty() && !c.filter) {
    c.filter = std::make_unique<PairFilter>(ectx, op.filters, op.build_names);
  }
  const PairFilter* filter = c.filter.get();
  if (filter && !filter->error().empty()) return std::unexpected(filter->error());
  // The conditions decided on joined rows, prepared once for the pull.
  std::optional<RowConditions> condition_tests, joined_tests;
  if (!condition.empty()) condition_tests.emplace(ectx, condition);
  if (filter && !filter->on_joined().empty()) joined_tests.emplace(ectx, filter->on_joined());
  while (out.size() < kBatchRows && c.at_outer < c.outer.size()) {
    Row& probe = c.outer[c.at_outer];
    if (c.at_inner < c.inner.size()) {
      if (base::interrupted_at(ctx.query.statement.interrupt(), c.pairs++, kPairsPerInterruptCheck))
        return base::interrupted_error();
      const bool last = !c.blocked && c.at_inner + 1 == c.inner.size();
      QF_ASSIGN_OR_RETURN(bool joined,
                          pair_rows(op, ctx, condition_tests ? &*condition_tests : nullptr,
                                    joined_tests ? &*joined_tests : nullptr, filter, c, probe,
                                    c.at_inner++, last, out));
      if (joined && op.null_vars) c.matched[c.at_outer] = true;
      continue;
    }
    if (!c.blocked && op.null_vars && !c.matched[c.at_outer]) {
      bind_nulls(probe, *op.null_vars);
      out.push_back(std::move(probe));
    }
    ++c.at_outer;
    c.at_inner = 0;
  }
  return {};
}

// Starts the pairs of new outer rows.
void take_outer(CrossState& c, std::vector<Row> rows) {
  c.outer = std::move(rows);
  c.inputs_of = SIZE_MAX;
  c.at_outer = 0;
  c.at_inner = 0;
  c.matched.assign(c.outer.size(), false);
}

// Blocked: reads the next block of probe rows (empty when the probe side
// is done).
std::expected<std::vector<Row>, std::string> next_block(JoinState& state, ExecOp::HashJoin& op,
                                                        const PipelineContext& ctx) {
  std::vector<Row> block;
  while (block.size() < op.block_rows) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_probe_batch(state, op, ctx));
    if (batch.empty()) break;
    for (Row& r : batch) block.push_back(std::move(r));
  }
  return block;
}

// Blocked: moves on to the next build batch of the block's run, or, when
// the run ended, answers the block's rows without partner and starts the
// next block with a new run. False when the probe side is done.
std::expected<bool, std::string> advance_blocked(JoinState& state, ExecOp::HashJoin& op,
                                                 const PipelineContext& ctx) {
  CrossState& c = *state.cross;
  if (c.run) {
    QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*c.run, build_context(ctx)));
    if (!batch.empty()) {
      c.inner = std::move(batch);
      c.inner_inputs = {};
      c.at_outer = 0;
      c.at_inner = 0;
      return true;
    }
    c.run.reset();
    c.inner.clear();
    c.inner_inputs = {};
    if (op.null_vars) {
      for (size_t i = 0; i < c.outer.size(); ++i) {
        if (c.matched[i]) continue;
        bind_nulls(c.outer[i], *op.null_vars);
        op.pending.push_back(std::move(c.outer[i]));
      }
    }
  }
  QF_ASSIGN_OR_RETURN(std::vector<Row> block, next_block(state, op, ctx));
  if (block.empty()) return false;
  take_outer(c, std::move(block));
  // Nothing to pair until the run's first batch comes.
  c.at_outer = c.outer.size();
  c.run = instantiate_plan(*op.build_plan, IdRestrictions{});
  return true;
}

// Whether the join's rows are counted from its sides: the plan marks a
// cross product whose pairs all count, and the join is not pulled yet.
bool pairs_all_count(const ExecOp::HashJoin& op) { return op.pairs_counted && !op.state; }

// The rows of a cross product whose pairs all count: the product of its
// sides' rows (an optional join keeps each probe row once when the build
// side is empty).
std::expected<uint64_t, std::string> count_pairs(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  // Both sides run whole, as pairing them would, so that a failure on
  // either side still ends the statement.
  QF_ASSIGN_OR_RETURN(uint64_t build, count_rows(*op.build, build_context(ctx)));
  QF_ASSIGN_OR_RETURN(uint64_t probe, count_rows(*op.probe, ctx));
  if (build == 0 && !op.null_vars) return 0;
  uint64_t pairs;
  if (__builtin_mul_overflow(probe, std::max<uint64_t>(build, 1), &pairs) ||
      pairs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(std::string("integer overflow: count(*) of a cross product"));
  }
  return pairs;
}

}  // namespace

BatchResult cross_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx) {
  if (!op.state) {
    auto state = std::make_unique<JoinState>();
    // A probe side that writes finishes before the build side reads.
    if (op.probe_writes) {
      QF_ASSIGN_OR_RETURN(state->written, drain(*op.probe, ctx));
    }
    QF_TRY(start_cross(*state, op, ctx));
    if (state->cross->blocked) {
      // The first block meets the build rows read so far, then the rest of
      // the first run.
      QF_ASSIGN_OR_RETURN(std::vector<Row> block, next_block(*state, op, ctx));
      CrossState& c = *state->cross;
      if (block.empty()) {
        // No probe row: the rest of the build side is not read.
        c.run.reset();
        c.inner.clear();
      }
      take_outer(c, std::move(block));
    }
    op.state.reset(state.release());
  }
  JoinState& state = *op.state;
  CrossState& c = *state.cross;
  for (;;) {
    // One stack check for the pairs' prepared filters (see PairFilter).
    QF_TRY(base::with_stack_guard([&] { return pair_up(c, op, ctx, op.pending); }));
    if (op.pending.size() >= kBatchRows) break;
    if (c.blocked) {
      QF_ASSIGN_OR_RETURN(bool more, advance_blocked(state, op, ctx));
      if (!more) break;
      continue;
    }
    QF_ASSIGN_OR_RETURN(Batch batch, next_probe_batch(state, op, ctx));
    if (batch.empty()) break;
    take_outer(c, std::move(batch));
  }
  return drain_pending(op.pending);
}

std::optional<std::expected<uint64_t, std::string>> count_cross_pairs(ExecOp& op,
                                                                      const PipelineContext& ctx) {
  auto* join = std::get_if<ExecOp::HashJoin>(&op.v);
  if (!join || !pairs_all_count(*join)) return std::nullopt;
  return count_pairs(*join, ctx);
}

}  // namespace quilfen::read
