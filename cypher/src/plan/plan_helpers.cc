#include "plan/plan_helpers.h"

#include "base/stack_guard.h"
#include "binding/expr_text.h"

namespace quilfen::read {

using logical::LogicalPlan;
using parser::Overloaded;

namespace {

void add_projection_names(const std::vector<logical::ProjectionItem>& items,
                          binding::VariableSet& names) {
  for (const logical::ProjectionItem& item : items) {
    names.insert(item.name ? *item.name : binding::expr_to_text(item.expr));
  }
}

void add_pattern_names(const parser::Pattern& pattern, binding::VariableSet& names) {
  if (pattern.path_variable) names.insert(*pattern.path_variable);
  if (pattern.node.variable) names.insert(*pattern.node.variable);
  for (const parser::PatternStep& step : pattern.rels) {
    if (step.rel.variable) names.insert(*step.rel.variable);
    if (step.node.variable) names.insert(*step.node.variable);
  }
}

// The names a write clause binds: the elements of created and merged
// patterns; SET, DELETE and REMOVE bind nothing.
void add_write_names(const parser::Clause& clause, binding::VariableSet& names) {
  if (const auto* create = clause.as<parser::Clause::Create>()) {
    for (const parser::Pattern& p : create->patterns) add_pattern_names(p, names);
  } else if (const auto* merge = clause.as<parser::Clause::Merge>()) {
    for (const parser::MergeStatement& m : merge->merges) add_pattern_names(m.pattern, names);
  }
}

}  // namespace

bool add_own_output_names(const LogicalPlan& plan, binding::VariableSet& names) {
  return std::visit(
      Overloaded{
          [&](const LogicalPlan::SingleRow&) { return false; },
          [&](const LogicalPlan::LabelScan& op) { return names.insert(op.variable), false; },
          [&](const LogicalPlan::NodeByIdSeek& op) { return names.insert(op.variable), false; },
          [&](const LogicalPlan::NodeIndexScan& op) { return names.insert(op.variable), false; },
          [&](const LogicalPlan::NodeRangeScan& op) { return names.insert(op.variable), false; },
          [&](const LogicalPlan::VectorTopK& op) { return names.insert(op.variable), false; },
          [&](const LogicalPlan::Unwind& op) { return names.insert(op.variable), true; },
          [&](const LogicalPlan::CorrelatedIndexSeek& op) {
            return names.insert(op.variable), true;
          },
          [&](const LogicalPlan::Expand& op) {
            names.insert(op.rel_var);
            names.insert(op.dst_var);
            return true;
          },
          [&](const LogicalPlan::Project& op) {
            add_projection_names(op.items, names);
            return !op.is_barrier;
          },
          [&](const LogicalPlan::Aggregate& op) {
            add_projection_names(op.group_by, names);
            for (const logical::AggregationItem& a : op.aggregations) names.insert(a.name);
            return true;
          },
          [&](const LogicalPlan::OptionalMatch& op) {
            names.insert(op.null_vars.begin(), op.null_vars.end());
            return true;
          },
          [&](const LogicalPlan::ProcedureCall& op) {
            names.insert(op.output_vars.begin(), op.output_vars.end());
            return true;
          },
          [&](const LogicalPlan::WritePart& op) {
            add_write_names(op.part, names);
            return true;
          },
          [&](const LogicalPlan::MultiwayJoin& op) {
            return names.insert(op.closing_rel_var), true;
          },
          [&](const LogicalPlan::ExpandIntersect& op) {
            names.insert(op.rel_var);
            names.insert(op.dst_var);
            names.insert(op.closing_rel_var);
            return true;
          },
          [&](const LogicalPlan::TriangleCount& op) { return names.insert(op.output), false; },
          [&](const LogicalPlan::PathCount& op) { return names.insert(op.output), false; },
          [&](const LogicalPlan::GroupedDegree& op) {
            names.insert(op.output);
            add_projection_names(op.group_by, names);
            return false;
          },
          // Filter, Sort, Limit, Distinct and HashJoin pass their inputs' names.
          [&](const auto&) { return true; },
      },
      plan.v);
}

void collect_plan_output_names(const LogicalPlan& plan, binding::VariableSet& names) {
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
  for (const logical::ProjectionItem& item : project_items) {
    if (!item.expr.is<parser::Expr::Prop>()) return std::nullopt;
  }
  SortDirection direction = first.ascending ? SortDirection::Ascending : SortDirection::Descending;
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
