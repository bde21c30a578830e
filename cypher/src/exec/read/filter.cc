#include "exec/read/filter.h"

#include <functional>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/read/expansion.h"
#include "exec/read/project_sort.h"
#include "exec/read/slot.h"
#include "exec/read/trails.h"
#include "parser/semantic_kinds.h"
#include "plan/optimize/push_down.h"

namespace quilfen::read {

using logical::FilterPredicate;
using CondKind = FilterCondition::Kind;

std::expected<FilterCondition, std::string> filter_expr_to_where_clause(
    const FilterPredicate& predicate) {
  return std::visit(
      [](const auto& p) -> std::expected<FilterCondition, std::string> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, FilterPredicate::HasLabel>) {
          return std::unexpected(
              std::string("internal error: a label test has no filter condition"));
        } else if constexpr (std::is_same_v<T, FilterPredicate::Expr>) {
          return FilterCondition{CondKind::Expr, &p.expr, nullptr};
        } else {
          return FilterCondition{static_cast<CondKind>(T::op), &p.left, &p.right};
        }
      },
      predicate.v);
}

bool reads_only_properties(const parser::Expr& e,
                           const std::function<bool(const parser::Expr::Prop&)>& read) {
  return base::with_stack_guard([&]() -> bool {
    if (e.is<parser::Expr::Literal>() || e.is<parser::Expr::Param>()) return true;
    if (const auto* p = e.as<parser::Expr::Prop>()) return !p->key.empty() && read(*p);
    if (const auto* f = e.as<parser::Expr::FunctionCall>()) {
      if (parser::is_nondeterministic_function(f->name)) return false;
    } else if (!e.is<parser::Expr::BinaryOp>() && !e.is<parser::Expr::Subscript>() &&
               !e.is<parser::Expr::IsNull>() && !e.is<parser::Expr::IsNotNull>() &&
               !e.is<parser::Expr::Not>() && !e.is<parser::Expr::Case>()) {
      return false;
    }
    return !parser::any_operand(
        e, [&](const parser::Expr& x) { return !reads_only_properties(x, read); });
  });
}

bool condition_compares(CondKind kind, const Value& a, const Value& b) {
  if (kind == CondKind::Eq || kind == CondKind::Ne) {
    Value eq = expr::values_equal(a, b);
    if (!eq.is_bool()) return false;
    return kind == CondKind::Eq ? eq.as_bool() : !eq.as_bool();
  }
  expr::Order o = expr::compare_values(a, b);
  switch (kind) {
    case CondKind::Lt: return o == expr::Order::Less;
    case CondKind::Gt: return o == expr::Order::Greater;
    case CondKind::Le: return o == expr::Order::Less || o == expr::Order::Equal;
    case CondKind::Ge: return o == expr::Order::Greater || o == expr::Order::Equal;
    default: return false;
  }
}

namespace {

bool compares(CondKind kind, const Value& a, const Value& b) {
  return condition_compares(kind, a, b);
}

// Whether e reads the row only through one property of `var` (set in `key`,
// or checked against it), with constants and deterministic operators around
// it: then its answer depends on that property's value alone.
bool reads_only_property(const parser::Expr& e, const std::string& var, const std::string*& key) {
  return reads_only_properties(e, [&](const parser::Expr::Prop& p) {
    if (p.variable != var || (key && *key != p.key)) return false;
    key = &p.key;
    return true;
  });
}

// A condition on the hop that reads its relationship through one property
// and nothing of the new node. Its relationships' values are read in bulk.
// `per_row` is the side read from the input row (r.w = a.x), evaluated once
// per row; without it the condition depends on the value alone (r.w < 10,
// r.w IN [1, 2], r.w IS NULL, 100 <= r.w) and is decided once per value.
struct RelTest {
  const FilterCondition* cond = nullptr;
  const std::string* key = nullptr;
  const parser::Expr* per_row = nullptr;
  bool property_on_left = true;
};

std::optional<RelTest> rel_test(const FilterCondition& c, const logical::ops::Hop& op) {
  const std::string* key = nullptr;
  const bool whole = reads_only_property(*c.left, op.rel_var, key) &&
                     (!c.right || reads_only_property(*c.right, op.rel_var, key));
  if (whole && key) return RelTest{&c, key, nullptr, true};
  if (c.kind == CondKind::Expr) return std::nullopt;
  for (bool left : {true, false}) {
    const parser::Expr* side = left ? c.left : c.right;
    const parser::Expr* other = left ? c.right : c.left;
    const auto* p = side->as<parser::Expr::Prop>();
    if (!p || p->key.empty() || p->variable != op.rel_var) continue;
    binding::VariableSet vars;
    binding::collect_variables(*other, vars);
    if (vars.contains(op.rel_var) || vars.contains(op.dst_var)) continue;
    return RelTest{&c, &p->key, other, left};
  }
  return std::nullopt;
}

// The hop's candidate (input row, relationship, end node) triples and the
// relationship ids beside them, kept in step as tests drop candidates.
struct Candidates {
  struct Hop {
    size_t row;
    uint64_t rel, dst;
  };
  std::vector<Hop> hops;
  std::vector<uint64_t> rels;

