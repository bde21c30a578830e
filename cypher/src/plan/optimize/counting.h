// Counting rewrites: whole query shapes answered from counters or by the
// triangle, path and grouped-degree counting operators; empty-hop pruning.
//
// count_from_statistics answers count(*) over a labelled scan, or over one
// typed hop from an unlabelled scan, from the stored counters (a counter of
// 0 or a missing one leaves the plan alone). The other passes replace a
// count over a directed triangle, a directed chain of one or two hops, or a
// single hop grouped by one end (the node, its id or its properties), by
// TriangleCount, PathCount and GroupedDegree; top_k_grouped_degree gives a
// GroupedDegree under ORDER BY its count and LIMIT a window. count_cross_pairs marks a cross
// product under count(*) alone whose every pair is a row (no shared name,
// value key, relationships kept apart, condition or write), and the cross
// products among its sides whose pairs all count too, so that the row
// pipeline multiplies the rows of their sides instead of making the pairs;
// it runs for the row pipeline alone too. prune_empty_hops wraps a typed hop
// the label-pair statistics prove empty in Limit 0.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "plan/optimize/passes.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {

LogicalPlan count_from_statistics(LogicalPlan plan, Stats stats);
LogicalPlan count_cross_pairs(LogicalPlan plan, bool read_only);
LogicalPlan rewrite_triangle_count(LogicalPlan plan);
LogicalPlan rewrite_path_count(LogicalPlan plan);
LogicalPlan rewrite_grouped_degree(LogicalPlan plan);
LogicalPlan top_k_grouped_degree(LogicalPlan plan);
// Variable name -> labels, for pruning.
void collect_variable_labels(const LogicalPlan& plan, LabelBindings& out);
LogicalPlan prune_empty_hops(LogicalPlan plan, const LabelBindings& labels, Stats stats);

// The one count of an Aggregate: count(*) or count(v) without DISTINCT.
struct CountAggregation {
  std::string output;
  std::optional<std::string> variable;  // count(v)
};
std::optional<CountAggregation> count_aggregation(const logical::LogicalPlan::Aggregate& agg);
// count(*), or count(v) with v among the allowed names.
bool count_argument_allowed(const CountAggregation& count,
                            std::initializer_list<const std::string*> allowed);
// A single directed outgoing hop that binds no path, of one type or any:
// the counting operators look a type up by name, so alternatives ("R|S")
// are not theirs to count.
bool single_outgoing_hop(const logical::LogicalPlan::Expand& e);
bool is_single_type(const std::optional<std::string>& rel_type);
// The PathCount of a counted chain of one or two hops, if the node is one.
std::optional<LogicalPlan> build_path_count(const LogicalPlan& plan);

}  // namespace quilfen::optimize
