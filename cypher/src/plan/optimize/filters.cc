/*
 * Takes the Filters out of a plan region and returns their predicates as a loose list, and gathers
 * the labels attached to variables. The extraction walk recurses through the inputs, replaces each
 * Filter with its input and counts the Limits and name scopes a predicate has passed on the way
 * up. Where an operator ends the region, its inputs go to a separate optimizer run, which reports
 * their labels through a shared reference. The remaining functions work on the loose predicates,
 * splitting them at AND and recognizing those that hold on every row.
 */
#include "plan/optimize/filters.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/stack_guard.h"
#include "plan/optimize/optimize.h"
#include "plan/plan_helpers.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;
using logical::FilterPredicate;
using parser::Box;
using parser::Literal;

// The flags every nested run inherits from the run that started it, and
// where the nested runs leave their label bindings.
struct RunFlags {
  Stats stats;
  bool read_only;
  bool row_pipeline_only;
  // Held by reference, so every nested run adds to the same map, and the map must outlive the
  // extraction.
  LabelBindings& nested_labels;
};

// An operator's own label is recorded before those of its inputs, and the order counts because the
// first label can be the one picked later. A label test for B above a scan of A yields B, then A.
void collect_labels(const LogicalPlan& plan, LabelBindings& out) {
  base::with_stack_guard([&] {
    bind_own_label(plan, out);
    // A GroupedDegree's counted leaf is not an input: inputs() leaves it out.
    // Below the end of the region, the nested run collects.
    if (ends_region(plan)) return;
    for (const LogicalPlan* child : plan.inputs()) collect_labels(*child, out);
  });
}

// Every expression nested in `e` (itself included), scoped ones too.
void for_each_nested(const parser::Expr& e, const std::function<void(const parser::Expr&)>& f) {
  using E = parser::Expr;
  // An explicit work list replaces recursion, so deep expressions do not use up the call stack.
  // The last entry pushed is visited first, so callbacks must not rely on source order.
  std::vector<const E*> work{&e};
  auto push = [&](const Box<E>& b) {
    // Optional parts, such as a missing slice bound, are empty boxes and must not be dereferenced.
    if (b) work.push_back(&*b);
  };
  auto push_props = [&](const std::optional<parser::PropertyMap>& props) {
    if (!props) return;
    for (const auto& entry : *props) work.push_back(&entry.second);
  };
  while (!work.empty()) {
    const E* x = work.back();
    work.pop_back();
    f(*x);
    if (const auto* a = x->as<E::Agg>()) {
      push(a->arg);
    } else if (const auto* q = x->as<E::Quantifier>()) {
      push(q->list);
      push(q->predicate);
    } else if (const auto* l = x->as<E::ListComprehension>()) {
      push(l->list);
      push(l->predicate);
      push(l->transform);
    } else if (const auto* r = x->as<E::Reduce>()) {
      push(r->initial);
      push(r->list);
      push(r->expression);
    } else if (const auto* s = x->as<E::Slice>()) {
      push(s->expr);
      push(s->start);
      push(s->end);
    } else if (const auto* pc = x->as<E::PatternComprehension>()) {
      push(pc->predicate);
      push(pc->transform);
      // The predicate and transform are already queued at this point. Without a pattern there are
      // just no property maps to add.
      if (!pc->pattern) continue;
      // Property values in a pattern are expressions too and may themselves contain pattern
      // comprehensions, so they have to be visited.
      push_props(pc->pattern->node.properties);
      for (const parser::PatternStep& step : pc->pattern->rels) {
        push_props(step.rel.properties);
        push_props(step.node.properties);
      }
    } else {
      parser::for_each_operand(*x, [&](const E& o) { work.push_back(&o); });
    }
  }
}

