// The cross product of the row pipeline: a join without key makes its pairs
// as they are pulled, holding a block of rows, never the pairs, and a cross
// product whose pairs the plan counts is counted from its sides.
//
// The Filters over an inner cross product are decided on each pair before
// its row is made. A comparison whose two sides each read one side's names
// (a.v < b.v) compares values computed once per row of each side; any other
// condition that reads the rows only through properties (abs(a.v - b.v) <
// 10) runs prepared (exec/expr/prepared.h) over its property reads, each
// computed once per row of its side. Only the remaining conditions look at
// the joined row.
#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/eval.h"
#include "exec/expr/prepared.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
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

using CondKind = FilterCondition::Kind;

// How a condition over an inner cross product is decided on a pair.
// `split`: a comparison whose sides each read one side's names, its sides'
// values computed once per row of each side; otherwise the condition's
// prepared form, whose property reads are computed once per row of their
// side.
struct PairTest {
  const FilterCondition* cond = nullptr;
  bool split = false;
  bool probe_left = true;                   // split: the left side reads the probe row
  size_t probe_input = 0, build_input = 0;  // split: the sides' inputs
  std::optional<expr::PreparedExpr> left, right;
};

class PairFilter {
 public:
  PairFilter(const PipelineContext& ctx, const ExecOp::HashJoin& op) : ectx_(ctx.eval()) {
    // The tests point into conds_: it never grows past this.
    conds_.reserve(op.filters.size());
    for (const logical::FilterPredicate& p : op.filters) {
      auto c = filter_expr_to_where_clause(p);
      if (!c) {
        error_ = c.error();
        return;
      }
      conds_.push_back(*c);
    }
    for (const FilterCondition& c : conds_) classify(c, op.build_names);
  }

  const std::string& error() const { return error_; }

  // Whether the pair passes the tests made before its row: computes the
  // outer row's inputs when it changed and the inner rows' when missing.
  // An input that failed fails the pair only when a test reads it, as the
  // condition would on the joined row.
  std::expected<bool, std::string> passes(CrossState& c, const Row& probe, size_t inner) {
    if (tests_.empty()) return true;
    if (c.inputs_of != c.at_outer) {
      c.outer_inputs = inputs(probe, false);
      c.inputs_of = c.at_outer;
    }
    if (c.inner_inputs.size() != c.inner.size()) {
      c.inner_inputs.clear();
      for (const Row& r : c.inner) c.inner_inputs.push_back(inputs(r, true));
    }
    const expr::PreparedInputs in{{c.outer_inputs, c.inner_inputs[inner]}};
    for (const PairTest& t : tests_) {
      QF_ASSIGN_OR_RETURN(bool pass, t.split ? split_passes(t, in) : prepared_passes(t, in));
      if (!pass) return false;
    }
    return true;
  }

  // The conditions left to the joined row.
  const std::vector<const FilterCondition*>& on_joined() const { return on_joined_; }

 private:
  static std::expected<bool, std::string> split_passes(const PairTest& t,
                                                       const expr::PreparedInputs& in) {
    const expr::EvalResult& p = in.side[0][t.probe_input];
    const expr::EvalResult& b = in.side[1][t.build_input];
    const expr::EvalResult& l = t.probe_left ? p : b;
    const expr::EvalResult& r = t.probe_left ? b : p;
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    return condition_compares(t.cond->kind, *l, *r);
  }

  // As eval_filter_condition decides the condition on the joined row.
  std::expected<bool, std::string> prepared_passes(const PairTest& t,
                                                   const expr::PreparedInputs& in) const {
    // pair_up runs inside the stack guard.
    QF_ASSIGN_OR_RETURN(Value a, t.left->eval_in_guard(ectx_, in));
    if (t.cond->kind == CondKind::Expr) return a.is_bool() && a.as_bool();
    if (const Value* b = t.right->constant()) return condition_compares(t.cond->kind, a, *b);
    QF_ASSIGN_OR_RETURN(Value b, t.right->eval_in_guard(ectx_, in));
    return condition_compares(t.cond->kind, a, b);
  }

  // The side whose names e reads: 0 the probe side, 1 the build side, 2
  // both, -1 none; nothing when it reads a name other than through a
  // property or holds a form with names of its own.
  static std::optional<int> side_of(const parser::Expr& e,
                                    const binding::VariableSet& build_names) {
    int side = -1;
    const bool props = reads_only_properties(e, [&](const parser::Expr::Prop& p) {
      const int s = build_names.contains(p.variable) ? 1 : 0;
      side = side == -1 ? s : (side == s ? s : 2);
      return true;
    });
    if (!props) return std::nullopt;
    return side;
  }

