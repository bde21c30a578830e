// The cross product of the row pipeline: a join without key makes its pairs
// as they are pulled, holding a block of rows, never the pairs, and a cross
// product whose pairs the plan counts is counted from its sides.
//
// The Filters over an inner cross product are decided on each pair before
// its row is made. A comparison whose two sides each read one side's names
// (a.v < b.v) compares values computed once per row of each side; any other
// condition that reads the rows only through properties (abs(a.v - b.v) <
// 10) is evaluated over one scratch row that binds each name it reads to a
// map of just those properties, made once per row of its side. Only the
// remaining conditions look at the joined row.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/expr/value_model.h"
#include "exec/read/expansion.h"
#include "exec/read/filter.h"
#include "exec/read/join_keys.h"
#include "exec/read/join_state.h"
#include "exec/read/slot.h"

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

// Whether a and b compare as the comparison condition asks (as the row
// filter decides it).
bool compares(CondKind kind, const Value& a, const Value& b) {
  if (kind == CondKind::Eq || kind == CondKind::Ne) {
    const Value eq = expr::values_equal(a, b);
    if (!eq.is_bool()) return false;
    return kind == CondKind::Eq ? eq.as_bool() : !eq.as_bool();
  }
  const expr::Order o = expr::compare_values(a, b);
  switch (kind) {
    case CondKind::Lt: return o == expr::Order::Less;
    case CondKind::Gt: return o == expr::Order::Greater;
    case CondKind::Le: return o == expr::Order::Less || o == expr::Order::Equal;
    case CondKind::Ge: return o == expr::Order::Greater || o == expr::Order::Equal;
    default: return false;
  }
}

// The (variable, key) pairs e reads; false when it reads a variable in any
// other way, or holds a form whose inner names are its own.
bool property_reads(const parser::Expr& e, std::vector<std::pair<std::string, std::string>>& out) {
  return reads_only_properties(e, [&](const parser::Expr::Prop& p) {
    std::pair<std::string, std::string> ref{p.variable, p.key};
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    return true;
  });
}

// How a pair test reads its inputs, which are computed per row of a side:
// `split`: the comparison's probe-side and build-side values; otherwise one
// map per name the condition reads, bound in the scratch row.
struct PairTest {
  const FilterCondition* cond = nullptr;
  bool split = false;
  bool probe_left = true;  // split: the left side reads the probe row
  // Not split: per name, its keys, whether it is a build name, its slot.
  struct Name {
    std::string name;
    std::vector<std::string> keys;
    bool build = false;
  };
  std::vector<Name> names;
  size_t first_input = 0;  // of the side's inputs: split one each, else one per name of the side
};