  void keep_only(const std::vector<uint8_t>& keep) {
    size_t n = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
      if (!keep[i]) continue;
      hops[n] = hops[i];
      rels[n] = rels[i];
      ++n;
    }
    hops.resize(n);
    rels.resize(n);
  }
};

// Decisions of the value-only tests of one key, by value: the values of a
// property repeat across a batch's relationships far more often than not.
// Integers are remembered; other values are decided each time.
class ValueDecisions {
 public:
  ValueDecisions(const PipelineContext& ctx, const ExecOp::ExpandFilter& op,
                 std::vector<const RelTest*> tests)
      : ctx_(ctx), op_(op), tests_(std::move(tests)), scratch_(ctx.layout) {}

  std::expected<bool, std::string> passes(const Value& v) {
    if (tests_.empty()) return true;
    const std::optional<int64_t> i = v.as_i64();
    if (i) {
      if (auto it = known_.find(*i); it != known_.end()) return it->second;
    }
    QF_ASSIGN_OR_RETURN(bool pass, decide(v));
    if (i) known_.emplace(*i, pass);
    return pass;
  }

 private:
  // The tests over a row that binds the relationship to a map holding only
  // the property: they read nothing else of it.
  std::expected<bool, std::string> decide(const Value& v) {
    ValueMap m;
    m.set(*tests_.front()->key, v);
    scratch_.set(op_.rel_var, row::RowSlot(Value::map(std::move(m))));
    const expr::EvalContext ectx = ctx_.eval();
    for (const RelTest* t : tests_) {
      QF_ASSIGN_OR_RETURN(bool pass, eval_filter_condition(ectx, scratch_, *t->cond));
      if (!pass) return false;
    }
    return true;
  }

  const PipelineContext& ctx_;
  const ExecOp::ExpandFilter& op_;
  std::vector<const RelTest*> tests_;
  Row scratch_;
  std::unordered_map<int64_t, bool> known_;
};

// Drops the candidates whose relationship fails one of a run of tests of
// one property: the property is read for all of them at once, tests that
// read the value alone are decided per value and the others per candidate,
// their row side once per input row.
std::expected<void, std::string> apply_rel_tests(const PipelineContext& ctx,
                                                 const std::vector<Row>& rows,
                                                 const ExecOp::ExpandFilter& op,
                                                 const std::vector<RelTest>& run,
                                                 Candidates& candidates) {
  const std::string& key = *run.front().key;
  std::vector<const RelTest*> by_value, by_row;
  for (const RelTest& t : run) (t.per_row ? by_row : by_value).push_back(&t);
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(auto values,
                      expr::relationship_property_values(ctx.caches(), ctx.graph, ctx.txn,
                                                         candidates.rels, key, ectx.interrupt()));
  ValueDecisions decisions(ctx, op, std::move(by_value));
  std::vector<Value> others(by_row.size());
  std::vector<uint8_t> keep(candidates.hops.size(), 0);
  for (size_t k = 0; k < candidates.hops.size(); ++k) {
    if (base::interrupted_at(ectx.interrupt(), k)) return base::interrupted_error();
    const Candidates::Hop& c = candidates.hops[k];
    if (!values[k]) return std::unexpected(expr::edge_not_found_error(c.rel));
    QF_ASSIGN_OR_RETURN(bool pass, decisions.passes(*values[k]));
    if (!pass) continue;
    const bool new_row = k == 0 || candidates.hops[k - 1].row != c.row;
    for (size_t t = 0; pass && t < by_row.size(); ++t) {
      if (new_row) {
        QF_ASSIGN_OR_RETURN(others[t], expr::eval(ectx, rows[c.row], *by_row[t]->per_row));
      }
      const RelTest& test = *by_row[t];
      pass = test.property_on_left ? compares(test.cond->kind, *values[k], others[t])
                                   : compares(test.cond->kind, others[t], *values[k]);
    }
    keep[k] = pass;
  }
  candidates.keep_only(keep);
  return {};
}

