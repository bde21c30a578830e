/*
 * Turns filter predicates into conditions that point into the plan's expressions, and decides them
 * row by row. A condition is either evaluated on the row itself or, through RowConditions, run
 * prepared over a small array of input values filled from the row beforehand. Rows can arrive
 * singly, as a batch whose properties are read together, or as one row with many unwound elements;
 * all three paths end in the same decision loop. That loop falls back to the evaluator wherever
 * the prepared form does not apply, and both routes share one comparison rule.
 */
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
#include "exec/expr/batch_eval.h"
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
          // The cast carries the number over unchanged, so the enumerators of
          // FilterCondition::Kind must stay numbered like the `op` constants of the comparison
          // predicates.
          return FilterCondition{static_cast<CondKind>(T::op), &p.left, &p.right};
        }
      },
      predicate.v);
}

std::expected<std::vector<FilterCondition>, std::string> filter_conditions(
    const std::vector<FilterPredicate>& predicates) {
  std::vector<FilterCondition> conds;
  conds.reserve(predicates.size());
  // Iterates by reference because each condition keeps pointers into its predicate; a copy made
  // per turn would leave them dangling.
  for (const FilterPredicate& p : predicates) {
    QF_ASSIGN_OR_RETURN(FilterCondition c, filter_expr_to_where_clause(p));
    conds.push_back(c);
  }
  return conds;
}

// Works from a list of accepted node kinds, so a kind not named here is refused. For `v.a + $x`
// the answer is whatever `read` says of `v.a`; a bare `v`, a Prop with an empty key, is refused
// without asking `read`.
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
    // The double negation asks that no operand fails, so a deterministic function without
    // arguments passes.
    return !parser::any_operand(
        e, [&](const parser::Expr& x) { return !reads_only_properties(x, read); });
  });
}

// Ne is not the negation of Eq: when equality gives null, as for null against 1, both are false.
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
    // Names both accepted outcomes instead of testing for "not Greater", which would let
    // incomparable values through.
    case CondKind::Le: return o == expr::Order::Less || o == expr::Order::Equal;
    case CondKind::Ge: return o == expr::Order::Greater || o == expr::Order::Equal;
    default: return false;
  }
}

namespace {

bool compares(CondKind kind, const Value& a, const Value& b) {
  return condition_compares(kind, a, b);
}

}  // namespace

std::expected<bool, std::string> eval_filter_condition(const expr::EvalContext& ctx, const Row& row,
                                                       const FilterCondition& c) {
  if (c.kind == CondKind::Expr) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, row, *c.left));
    // A null or a value that is not a boolean drops the row without an error.
    return v.is_bool() && v.as_bool();
  }
  // Two entities compare by identity: their maps need not be built.
  if (c.kind == CondKind::Eq || c.kind == CondKind::Ne) {
    if (const std::optional<bool> same = expr::same_entity(ctx, row, *c.left, *c.right)) {
      // For Ne on two different entities, `same` is false and the kind test is false, so they
      // match and the condition holds.
      return *same == (c.kind == CondKind::Eq);
    }
  }
  QF_ASSIGN_OR_RETURN(Value a, expr::eval(ctx, row, *c.left));
  QF_ASSIGN_OR_RETURN(Value b, expr::eval(ctx, row, *c.right));
  return compares(c.kind, a, b);
}

// Prepares each condition it can and collects the inputs they read, shared between conditions. A
// condition counts as prepared only when all its sides are, so decide() need only look at `left`.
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
  // Sized once all conditions are placed; from here on input i, reads_[i] and values_[i] belong
  // together.
  values_.resize(inputs_.size());
  for (const Input& in : inputs_) {
    // passes_element is handed the element itself, which serves a whole read; a property of it is
    // read through the row, so the row has to bind it.
    if (in.fresh && !in.whole) row_per_element_ = true;
  }
}

// Gives the input for a property or variable, adding it on first sight. With conditions `v.a > 1`
// and `v.a < 9`, the second finds input 0 again, so `v.a` is read once per row. The comparison
// uses the source variable, so two names for one source share an input as well.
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
    // A failed read is stored, not returned: it surfaces only if a test uses this input, so an
    // earlier false condition still hides it.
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