// Records in each pattern comprehension of `e` which of its pattern's names
// the filter's input binds: there they refer to the outer binding, and a
// filter reading them must stay above the operator that binds them.
void mark_outer_names(const parser::Expr& e, const binding::VariableSet& in_scope) {
  for_each_nested(e, [&](const parser::Expr& x) {
    const auto* pc = x.as<parser::Expr::PatternComprehension>();
    if (!pc || !pc->pattern) return;
    // The walk is read-only; the expression itself belongs to the plan
    // being optimized, which this pass owns.
    auto& names = const_cast<parser::Expr::PatternComprehension*>(pc)->outer_names;
    // The list is rebuilt for the current input. Without the clear, names from an earlier marking
    // would remain after the plan around the filter has changed.
    names.clear();
    auto add = [&](const std::optional<std::string>& v) {
      if (v && in_scope.contains(*v)) names.push_back(*v);
    };
    add(pc->pattern->path_variable);
    for (const parser::PatternStep& step : pc->pattern->rels) {
      add(step.rel.variable);
      add(step.node.variable);
    }
  });
}

// A label test contains no expression to mark. The comparison alternatives share one branch
// because each has a left and a right side.
void mark_outer_names(const FilterPredicate& predicate, const binding::VariableSet& in_scope) {
  std::visit(parser::Overloaded{
                 [&](const FilterPredicate::HasLabel&) {},
                 [&](const FilterPredicate::Expr& e) { mark_outer_names(e.expr, in_scope); },
                 [&](const auto& cmp) {
                   mark_outer_names(cmp.left, in_scope);
                   mark_outer_names(cmp.right, in_scope);
                 },
             },
             predicate.v);
}

LogicalPlan extract(LogicalPlan plan, const RunFlags& run, PredicateList& out);

// The subtree is moved out, rewritten and put back in the same box, so the parent operator keeps
// its slot. An empty slot is left alone.
void extract_into(Box<L>& slot, const RunFlags& run, PredicateList& out) {
  if (slot) *slot = extract(std::move(*slot), run, out);
}

// The subtree under a barrier, a write part or a procedure call is a region
// of its own.
void optimize_nested(Box<L>& slot, const RunFlags& run) {
  if (!slot) return;
  *slot = optimize_region(std::move(*slot), run.stats, run.read_only, run.row_pipeline_only,
                          run.nested_labels);
}

// The first matching case decides how the inputs are treated, so an operator that ends the region
// is handed to nested runs before the Limit and name scope cases are considered. The stack guard
// is there because the recursion is as deep as the plan.
LogicalPlan extract(LogicalPlan plan, const RunFlags& run, PredicateList& out) {
  return base::with_stack_guard([&]() -> LogicalPlan {
    if (auto* f = plan.as<L::Filter>()) {
      if (f->input) {
        // The names must be collected while the input is still in place. The extraction below
        // moves it away, and the predicate then no longer knows which operator it stood on.
        binding::VariableSet in_scope;
        read::collect_plan_output_names(*f->input, in_scope);
        mark_outer_names(f->expression, in_scope);
      }
      // The count starts at 0 at the Filter itself. Enclosing Limits raise it as the recursion
      // returns.
      ExtractedPredicate own{std::move(f->expression), 0};
      LogicalPlan input = f->input ? extract(std::move(*f->input), run, out) : LogicalPlan{};
      // Appending after the input's predicates gives bottom-up order: Filter A over Filter B over
      // a scan yields B, then A.
      out.push_back(std::move(own));
      // Returning the input makes it take the Filter's place in the parent's slot.
      return input;
    }
    if (ends_region(plan)) {
      // The nested runs are not given `out`, so predicates from below this operator cannot leave
      // it.
      for (Box<L>* slot : plan.input_slots()) optimize_nested(*slot, run);
    } else if (is_optional_side(plan)) {
      // An optional side keeps whatever lies below it.
    } else if (auto* l = plan.as<L::Limit>()) {
      // A separate list limits the increment to predicates from below this Limit. Those already in
      // `out`, for instance from the left side of a join, keep their depth. A Filter under two
      // Limits ends with depth 2, one between them with depth 1.
      PredicateList below;
      extract_into(l->input, run, below);
      for (ExtractedPredicate& p : below) {
        ++p.limit_depth;
        out.push_back(std::move(p));
      }
    } else if (opens_name_scope(plan)) {
      PredicateList below;
      // The first input slot is the one followed, so an operator that opens a name scope must have
      // at least one.
      extract_into(*plan.input_slots().front(), run, below);
      for (ExtractedPredicate& p : below) {
        ++p.scope_depth;
        out.push_back(std::move(p));
      }
    } else {
      // Every other input, the left side of a join before the right.
      for (Box<L>* slot : plan.input_slots()) extract_into(*slot, run, out);
    }
    // The lambda captures `plan` by reference, so a plain return would not move it implicitly.
    return std::move(plan);
  });
}