// Which of the row's relationships the hop may not take again: the ids the
// hop's unique names bind, read once per row; a name bound to a list leaves
// the test to holds_rel_id.
class TakenRels {
 public:
  TakenRels(const PipelineContext& ctx, const ExecOp::ExpandFilter& op) : ctx_(ctx), op_(op) {
    for (const std::string& name : op.unique_rels) slots_.emplace_back(ctx, name);
  }

  void read(const Row& row) {
    row_ = &row;
    ids_.clear();
    lists_ = false;
    for (const Slot& slot : slots_) {
      const row::RowSlot* s = slot.get(row);
      if (!s) continue;
      if (const uint64_t* id = s->relationship_id()) {
        ids_.push_back(*id);
      } else if (s->relationship_list()) {
        lists_ = true;
      }
    }
  }

  bool holds(uint64_t rel) const {
    if (lists_) return holds_rel_id(ctx_, *row_, op_.unique_rels, rel);
    return std::find(ids_.begin(), ids_.end(), rel) != ids_.end();
  }

 private:
  const PipelineContext& ctx_;
  const ExecOp::ExpandFilter& op_;
  std::vector<Slot> slots_;
  const Row* row_ = nullptr;
  std::vector<uint64_t> ids_;
  bool lists_ = false;
};

// Keeps the triples whose relationship passes the runs of tests that read
// its property alone: each relationship of the batch's sources is decided
// once, however many rows share its source.
std::expected<void, std::string> keep_passing(const PipelineContext& ctx,
                                              const ExecOp::ExpandFilter& op,
                                              std::span<const std::vector<RelTest>> runs,
                                              std::vector<Triple>& triples) {
  std::vector<uint8_t> keep(triples.size(), 1);
  std::vector<uint64_t> rels;
  std::vector<size_t> at;  // of the triples still kept
  const expr::EvalContext ectx = ctx.eval();
  for (const std::vector<RelTest>& run : runs) {
    rels.clear();
    at.clear();
    for (size_t i = 0; i < triples.size(); ++i) {
      if (!keep[i]) continue;
      rels.push_back(std::get<1>(triples[i]));
      at.push_back(i);
    }
    if (rels.empty()) break;
    QF_ASSIGN_OR_RETURN(auto values,
                        expr::relationship_property_values(ctx.caches(), ctx.graph, ctx.txn, rels,
                                                           *run.front().key, ectx.interrupt()));
    std::vector<const RelTest*> tests;
    for (const RelTest& t : run) tests.push_back(&t);
    ValueDecisions decisions(ctx, op, std::move(tests));
    for (size_t k = 0; k < rels.size(); ++k) {
      if (base::interrupted_at(ectx.interrupt(), k)) return base::interrupted_error();
      if (!values[k]) return std::unexpected(expr::edge_not_found_error(rels[k]));
      QF_ASSIGN_OR_RETURN(bool pass, decisions.passes(*values[k]));
      keep[at[k]] = pass;
    }
  }
  size_t n = 0;
  for (size_t i = 0; i < triples.size(); ++i) {
    if (keep[i]) triples[n++] = triples[i];
  }
  triples.resize(n);
  return {};
}