// The flag is cleared for each row, since one row that needs the evaluator says nothing about the
// next.
std::expected<bool, std::string> RowConditions::passes(const Row& row) {
  by_row_ = false;
  if (any_prepared_) {
    for (size_t i = 0; i < inputs_.size(); ++i) read_input(row, i);
  }
  return decide(row);
}

// Gives columns only to the inputs that can be read in bulk. For inputs `v.a`, `w`, `v.b` the
// columns are 0, SIZE_MAX and 1 with a width of 2, so `v.b` of row 3 lies at 3 * 2 + 1 = 7.
std::expected<void, std::string> RowConditions::read_rows(std::span<const Row> rows) {
  batch_column_.assign(inputs_.size(), SIZE_MAX);
  batch_values_.clear();
  if (!any_prepared_) return {};
  // A renamed input is read per row: its source may be unbound.
  std::vector<const parser::Expr*> reads;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i].whole || inputs_[i].renamed) continue;
    batch_column_[i] = reads.size();
    reads.push_back(&reads_[i]);
  }
  batch_width_ = reads.size();
  if (reads.empty()) return {};
  const expr::BatchEval batch(ctx_, std::move(reads));
  QF_ASSIGN_OR_RETURN(batch_values_, batch.eval(ctx_, rows));
  return {};
}

std::expected<bool, std::string> RowConditions::passes_at(size_t at, const Row& row) {
  by_row_ = false;
  if (any_prepared_) {
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const size_t column = batch_column_[i];
      if (column == SIZE_MAX) {
        read_input(row, i);
      } else {
        // Moves the value out of the batch, so each row can be decided only once per read_rows.
        values_[i] = std::move(batch_values_[at * batch_width_ + column]);
      }
    }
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

// Relies on begin_row for the same row: the other inputs and by_row_ carry over from one element
// to the next. When no condition is prepared there are no inputs, and the loop does nothing.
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

// Projects at most once per row: the caller keeps `projected` across its conditions, and the
// returned pointer may point into it.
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

// Stops at the first condition that fails, so errors of later ones are not raised. An empty list
// accepts the row.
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
  // The inputs all sit on side 0, the side place_of hands out; the second side stays empty.
  return prepared_condition_holds(ctx_, t.cond->kind, *t.left, t.right ? &*t.right : nullptr,
                                  expr::PreparedInputs{{values_, {}}});
}

// Evaluates left before right, as eval_filter_condition does, so when both sides fail the same
// error is reported.
std::expected<bool, std::string> prepared_condition_holds(
    const expr::EvalContext& ctx, CondKind kind, const expr::PreparedExpr& left,
    const expr::PreparedExpr* right, const expr::PreparedInputs& in, bool in_guard) {
  // The value of one side, read where it lies when the side is one input or
  // a constant; `held` keeps a computed one.
  auto value_of = [&](const expr::PreparedExpr& e,
                      std::optional<Value>& held) -> std::expected<const Value*, std::string> {
    if (const expr::InputPlace* at = e.input()) {
      const expr::EvalResult& r = in.side[at->side][at->index];
      // An error stored when the input was read is reported here, at its first use.
      if (!r) return std::unexpected(r.error());
      return &*r;
    }
    if (const Value* c = e.constant()) return c;
    QF_ASSIGN_OR_RETURN(held, in_guard ? e.eval_in_guard(ctx, in) : e.eval(ctx, in));
    return &*held;
  };
  // Declared outside the lambda because the pointers it returns may point into them until the
  // comparison is done.
  std::optional<Value> left_held, right_held;
  QF_ASSIGN_OR_RETURN(const Value* a, value_of(left, left_held));
  // Returns before `right` is dereferenced, as it is null for this kind.
  if (kind == CondKind::Expr) return a->is_bool() && a->as_bool();
  QF_ASSIGN_OR_RETURN(const Value* b, value_of(*right, right_held));
  return compares(kind, *a, *b);
}

}  // namespace quilfen::read
