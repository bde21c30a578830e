// What the files of compile_plan share: the steps each shape family's file
// exports to the driver (compile.cc) and to the others, in the order
// plan.h describes the accepted shapes. Every step reads the logical plan
// and fills the compiled plan `out`; one that returns false (or null)
// declines the shape, and the driver then tries the next form.
#pragma once

#include <optional>
#include <vector>

#include "binding/name_list.h"
#include "exec/vectorized/plan.h"

namespace quilfen::vectorized {

using logical::AggregationItem;
using logical::FilterPredicate;
using logical::ProjectionItem;

namespace compile_detail {

// ---- Shared expression tests (compile_checks.cc).

// The Prop of a bare variable (one with an empty key), or nullptr.
const Expr::Prop* variable_alone(const Expr& e);
// A literal or a parameter.
bool is_constant(const Expr& e);
// The stage code of a comparison (its expr::ComparisonOp as a byte, the
// `op` of StagePredicate and CountFilter), or nothing for any other operator.
std::optional<uint8_t> stage_comparison(parser::BinOp op);
bool is_count_star(const AggregationItem& a);

// ---- The plain top (compile_projection.cc).

// Root, Distinct and the Projects; returns the node below the lowest
// Project, or null.
const LogicalPlan* take_top(const LogicalPlan& plan, ColumnPipelinePlan& out);
bool check_projection_mode(ColumnPipelinePlan& out);

// ---- Aggregation modes (compile_aggregation.cc).

bool check_aggregation_mode(ColumnPipelinePlan& out);

// ---- Stage predicates (compile_stages.cc).

// The stage predicate of a Filter's predicate, or none.
std::optional<StagePredicate> compile_filter(const FilterPredicate& f);

// ---- The chain of hops and stages (compile_chain.cc).

// The first node at or below `node` that is not a Project passing names on.
const LogicalPlan* names_passed_on(const LogicalPlan& node);
// Stages and hops, bottom-up; the leaf. False declines.
bool take_chain(const LogicalPlan* node, ColumnPipelinePlan& out,
                std::vector<const binding::NameList*>& unique_lists);
bool check_bindings(ColumnPipelinePlan& out,
                    const std::vector<const binding::NameList*>& unique_lists);
bool reads_optional_names(const ColumnPipelinePlan& out);
void defer_past_unmatched(ColumnPipelinePlan& out);

// ---- The upper form over a grouping (compile_upper.cc).

// The node below the grouping, or null.
const LogicalPlan* take_upper(const LogicalPlan& plan, ColumnPipelinePlan& out);
// A DISTINCT of node keys (b, id(b), b.k), which the upper form makes as a
// grouping without aggregations, its rows in order of first appearance: a
// Distinct of the items of the Project right below it, whole rows over a
// WITH, or the named items of a RETURN DISTINCT at the `root`. The
// Project, or null.
const LogicalPlan::Project* distinct_of_node_keys(const LogicalPlan& distinct, bool root);

// ---- Rows handed over to row operators (compile_rows.cc).

std::optional<ColumnPipelinePlan> compile_rows(const LogicalPlan& plan);

}  // namespace compile_detail
}  // namespace quilfen::vectorized