// The hop's neighbours of the rows' sources; `runs` drop relationships as
// they are looked up.
std::expected<NeighbourMap, std::string> hop_neighbours(
    const PipelineContext& ctx, const std::vector<Row>& rows, const ExecOp::ExpandFilter& op,
    std::span<const std::vector<RelTest>> runs) {
  std::vector<uint64_t> sources;
  const Slot src_slot(ctx, op.src_var);
  for (const Row& r : rows) {
    const row::RowSlot* s = src_slot.get(r);
    if (const uint64_t* id = s ? s->node_id() : nullptr) sources.push_back(*id);
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  NeighbourMap map;
  for (int dir : directions(op.is_incoming, op.is_undirected)) {
    if (sources.empty()) break;
    QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, sources, op.rel_type, dir));
    if (!runs.empty()) QF_TRY(keep_passing(ctx, op, runs, triples));
    map.add(triples);
  }
  map.seal();
  return map;
}

}  // namespace

bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f) {
  const logical::LogicalPlan::Expand* hop = filtered_hop(f);
  if (!hop) return false;
  // The Filters from the hop up to f, decided as expand_with_filter
  // decides them: f is read in batch when it falls in a run of
  // relationship tests, below every other condition on the hop.
  std::vector<const logical::LogicalPlan::Filter*> stack{&f};
  while (stack.back()->input && stack.back()->input->is<logical::LogicalPlan::Filter>()) {
    stack.push_back(&stack.back()->input->get<logical::LogicalPlan::Filter>());
  }
  bool in_runs = false;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::expected<FilterCondition, std::string> cond =
        filter_expr_to_where_clause((*it)->expression);
    if (!cond) return false;
    const binding::VariableSet vars = optimize::predicate_variables((*it)->expression);
    const bool on_hop = vars.contains(hop->rel_var) || vars.contains(hop->dst_var);
    if (!on_hop && !in_runs) continue;
    if (!on_hop || !rel_test(*cond, *hop)) return false;
    in_runs = true;
    if (*it == &f) return true;
  }
  return false;
}

std::expected<bool, std::string> eval_filter_condition(const expr::EvalContext& ctx, const Row& row,
                                                       const FilterCondition& c) {
  if (c.kind == CondKind::Expr) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, row, *c.left));
    return v.is_bool() && v.as_bool();
  }
  QF_ASSIGN_OR_RETURN(Value a, expr::eval(ctx, row, *c.left));
  QF_ASSIGN_OR_RETURN(Value b, expr::eval(ctx, row, *c.right));
  return compares(c.kind, a, b);
}

RowConditions::RowConditions(const expr::EvalContext& ctx,
                             const std::vector<FilterCondition>& conds, const std::string* fresh,
                             const std::vector<logical::ProjectionItem>* through)
    : ctx_(ctx), conds_(conds), fresh_(fresh), through_(through) {
  tests_.reserve(conds.size());
  auto place = [this](const parser::Expr::Prop& p) { return place_of(p); };
  for (const FilterCondition& c : conds) {
    Test t{&c, std::nullopt, std::nullopt};
    // The inputs a refused condition added are read by no test: the ones
    // shared with earlier tests come before them.
    const size_t known = inputs_.size();
    t.left = expr::PreparedExpr::prepare(ctx, *c.left, place);
    if (t.left && c.right) t.right = expr::PreparedExpr::prepare(ctx, *c.right, place);
    if (!t.left || (c.right && !t.right)) {
      t.left.reset();
      t.right.reset();
      inputs_.resize(known);
      while (reads_.size() > known) reads_.pop_back();
      row_per_element_ = true;
    } else {
      any_prepared_ = true;
    }
    tests_.push_back(std::move(t));
  }
  values_.resize(inputs_.size());
  for (const Input& in : inputs_) {
    if (in.fresh && !in.whole) row_per_element_ = true;
  }
}

