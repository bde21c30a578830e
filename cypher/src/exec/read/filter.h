// Filter conditions of the row pipeline, and the filtered expansion.
//
// A Filter's predicate (other than a label test, which the Filter operator
// checks for a whole batch at once) is turned into a FilterCondition once
// per batch and decided per row: a comparison is true only when its two
// values compare that way (null or incomparable values make it false, never
// an error); any other expression is true only for the boolean true.
//
// expand_with_filter expands one single directed hop and filters in one
// pass; when the predicate does not look at the hop's new variables it
// filters the input rows before expanding them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/read/pipeline.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// A view of a predicate's expressions (the predicate must outlive it).
struct FilterCondition {
  enum class Kind : uint8_t { Eq, Ne, Lt, Gt, Le, Ge, Expr };
  Kind kind = Kind::Expr;
  const parser::Expr* left = nullptr;  // the expression of Kind::Expr
  const parser::Expr* right = nullptr;
};

// The condition of any predicate but HasLabel (which fails).
std::expected<FilterCondition, std::string> filter_expr_to_where_clause(
    const logical::FilterPredicate& predicate);

std::expected<bool, std::string> eval_filter_condition(const expr::EvalContext& ctx, const Row& row,
                                                       const FilterCondition& condition);

// Whether the Filter runs fused with the hop below it and compares one
// property of the hop's relationship with a side that reads neither the
// relationship nor the new node (r.w < 100, r.w = a.x): that property is
// then read for the relationships of a whole batch at once. EXPLAIN asks
// this too.
bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f);

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::ExpandFilter& op);

}  // namespace quilfen::read