// Flattens nested ANDs from left to right: (a AND b) AND c gives a, b, c, each with the depths of
// the whole. An OR stays in one piece, because its sides cannot filter rows independently.
void split_expr(const parser::Expr& e, uint64_t limit_depth, uint64_t scope_depth,
                PredicateList& out) {
  base::with_stack_guard([&] {
    const auto* b = e.as<parser::Expr::BinaryOp>();
    // An AND that lacks an operand is kept whole instead of losing its other half.
    if (b && b->op == parser::BinOp::And && b->left && b->right) {
      split_expr(*b->left, limit_depth, scope_depth, out);
      split_expr(*b->right, limit_depth, scope_depth, out);
      return;
    }
    out.push_back({FilterPredicate::Expr{e}, limit_depth, scope_depth});
  });
}

const Literal* literal_of(const parser::Expr& e) {
  const auto* lit = e.as<parser::Expr::Literal>();
  return lit ? &lit->value : nullptr;
}

// Looks inside lists at any depth, so [1, [null]] counts as containing null.
bool contains_null(const Literal& l) {
  if (l.is<Literal::Null>()) return true;
  const auto* list = l.as<Literal::List>();
  return list && std::any_of(list->items.begin(), list->items.end(), contains_null);
}

std::optional<double> number_of(const Literal& l) {
  if (const auto* i = l.as<Literal::Int>()) return static_cast<double>(i->value);
  if (const auto* f = l.as<Literal::Float>()) return f->value;
  return std::nullopt;
}

// Whether two scalar literals are certainly different; lists, null and
// mixed kinds other than numbers are never judged.
bool literals_differ(const Literal& a, const Literal& b) {
  if (const auto* x = a.as<Literal::Str>()) {
    const auto* y = b.as<Literal::Str>();
    return y && x->value != y->value;
  }
  if (const auto* x = a.as<Literal::Bool>()) {
    const auto* y = b.as<Literal::Bool>();
    return y && x->value != y->value;
  }
  // Integers are compared as integers because a double cannot tell 9007199254740993 from
  // 9007199254740992.
  if (a.is<Literal::Int>() && b.is<Literal::Int>()) {
    return a.get<Literal::Int>().value != b.get<Literal::Int>().value;
  }
  // Mixed numbers are compared as doubles, so 1 and 1.0 do not differ. Rounding a large integer
  // can hide a difference but not invent one, so at worst the predicate is kept. Anything that is
  // not a number gives false.
  std::optional<double> x = number_of(a), y = number_of(b);
  return x && y && *x != *y;
}

}  // namespace

