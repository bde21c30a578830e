// The plain top of a compiled plan: the Sort (or Limit over a Sort), the
// Distinct and the Projects over the hops or over one Aggregate, which
// decide between the projection and the aggregation modes; and whether a
// projection's items and sort keys can be read from the node columns.

#include <algorithm>

#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized::compile_detail {

namespace {

bool same_name_sets(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

}  // namespace

// Root, Distinct and the Projects; returns the node below the lowest Project.
const LogicalPlan* take_top(const LogicalPlan& plan, ColumnPipelinePlan& out) {
  const LogicalPlan* node = &plan;
  if (const auto* s = node->as<LogicalPlan::Sort>()) {
    out.sort = &s->items;
    out.sort_line = node;
    node = &*s->input;
  } else if (const auto* l = node->as<LogicalPlan::Limit>()) {
    const auto* s = l->input->as<LogicalPlan::Sort>();
    if (!s) return nullptr;
    out.sort = &s->items;
    out.sort_line = &*l->input;
    out.bound = std::pair{l->skip, l->count};
    node = &*s->input;
  }
  if (const auto* d = node->as<LogicalPlan::Distinct>()) {
    // A RETURN DISTINCT of node keys alone groups its rows (the upper form).
    if (node == &plan && distinct_of_node_keys(plan, true)) return nullptr;
    out.distinct_keys = d->keys;
    out.distinct_under_limit = out.bound.has_value();
    node = &*d->input;
  }
  // A RETURN over WITHs that only pass names on, with no Aggregate below
  // them: the chain runs through those, so the RETURN is the one projection.
  if (const auto* top = node->as<LogicalPlan::Project>()) {
    const LogicalPlan* rest = names_passed_on(*top->input);
    if (rest != &*top->input && !rest->is<LogicalPlan::Project>() &&
        !rest->is<LogicalPlan::Aggregate>()) {
      out.projections.push_back({&top->items, top->is_barrier});
      out.mode = Mode::Projection;
      if (out.sort && top->is_barrier) return nullptr;
      return &*top->input;
    }
  }
  std::vector<ProjectionStep> top_down;
  while (const auto* p = node->as<LogicalPlan::Project>()) {
    top_down.push_back({&p->items, p->is_barrier});
    node = &*p->input;
  }
  if (top_down.empty()) return nullptr;
  out.projections.assign(top_down.rbegin(), top_down.rend());
  const auto* agg = node->as<LogicalPlan::Aggregate>();
  if (out.projections.size() > 1 && !agg) return nullptr;
  if (agg) {
    // The aggregation's mode does not depend on the projections above it:
    // both modes end by running all of them over the groups' rows.
    out.mode = Mode::SimpleAggregation;
    out.aggregation = AggregationStep{&agg->group_by, &agg->aggregations};
    return &*agg->input;
  }
  out.mode = Mode::Projection;
  if (out.sort && out.projections[0].is_barrier) return nullptr;
  return node;
}

bool check_projection_mode(ColumnPipelinePlan& out) {
  const auto& items = *out.projections[0].items;
  if (!keys_are_node_properties(items, out.node_names)) return false;
  if (out.sort) {
    auto keys = sort_keys_for_projection(*out.sort, items, out.node_names, out.rel_names);
    if (!keys) return false;
    out.sort_keys = std::move(*keys);
  }
  if (out.distinct_under_limit) {
    if (!out.distinct_keys) return false;
    if (!same_name_sets(*out.distinct_keys, projection_item_names(items))) return false;
  }
  return true;
}

}  // namespace quilfen::vectorized::compile_detail
