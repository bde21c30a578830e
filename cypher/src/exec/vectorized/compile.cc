// compile_plan: the plain top over the chain, then the upper form over a
// grouping, then the rows handed over to row operators; the first form
// that takes the plan wins (plan.h).

#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized {
namespace {

// The plain top (or, with `upper`, the upper form) over the chain.
std::optional<ColumnPipelinePlan> compile_with_top(const LogicalPlan& plan, bool upper) {
  ColumnPipelinePlan out;
  const LogicalPlan* below =
      upper ? compile_detail::take_upper(plan, out) : compile_detail::take_top(plan, out);
  if (!below) return std::nullopt;
  std::vector<const binding::NameList*> unique_lists;
  if (!compile_detail::take_chain(below, out, unique_lists)) return std::nullopt;
  if (!compile_detail::check_bindings(out, unique_lists)) return std::nullopt;
  const bool ok = out.mode == Mode::Projection ? compile_detail::check_projection_mode(out)
                                               : compile_detail::check_aggregation_mode(out);
  if (!ok || compile_detail::reads_optional_names(out)) return std::nullopt;
  compile_detail::defer_past_unmatched(out);
  return out;
}

}  // namespace

std::optional<ColumnPipelinePlan> compile_plan(const LogicalPlan& plan) {
  if (std::optional<ColumnPipelinePlan> out = compile_with_top(plan, false)) return out;
  return compile_plan_for_rows(plan);
}

std::optional<ColumnPipelinePlan> compile_plan_for_rows(const LogicalPlan& plan) {
  if (std::optional<ColumnPipelinePlan> out = compile_with_top(plan, true)) return out;
  return compile_detail::compile_rows(plan);
}

}  // namespace quilfen::vectorized
