#include "plan/optimize/join_values.h"

#include <utility>
#include <vector>

#include "parser/semantic_kinds.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;

// Whether `e` reads only names of `own` that `other` does not bind, and
// calls no rand().
bool reads_one_side(const Expr& e, const binding::VariableSet& own,
                    const binding::VariableSet& other) {
  if (parser::has_nondeterministic_call(e)) return false;
  binding::VariableSet vars;
  binding::collect_variables(e, vars);
  for (const std::string& v : vars) {
    if (!own.contains(v) || other.contains(v)) return false;
  }
  return true;
}

// The equalities of the stack (the lowest first) between the join's sides.
void add_value_keys(L::HashJoin& join, const std::vector<FilterPredicate>& stack,
                    const binding::VariableSet& left, const binding::VariableSet& right) {
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::optional<ComparisonView> cmp = comparison_of(*it);
    if (!cmp || cmp->op != BinOp::Eq) continue;
    if (reads_one_side(*cmp->left, left, right) && reads_one_side(*cmp->right, right, left)) {
      join.value_keys.emplace_back(*cmp->left, *cmp->right);
    } else if (reads_one_side(*cmp->right, left, right) &&
               reads_one_side(*cmp->left, right, left)) {
      join.value_keys.emplace_back(*cmp->right, *cmp->left);
    }
  }
}

bool is_inner_join(const L& plan) {
  const auto* j = plan.as<L::HashJoin>();
  return j && j->left && j->right && !is_optional_side(*j->left) && !is_optional_side(*j->right);
}

// `names` receives the names of the returned plan; the walk carries them
// upwards, so a chain of joins costs linear time.
L key_joins(L plan, KnownNames& names) {
  names.reset();
  if (!plan.is<L::Filter>()) {
    std::vector<KnownNames> inputs = rewrite_named_inputs(plan, key_joins);
    names = names_above(plan, inputs);
    return plan;
  }
  std::vector<FilterPredicate> stack = take_filter_stack(plan);
  if (is_inner_join(plan)) {
    std::vector<KnownNames> inputs = rewrite_named_inputs(plan, key_joins);
    auto& join = plan.get<L::HashJoin>();
    add_value_keys(join, stack, names_of(*join.left, inputs[0]), names_of(*join.right, inputs[1]));
    names = names_above(plan, inputs);
  } else {
    plan = base::with_stack_guard([&] { return key_joins(std::move(plan), names); });
  }
  // Filters bind nothing: the stack's names are those below it.
  return rewrap_filters(std::move(stack), std::move(plan));
}

}  // namespace

LogicalPlan key_joins_by_values(LogicalPlan plan) {
  KnownNames names;
  return key_joins(std::move(plan), names);
}

}  // namespace quilfen::optimize