std::optional<expr::InputPlace> RowConditions::place_of(const parser::Expr::Prop& p) {
  // The variable the row below the projection holds the name in.
  const std::string* source = &p.variable;
  bool renamed = false;
  if (through_) {
    for (const logical::ProjectionItem& item : *through_) {
      if (column_name(item) != p.variable) continue;
      source = &item.expr.as<parser::Expr::Prop>()->variable;
      renamed = true;
    }
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const auto* q = reads_[i].as<parser::Expr::Prop>();
    if (q->variable == *source && q->key == p.key) {
      return expr::InputPlace{0, static_cast<uint32_t>(i)};
    }
  }
  reads_.emplace_back(parser::Expr::Prop{*source, p.key});
  inputs_.push_back(Input{p.key.empty(), fresh_ && *source == *fresh_, renamed});
  return expr::InputPlace{0, static_cast<uint32_t>(inputs_.size() - 1)};
}

void RowConditions::read_input(const Row& row, size_t i) {
  const parser::Expr& read = reads_[i];
  const auto* p = read.as<parser::Expr::Prop>();
  // A renamed name whose source is unbound is bound, or not, by the
  // projection's own rule: the row is decided projected.
  if (inputs_[i].renamed && !row.get(p->variable, p->slot)) {
    by_row_ = true;
    return;
  }
  if (!inputs_[i].whole) {
    values_[i] = expr::eval(ctx_, row, read);
    return;
  }
  // A variable is read in place only when it holds a value.
  const row::RowSlot* slot = row.get(p->variable, p->slot);
  const Value* v = slot ? std::get_if<Value>(&slot->v) : nullptr;
  if (!v) {
    by_row_ = true;
    return;
  }
  values_[i] = *v;
}

std::expected<bool, std::string> RowConditions::passes(const Row& row) {
  by_row_ = false;
  if (any_prepared_) {
    for (size_t i = 0; i < inputs_.size(); ++i) read_input(row, i);
  }
  return decide(row);
}

void RowConditions::begin_row(const Row& row) {
  by_row_ = false;
  if (!any_prepared_) return;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!inputs_[i].fresh) read_input(row, i);
  }
}

std::expected<bool, std::string> RowConditions::passes_element(const Row& row,
                                                               const Value& element) {
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (!inputs_[i].fresh) continue;
    if (inputs_[i].whole) {
      values_[i] = element;
    } else {
      read_input(row, i);
    }
  }
  return decide(row);
}

std::expected<const Row*, std::string> RowConditions::row_for_evaluator(
    const Row& row, std::optional<Row>& projected) const {
  if (!through_) return &row;
  if (!projected) {
    std::vector<Row> one{row};
    QF_ASSIGN_OR_RETURN(one, project_rows(ctx_, std::move(one), *through_, false));
    projected.emplace(std::move(one.front()));
  }
  return &*projected;
}

std::expected<bool, std::string> RowConditions::decide(const Row& row) {
  std::optional<Row> projected;
  for (const Test& t : tests_) {
    bool pass = false;
    if (t.left && !by_row_) {
      QF_ASSIGN_OR_RETURN(pass, prepared_holds(t));
    } else {
      QF_ASSIGN_OR_RETURN(const Row* on, row_for_evaluator(row, projected));
      QF_ASSIGN_OR_RETURN(pass, eval_filter_condition(ctx_, *on, *t.cond));
    }
    if (!pass) return false;
  }
  return true;
}

