// The logical planner: one query part to a PlanTree.
//
// plan_part maps every clause onto operators in clause order: patterns
// become scans, expansions and filters; WITH and RETURN become projections
// with aggregation separated out, then DISTINCT, ORDER BY and SKIP/LIMIT.
// It makes no cost decisions; the optimizer rewrites the converted plan.
// A list that the query only measures with size() is counted instead
// (measured_lists.h) before the clauses are mapped.
//
// Names the planner makes up begin with an underscore: "_seed_N" (unnamed
// first node of pattern N), "_rel_N_S" and "_target_N_S" (unnamed
// relationship and target of step S), "_path_N" (the path value of named
// pattern N, its own whatever other patterns bind), "_ret_agg_K" and "_ord_agg_K" (aggregates of a
// projection and of its ORDER BY). A made-up name the query itself uses is skipped for the next
// free number, so it never joins with a user's variable.
//
// Errors are messages of the Planner kind (the caller adds the kind).
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binding/variables.h"
#include "parser/aggregates.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::logical {

std::expected<PlanTree, std::string> plan_part(const parser::Statement::Query& query);

// One pattern with its pattern number: LabelScan, label and property
// filters, one Expand per step with its filters, and the path projection.
PlanTree plan_match_pattern(const parser::Pattern& pattern, uint64_t pattern_number);

// Replaces each aggregate in `e` by a reference to its column, reusing the
// name of an equal aggregate already in `aggregations`, else naming it
// prefix + counter (the counter then grows by one).
void extract_aggregates(parser::Expr& e, std::vector<AggregationItem>& aggregations,
                        uint64_t& counter, std::string_view prefix);

// Replaces each sub-expression equal to a named item's expression by a
// reference to the item's name, from the top down. A sort key reads the
// projection's output, so a sub-expression that reads a name of `rebound`
// (one the projection binds to another value) is not replaced: it reads
// that name's new value. Aggregate arguments are left alone: they are
// evaluated below the projection.
void rewrite_projection_refs(parser::Expr& e, const std::vector<ProjectionItem>& named,
                             const binding::VariableSet& rebound);

// Adds the names of referenced columns that begin with "_ret_agg_" or
// "_ord_agg_".
void collect_aggregate_refs(const parser::Expr& e, std::set<std::string>& names);

// Accepts a non-negative integer literal and a parameter; word is "SKIP" or
// "LIMIT".
std::expected<void, std::string> check_skip_limit(const parser::Expr& e, std::string_view word);

}  // namespace quilfen::logical