class PairFilter {
 public:
  PairFilter(const PipelineContext& ctx, const ExecOp::HashJoin& op)
      : ctx_(ctx), ectx_(ctx.eval()), scratch_(ctx.layout) {
    // The tests and inputs point into these: they never grow past them.
    conds_.reserve(op.filters.size());
    tests_.reserve(op.filters.size());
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
  std::expected<bool, std::string> passes(CrossState& c, const Row& probe, size_t inner) {
    if (tests_.empty()) return true;
    const bool new_outer = c.inputs_of != c.at_outer;
    if (new_outer) {
      QF_ASSIGN_OR_RETURN(c.outer_inputs, inputs(probe, false));
      c.inputs_of = c.at_outer;
    }
    if (c.inner_inputs.size() != c.inner.size()) {
      c.inner_inputs.clear();
      for (const Row& r : c.inner) {
        QF_ASSIGN_OR_RETURN(std::vector<Value> in, inputs(r, true));
        c.inner_inputs.push_back(std::move(in));
      }
    }
    const std::vector<Value>& outer = c.outer_inputs;
    const std::vector<Value>& built = c.inner_inputs[inner];
    for (const Test& t : tests_) {
      if (t.split) {
        const Value& p = outer[t.first_input];
        const Value& b = built[t.first_input_build];
        if (!(t.probe_left ? compares(t.cond->kind, p, b) : compares(t.cond->kind, b, p))) {
          return false;
        }
        continue;
      }
      // With one such test the scratch row keeps the probe names' maps
      // until the outer row changes.
      const bool all = new_outer || scratch_outer_ != c.at_outer || map_tests_ > 1;
      scratch_outer_ = c.at_outer;
      size_t at_probe = t.first_input, at_build = t.first_input_build;
      for (size_t k = 0; k < t.names.size(); ++k) {
        if (!t.names[k].build) {
          if (all) t.slots[k].set(scratch_, row::RowSlot(outer[at_probe]));
          ++at_probe;
          continue;
        }
        t.slots[k].set(scratch_, row::RowSlot(built[at_build++]));
      }
      QF_ASSIGN_OR_RETURN(bool pass, eval_filter_condition(ectx_, scratch_, *t.cond));
      if (!pass) return false;
    }
    return true;
  }

  // The conditions left to the joined row.
  const std::vector<const FilterCondition*>& on_joined() const { return on_joined_; }

 private:
  struct Test : PairTest {
    size_t first_input_build = 0;
    std::vector<Slot> slots;
  };

  // A condition is decided only where the ones below it hold: from the
  // first one left to the joined row, the rest are too.
  void classify(const FilterCondition& c, const binding::VariableSet& build_names) {
    std::vector<std::pair<std::string, std::string>> left, right;
    if (!on_joined_.empty() || !property_reads(*c.left, left) ||
        (c.right && !property_reads(*c.right, right))) {
      on_joined_.push_back(&c);
      return;
    }
    auto side_of = [&](const auto& refs) {
      int side = -1;  // -1 none, 0 probe, 1 build, 2 both
      for (const auto& [var, key] : refs) {
        const int s = build_names.contains(var) ? 1 : 0;
        side = side == -1 ? s : (side == s ? s : 2);
      }
      return side;
    };
    Test t;
    t.cond = &c;
    const int l = side_of(left), r = c.right ? side_of(right) : -1;
    if (c.kind != CondKind::Expr && ((l == 0 && r == 1) || (l == 1 && r == 0))) {
      t.split = true;
      t.probe_left = l == 0;
      t.first_input = probe_exprs_.size();
      t.first_input_build = build_exprs_.size();
      probe_exprs_.push_back({t.probe_left ? c.left : c.right, {}});
      build_exprs_.push_back({t.probe_left ? c.right : c.left, {}});
      tests_.push_back(std::move(t));
      return;
    }
    std::vector<std::pair<std::string, std::string>> refs = left;
    for (auto& ref : right) {
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
    }
    t.first_input = probe_exprs_.size();
    t.first_input_build = build_exprs_.size();
    for (const auto& [var, key] : refs) {
      auto it = std::find_if(t.names.begin(), t.names.end(),
                             [&](const PairTest::Name& n) { return n.name == var; });
      if (it == t.names.end()) {
        t.names.push_back({var, {}, build_names.contains(var)});
        it = t.names.end() - 1;
      }
      it->keys.push_back(key);
    }
    // Probe names first then build names, each in the order of `names`.
    std::stable_partition(t.names.begin(), t.names.end(),
                          [](const PairTest::Name& n) { return !n.build; });
    ++map_tests_;
    for (const PairTest::Name& n : t.names) {
      (n.build ? build_exprs_ : probe_exprs_).push_back({nullptr, &n.keys});
      t.slots.emplace_back(ctx_, n.name);
    }
    tests_.push_back(std::move(t));
    // The names' strings move with the test; point the inputs at its copy.
    Test& kept = tests_.back();
    size_t p = kept.first_input, b = kept.first_input_build;
    for (size_t k = 0; k < kept.names.size(); ++k) {
      auto& input = kept.names[k].build ? build_exprs_[b++] : probe_exprs_[p++];
      input.name = &kept.names[k].name;
      input.keys = &kept.names[k].keys;
      kept.slots[k] = Slot(ctx_, kept.names[k].name);
    }
  }

  // A side's input: a comparison side's expression, or a name and the keys
  // whose map it is.
  struct Input {
    const parser::Expr* expr = nullptr;
    const std::vector<std::string>* keys = nullptr;
    const std::string* name = nullptr;
  };

  // A name's map of the keys: read from the node or relationship it binds;
  // any other binding is read as the evaluator reads its properties: a
  // value (a path's map too) is itself (null reads as null, a map as a
  // map), and a list of relationships has none to read.
  std::expected<Value, std::string> map_of(const Row& row, const Input& in) const {
    const row::RowSlot* s = row.get(*in.name);
    if (!s) return Value::null();
    const uint64_t* node = s->node_id();
    const uint64_t* rel = s->relationship_id();
    if (!node && !rel) {
      if (s->relationship_list()) return expr::relationship_list_property_error(in.keys->front());
      QF_ASSIGN_OR_RETURN(const Value* path, expr::path_slot_map(ctx_.caches(), ctx_.graph,
                                                                 ctx_.txn, *s, ectx_.interrupt()));
      if (path) return *path;
      if (const Value* v = s->value()) return *v;
      return Value::null();
    }
    ValueMap m;
    for (const std::string& key : *in.keys) {
      expr::PropsResult v =
          node ? expr::node_property(ctx_.caches(), ctx_.graph, ctx_.txn, *node, key)
               : expr::relationship_property(ctx_.caches(), ctx_.graph, ctx_.txn, *rel, key,
                                             ectx_.interrupt());
      if (!v) return std::unexpected(std::move(v.error()));
      if (!*v) {
        return std::unexpected(node ? "node not found: " + std::to_string(*node)
                                    : expr::edge_not_found_error(*rel));
      }
      m.set(key, std::move(**v));
    }
    return Value::map(std::move(m));
  }

  std::expected<std::vector<Value>, std::string> inputs(const Row& row, bool build) const {
    const std::vector<Input>& side = build ? build_exprs_ : probe_exprs_;
    std::vector<Value> out;
    out.reserve(side.size());
    for (const Input& in : side) {
      if (in.expr) {
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx_, row, *in.expr));
        out.push_back(std::move(v));
      } else {
        QF_ASSIGN_OR_RETURN(Value v, map_of(row, in));
        out.push_back(std::move(v));
      }
    }
    return out;
  }

  const PipelineContext& ctx_;
  const expr::EvalContext ectx_;
  std::vector<FilterCondition> conds_;
  std::vector<Test> tests_;
  std::vector<Input> probe_exprs_, build_exprs_;
  std::vector<const FilterCondition*> on_joined_;
  size_t map_tests_ = 0;
  Row scratch_;
  size_t scratch_outer_ = SIZE_MAX;  // the outer row whose maps scratch_ holds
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

std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx);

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

// The rows an operator hands out, pulled and dropped batch by batch (a
// cross product's counted from its sides).
std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx) {
  return base::with_stack_guard([&]() -> std::expected<uint64_t, std::string> {
    if (auto* join = std::get_if<ExecOp::HashJoin>(&op.v); join && pairs_all_count(*join)) {
      return count_pairs(*join, ctx);
    }
    uint64_t n = 0;
    for (;;) {
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(op, ctx));
      if (batch.empty()) return n;
      n += batch.size();
    }
  });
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
    QF_TRY(pair_up(c, op, ctx, op.pending));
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