std::expected<bool, std::string> RowConditions::prepared_holds(const Test& t) const {
  const expr::PreparedInputs in{{values_, {}}};
  // The value of one side, read where it lies when the side is one input or
  // a constant; `held` keeps a computed one.
  auto value_of = [&](const expr::PreparedExpr& e,
                      std::optional<Value>& held) -> std::expected<const Value*, std::string> {
    if (const expr::InputPlace* at = e.input()) {
      const expr::EvalResult& r = values_[at->index];
      if (!r) return std::unexpected(r.error());
      return &*r;
    }
    if (const Value* c = e.constant()) return c;
    QF_ASSIGN_OR_RETURN(held, e.eval(ctx_, in));
    return &*held;
  };
  std::optional<Value> left_held, right_held;
  QF_ASSIGN_OR_RETURN(const Value* a, value_of(*t.left, left_held));
  if (t.cond->kind == CondKind::Expr) return a->is_bool() && a->as_bool();
  QF_ASSIGN_OR_RETURN(const Value* b, value_of(*t.right, right_held));
  return compares(t.cond->kind, *a, *b);
}

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::ExpandFilter& op) {
  // The conditions, lowest filter first, each decided only where the ones
  // below it hold: those below every condition on the hop decide the input
  // rows; then the relationship tests drop candidates in bulk, in runs of
  // one property read the same way; from the first other condition on the
  // hop, every condition is decided on each expanded row.
  std::vector<FilterCondition> conds;
  std::vector<const FilterCondition*> on_input, on_output;
  conds.reserve(op.predicates.size());
  for (const FilterPredicate& p : op.predicates) {
    QF_ASSIGN_OR_RETURN(FilterCondition c, filter_expr_to_where_clause(p));
    conds.push_back(c);
  }
  std::vector<std::vector<RelTest>> runs;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (!on_output.empty()) {
      on_output.push_back(&conds[i]);
      continue;
    }
    const binding::VariableSet vars = optimize::predicate_variables(op.predicates[i]);
    const bool on_hop = vars.contains(op.rel_var) || vars.contains(op.dst_var);
    if (!on_hop && runs.empty()) {
      on_input.push_back(&conds[i]);
      continue;
    }
    std::optional<RelTest> t = on_hop ? rel_test(conds[i], op) : std::nullopt;
    if (!t) {
      on_output.push_back(&conds[i]);
      continue;
    }
    const bool joins_run = !runs.empty() && *runs.back().back().key == *t->key &&
                           !runs.back().back().per_row == !t->per_row;
    if (!joins_run) runs.emplace_back();
    runs.back().push_back(*t);
  }

  const expr::EvalContext ectx = ctx.eval();
  if (!on_input.empty()) {
    std::vector<Row> kept;
    for (Row& r : rows) {
      bool keep = true;
      for (size_t i = 0; keep && i < on_input.size(); ++i) {
        QF_ASSIGN_OR_RETURN(keep, eval_filter_condition(ectx, r, *on_input[i]));
      }
      if (keep) kept.push_back(std::move(r));
    }
    rows = std::move(kept);
  }
  // The leading runs that read the property alone are decided per
  // relationship as the neighbours are looked up; the others per candidate.
  size_t looked_up = 0;
  while (looked_up < runs.size() && !runs[looked_up].front().per_row) ++looked_up;
  QF_ASSIGN_OR_RETURN(NeighbourMap neighbours,
                      hop_neighbours(ctx, rows, op, std::span(runs).first(looked_up)));

  Candidates candidates;
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  TakenRels taken(ctx, op);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const row::RowSlot* s = src_slot.get(r);
    const uint64_t* src = s ? s->node_id() : nullptr;
    if (!src) continue;
    const std::span<const NeighbourMap::Pair> pairs = neighbours.find(*src);
    if (pairs.empty()) continue;
    taken.read(r);
    const row::RowSlot* bound = dst_slot.get(r);
    const uint64_t* bound_dst = bound ? bound->node_id() : nullptr;
    for (const auto& [rel, dst] : pairs) {
      if (taken.holds(rel)) continue;
      // A row that binds the far node takes only the hops onto it.
      if (bound && (!bound_dst || *bound_dst != dst)) continue;
      candidates.hops.push_back({i, rel, dst});
      candidates.rels.push_back(rel);
    }
  }
  for (size_t i = looked_up; i < runs.size(); ++i) {
    if (candidates.hops.empty()) break;
    QF_TRY(apply_rel_tests(ctx, rows, op, runs[i], candidates));
  }

  std::vector<Row> out;
  out.reserve(candidates.hops.size());
  size_t made = 0;
  for (const Candidates::Hop& c : candidates.hops) {
    // One source may have millions of relationships: the stop is heard
    // while its rows are made, not only between batches.
    if (base::interrupted_at(ectx.interrupt(), made++)) return base::interrupted_error();
    Row copy = rows[c.row];
    rel_slot.set(copy, row::RowSlot::relationship(c.rel));
    dst_slot.set(copy, row::RowSlot::node(c.dst));
    bool keep = true;
    for (size_t i = 0; keep && i < on_output.size(); ++i) {
      QF_ASSIGN_OR_RETURN(keep, eval_filter_condition(ectx, copy, *on_output[i]));
    }
    if (keep) out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace quilfen::read
