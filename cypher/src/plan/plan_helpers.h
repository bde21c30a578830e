// Questions the optimizer asks of plans on behalf of the read pipelines.
//
// collect_plan_output_names lists the names a subtree binds (what the rows
// it produces carry), as the row pipeline sees them. sort_direction_on_var
// tells whether a Sort over a projection orders by one node variable, which
// lets the column pipeline keep an order it already produces.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "binding/variables.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// Adds every name the subtree binds to `names`. Never fails.
void collect_plan_output_names(const logical::LogicalPlan& plan, binding::VariableSet& names);

// Adds the names the operator itself binds to `names`; true when the rows
// it produces also carry its inputs' names (false for a leaf or a barrier).
bool add_own_output_names(const logical::LogicalPlan& plan, binding::VariableSet& names);

}  // namespace quilfen::read

namespace quilfen::vectorized {

enum class SortDirection : uint8_t { Ascending, Descending };

// The direction of the first sort item when it is a bare reference to `var`
// (or to the alias of a projection item that is a bare reference to `var`)
// and every projection item is a variable or property access; otherwise
// nothing.
std::optional<SortDirection> sort_direction_on_var(
    const std::vector<parser::SortItem>& sort_items,
    const std::vector<logical::ProjectionItem>& project_items, std::string_view var);

}  // namespace quilfen::vectorized
