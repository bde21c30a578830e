/*
 * Gathers the names a plan's rows carry by walking down from its top, and separately judges from
 * sort and projection items whether rows are ordered by one variable. Neither task changes the
 * plan.
 */
#include "plan/plan_helpers.h"

#include "base/stack_guard.h"
#include "binding/expr_text.h"

namespace quilfen::read {

using logical::LogicalPlan;

bool add_own_output_names(const LogicalPlan& plan, binding::VariableSet& names) {
  for (std::string& name : plan.bound_names()) names.insert(std::move(name));
  return plan.passes_input_names();
}

void collect_plan_output_names(const LogicalPlan& plan, binding::VariableSet& names) {
  // A false answer ends the descent, so names bound below a barrier are not added.
  if (!add_own_output_names(plan, names)) return;
  base::with_stack_guard([&] {
    for (const LogicalPlan* child : plan.inputs()) collect_plan_output_names(*child, names);
  });
}

}  // namespace quilfen::read

namespace quilfen::vectorized {

std::optional<SortDirection> sort_direction_on_var(
    const std::vector<parser::SortItem>& sort_items,
    const std::vector<logical::ProjectionItem>& project_items, std::string_view var) {
  if (sort_items.empty()) return std::nullopt;
  const parser::SortItem& first = sort_items.front();
  const auto* ref = first.expr.as<parser::Expr::Prop>();
  if (!ref || !ref->key.empty()) return std::nullopt;
  // This runs before either match, so one computed item rules out even a direct sort on `var`.
  for (const logical::ProjectionItem& item : project_items) {
    if (!item.expr.is<parser::Expr::Prop>()) return std::nullopt;
  }
  SortDirection direction = first.ascending ? SortDirection::Ascending : SortDirection::Descending;
  // For `var` n, sorting by n matches here; with n projected as m, sorting by m matches in the
  // loop below.
  if (ref->variable == var) return direction;
  for (const logical::ProjectionItem& item : project_items) {
    const auto& prop = item.expr.get<parser::Expr::Prop>();
    if (item.name && *item.name == ref->variable && prop.key.empty() && prop.variable == var) {
      return direction;
    }
  }
  return std::nullopt;
}

}  // namespace quilfen::vectorized
