// Small pieces shared by the access-path, cycle and counting passes: the
// walk that rewrites a node's inputs in place, operator-kind tests, the
// comparison view of a Filter's predicate and the names a subtree binds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stack_guard.h"
#include "binding/variables.h"
#include "plan/logical/plan.h"
#include "plan/optimize/passes.h"
#include "plan/plan_helpers.h"

namespace quilfen::optimize {

using logical::FilterPredicate;
using parser::BinOp;
using parser::Expr;

// True when the plan's operator is one of Ks.
template <class... Ks>
bool is_kind(const logical::LogicalPlan& plan) {
  return (plan.is<Ks>() || ...);
}

// Replaces every input of `plan` by f(input), in input order. Each call runs
// under the stack guard, so a pass may recurse as deep as the plan goes. The
// input of an operator that ends a region was optimized by a run of its own
// and is left alone (see ends_region).
template <class F>
void rewrite_inputs(logical::LogicalPlan& plan, F&& f) {
  if (ends_region(plan)) return;
  for (parser::Box<logical::LogicalPlan>* slot : plan.input_slots()) {
    if (!*slot) continue;
    logical::LogicalPlan child = std::move(**slot);
    **slot = base::with_stack_guard([&] { return f(std::move(child)); });
  }
}

// A comparison predicate read the same whether the Filter holds it as one of
// the comparison variants or as a binary expression: Eq, Lt, Gt, Le or Ge.
// Ne and everything else give none.
struct ComparisonView {
  BinOp op;
  const Expr* left;
  const Expr* right;
};
std::optional<ComparisonView> comparison_of(const FilterPredicate& predicate);
// The two sides of a predicate that compares with `op` (any comparison,
// <> included), split or written as one expression; none for any other.
std::optional<ComparisonView> sides_of(const FilterPredicate& predicate, BinOp op);

// An Expr::Prop on `variable` with an empty key.
bool is_bare_ref(const Expr& e, const std::string& variable);
// The variable of a bare reference, if `e` is one.
const std::string* bare_ref_variable(const Expr& e);
// A parameter, or a string, integer, float or boolean literal.
bool is_scalar_constant(const Expr& e);
// "id" (exactly, lower case) applied to a bare reference: its variable.
const std::string* id_call_variable(const Expr& e);

// The names a subtree binds, as the row pipeline sees them.
binding::VariableSet plan_output_name_set(const logical::LogicalPlan& plan);
bool string_set_get(const binding::VariableSet& set, const std::string& name);

// The names of a subtree a pass has rewritten, when the pass walked all of
// it; none below an operator it leaves alone, where the names are read from
// the plan when a rewrite asks. Passes that look at the names of a join's
// sides carry them upward this way, so a chain of n joins costs linear time
// instead of a walk of the chain below at every join.
using KnownNames = std::optional<binding::VariableSet>;

// The known names, read from the plan (and kept) when not known yet.
const binding::VariableSet& names_of(const logical::LogicalPlan& plan, KnownNames& known);

// The names of `plan`, the rewritten operator, from those of its inputs: the
// rewrites below keep the names a subtree's rows carry. The largest input
// set is moved up and the others merged into it.
KnownNames names_above(const logical::LogicalPlan& plan, std::vector<KnownNames>& inputs);

// Rewrites each input by f(input, names of the rewritten input), as
// rewrite_inputs does, and gives back the input names in input order.
template <class F>
std::vector<KnownNames> rewrite_named_inputs(logical::LogicalPlan& plan, F&& f) {
  std::vector<KnownNames> names;
  if (ends_region(plan)) return names;
  for (parser::Box<logical::LogicalPlan>* slot : plan.input_slots()) {
    names.emplace_back();
    if (!*slot) continue;
    logical::LogicalPlan child = std::move(**slot);
    **slot = base::with_stack_guard([&] { return f(std::move(child), names.back()); });
  }
  return names;
}

// Adds the names the operator's own expressions read (and, with
// `shared_names`, a join the names both its sides bind, which asks for
// every name of both sides); false for an operator that may read names its
// expressions do not show (a star projection, a DISTINCT of whole rows) or
// of a kind made only by the later rewrites.
bool names_read_by_operator(const logical::LogicalPlan& plan, binding::VariableSet& out,
                            bool shared_names = true);
// Every name the subtree's operators read, or false as above. With `steps`,
// also false once more than *steps operators were looked at (each look
// counts one down), so that a caller asking at every join of a long chain
// stays linear (it then leaves out the names joins share, too).
bool names_read_by_plan(const logical::LogicalPlan& plan, binding::VariableSet& out,
                        size_t* steps = nullptr, bool shared_names = true);

// Mirrors a comparison so its operands can be swapped: a < b is b > a.
BinOp mirrored(BinOp op);

}  // namespace quilfen::optimize