  // A condition is decided only where the ones below it hold: from the
  // first one left to the joined row, the rest are too.
  void classify(const FilterCondition& c, const binding::VariableSet& build_names) {
    std::optional<int> l, r = -1;
    if (on_joined_.empty()) {
      l = side_of(*c.left, build_names);
      if (c.right) r = side_of(*c.right, build_names);
    }
    if (!l || !r) {
      on_joined_.push_back(&c);
      return;
    }
    PairTest t;
    t.cond = &c;
    if (c.kind != CondKind::Expr && ((*l == 0 && *r == 1) || (*l == 1 && *r == 0))) {
      t.split = true;
      t.probe_left = *l == 0;
      t.probe_input = add_input(t.probe_left ? c.left : c.right, 0);
      t.build_input = add_input(t.probe_left ? c.right : c.left, 1);
      tests_.push_back(std::move(t));
      return;
    }
    auto place_of = [&](const parser::Expr::Prop& p) -> std::optional<expr::InputPlace> {
      // A variable read stays with the joined row: its binding may not be a value.
      if (p.key.empty()) return std::nullopt;
      const uint8_t side = build_names.contains(p.variable) ? 1 : 0;
      return expr::InputPlace{side, static_cast<uint32_t>(add_read(p, side))};
    };
    t.left = expr::PreparedExpr::prepare(ectx_, *c.left, place_of);
    if (c.right) t.right = expr::PreparedExpr::prepare(ectx_, *c.right, place_of);
    if (!t.left || (c.right && !t.right)) {
      on_joined_.push_back(&c);
      return;
    }
    tests_.push_back(std::move(t));
  }

  // The input of a side that evaluates a split comparison's side e.
  size_t add_input(const parser::Expr* e, uint8_t side) {
    std::vector<const parser::Expr*>& inputs = side == 1 ? build_exprs_ : probe_exprs_;
    inputs.push_back(e);
    return inputs.size() - 1;
  }

  // The input of a side that reads v.k, shared by every test that reads it.
  size_t add_read(const parser::Expr::Prop& p, uint8_t side) {
    std::vector<const parser::Expr*>& inputs = side == 1 ? build_exprs_ : probe_exprs_;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto* q = inputs[i]->as<parser::Expr::Prop>();
      if (q && q->variable == p.variable && q->key == p.key) return i;
    }
    inputs.push_back(&reads_.emplace_back(parser::Expr::Prop{p.variable, p.key}));
    return inputs.size() - 1;
  }

  std::vector<expr::EvalResult> inputs(const Row& row, bool build) const {
    const std::vector<const parser::Expr*>& side = build ? build_exprs_ : probe_exprs_;
    std::vector<expr::EvalResult> out;
    out.reserve(side.size());
    for (const parser::Expr* e : side) out.push_back(expr::eval(ectx_, row, *e));
    return out;
  }

  const expr::EvalContext ectx_;
  std::vector<FilterCondition> conds_;
  std::vector<PairTest> tests_;
  std::deque<parser::Expr> reads_;  // the property reads the prepared tests read
  std::vector<const parser::Expr*> probe_exprs_, build_exprs_;
  std::vector<const FilterCondition*> on_joined_;
  std::string error_;
};

// Queues the pair of a probe and a build row when no uniqueness list keeps
// them apart, the cross product's filters hold and the optional join's
// condition holds; returns whether it did. `last` lets the pair take the
// probe row itself.
std::expected<bool, std::string> pair_rows(const ExecOp::HashJoin& op, const PipelineContext& ctx,
                                           const std::optional<FilterCondition>& condition,
                                           PairFilter* filter, CrossState& c, Row& probe,
                                           size_t inner, bool last, std::deque<Row>& out) {
  const Row& build = c.inner[inner];
  if (!rels_apart(ctx, probe, build, op.rels_apart)) return false;
  if (filter) {
    QF_ASSIGN_OR_RETURN(bool pass, filter->passes(c, probe, inner));
    if (!pass) return false;
  }
  const bool row_tests = condition || (filter && !filter->on_joined().empty());
  if (last && !row_tests) {
    merge_rows(probe, build);
    out.push_back(std::move(probe));
    return true;
  }
  Row joined = probe;
  merge_rows(joined, build);
  if (condition) {
    QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ctx.eval(), joined, *condition));
    if (!keep) return false;
  }
  if (filter) {
    for (const FilterCondition* cond : filter->on_joined()) {
      QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ctx.eval(), joined, *cond));
      if (!keep) return false;
    }
  }
  out.push_back(std::move(joined));
  return true;
}

// Pairs the outer rows with the inner rows, outer-major, until a batch of
// rows is queued or every pair is made. Holding the whole build side, an
// optional join answers an outer row without partner as soon as its pairs
// are done; a blocked one answers them when the block's run ends.
std::expected<void, std::string> pair_up(CrossState& c, const ExecOp::HashJoin& op,
                                         const PipelineContext& ctx, std::deque<Row>& out) {
  std::optional<FilterCondition> condition;
  if (op.condition) {
    QF_ASSIGN_OR_RETURN(condition, filter_expr_to_where_clause(*op.condition));
  }
  std::optional<PairFilter> filter;
  if (!op.filters.empty()) {
    filter.emplace(ctx, op);
    if (!filter->error().empty()) return std::unexpected(filter->error());
  }
  while (out.size() < kBatchRows && c.at_outer < c.outer.size()) {
    Row& probe = c.outer[c.at_outer];
    if (c.at_inner < c.inner.size()) {
      if (base::interrupted_at(ctx.query.statement.interrupt(), c.pairs++, kPairsPerInterruptCheck))
        return base::interrupted_error();
      const bool last = !c.blocked && c.at_inner + 1 == c.inner.size();
      QF_ASSIGN_OR_RETURN(bool joined, pair_rows(op, ctx, condition, filter ? &*filter : nullptr, c,
                                                 probe, c.at_inner++, last, out));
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
      c.inner_inputs.clear();
      c.at_outer = 0;
      c.at_inner = 0;
      return true;
    }
    c.run.reset();
    c.inner.clear();
    c.inner_inputs.clear();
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