// New labels go to the end, which keeps the first one recorded in front for callers that take just
// that one.
void bind_label(const std::string& variable, const std::string& label, LabelBindings& out) {
  std::vector<std::string>& labels = out[variable];
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

void bind_own_label(const LogicalPlan& plan, LabelBindings& out) {
  auto bind = [&](const std::string& var, const std::optional<std::string>& label) {
    if (label) bind_label(var, *label, out);
  };
  if (const auto* s = plan.as<L::LabelScan>()) return bind(s->variable, s->label);
  if (const auto* s = plan.as<L::NodeByIdSeek>()) return bind(s->variable, s->label);
  if (const auto* s = plan.as<L::NodeIndexScan>()) return bind_label(s->variable, s->label, out);
  if (const auto* s = plan.as<L::NodeRangeScan>()) return bind_label(s->variable, s->label, out);
  if (const auto* s = plan.as<L::CorrelatedIndexSeek>()) return bind(s->variable, s->label);
  // A label test is seen when it is the Filter's whole predicate. One buried in a general
  // expression binds nothing here.
  if (const auto* f = plan.as<L::Filter>()) {
    if (const auto* h = f->expression.as<FilterPredicate::HasLabel>()) {
      bind_label(h->variable, h->label, out);
    }
  }
}

void collect_label_bindings(const LogicalPlan& plan, LabelBindings& out) {
  collect_labels(plan, out);
}

LogicalPlan extract_filters(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            PredicateList& out, LabelBindings& nested_labels) {
  return extract(std::move(plan), RunFlags{stats, read_only, row_pipeline_only, nested_labels},
                 out);
}

// Typed predicates are copied unchanged, since an AND can occur at the top of a general expression
// but not of a comparison or label test.
void split_conjuncts(const ExtractedPredicate& predicate, PredicateList& out) {
  if (const auto* e = predicate.predicate.as<FilterPredicate::Expr>()) {
    split_expr(e->expr, predicate.limit_depth, predicate.scope_depth, out);
  } else {
    out.push_back(predicate);
  }
}

bool is_not_trivially_true(const ExtractedPredicate& predicate) {
  const FilterPredicate& p = predicate.predicate;
  if (const auto* e = p.as<FilterPredicate::Expr>()) {
    const Literal* lit = literal_of(e->expr);
    const auto* b = lit ? lit->as<Literal::Bool>() : nullptr;
    // The literal false and null are kept, because they remove rows and dropping them would change
    // the result.
    return !(b && b->value);
  }
  if (const auto* eq = p.as<FilterPredicate::Eq>()) {
    const Literal* a = literal_of(eq->left);
    const Literal* b = literal_of(eq->right);
    // A null anywhere, even inside a list, makes the equality null, never
    // true: [null] = [null] filters every row out.
    if (!a || !b || contains_null(*a) || contains_null(*b)) return true;
    // The literals must be of the same kind, so 1 = 1.0 is kept. That costs an evaluation per row
    // but leaves the result unchanged.
    return !literals_equal(*a, *b);
  }
  if (const auto* ne = p.as<FilterPredicate::Ne>()) {
    const Literal* a = literal_of(ne->left);
    const Literal* b = literal_of(ne->right);
    // Comparing with null gives null, not true. literals_differ returns false for it, so such a
    // predicate is kept.
    return !(a && b && literals_differ(*a, *b));
  }
  return true;
}

bool literals_equal(const Literal& a, const Literal& b) {
  // The kinds must match before the visit, because each branch reads `b` as the kind found in `a`.
  if (a.index() != b.index()) return false;
  return base::with_stack_guard([&]() -> bool {
    return std::visit(
        parser::Overloaded{
            [&](const Literal::Str& x) { return x.value == b.get<Literal::Str>().value; },
            [&](const Literal::Int& x) { return x.value == b.get<Literal::Int>().value; },
            [&](const Literal::Float& x) { return x.value == b.get<Literal::Float>().value; },
            [&](const Literal::Bool& x) { return x.value == b.get<Literal::Bool>().value; },
            [&](const Literal::Null&) { return true; },
            [&](const Literal::List& x) {
              const auto& y = b.get<Literal::List>().items;
              // Both ends are passed for both lists, so lists of different length are unequal: [1,
              // 2] and [1] give false without reading past the shorter one.
              return std::equal(x.items.begin(), x.items.end(), y.begin(), y.end(), literals_equal);
            },
        },
        a.v);
  });
}

}  // namespace quilfen::optimize
