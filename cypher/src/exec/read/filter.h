// Filter conditions of the row pipeline, and the filtered expansion.
//
// A Filter's predicate (other than a label test, which the Filter operator
// checks for a whole batch at once) is turned into a FilterCondition once
// per batch and decided per row: a comparison is true only when its two
// values compare that way (null or incomparable values make it false, never
// an error); any other expression is true only for the boolean true.
//
// expand_with_filter expands one single hop (either direction or both) and
// applies the filters stacked on it in one pass: a predicate that does not
// look at the hop's new variables filters the input rows before they are
// expanded; one that reads the relationship through one property (and
// nothing of the new node) is decided for all of the batch's relationships
// at once, their values read together and, when it reads nothing else of
// the row, once per distinct value; the rest are decided per expanded row.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "exec/read/pipeline.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// Whether e reads the row only through property accesses (`v.k`, each
// passed to `read`, which may refuse it), with constants, parameters and
// deterministic operators and functions around them: then its answer
// depends on those properties' values alone.
bool reads_only_properties(const parser::Expr& e,
                           const std::function<bool(const parser::Expr::Prop&)>& read);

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

// Whether the Filter runs fused with the hop below it and reads the hop's
// relationship through one property and nothing of the new node (r.w <
// 100, r.w = a.x, r.w IN [1, 2]): that property is then read for the
// relationships of a whole batch at once. EXPLAIN asks this too.
bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f);

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::ExpandFilter& op);

}  // namespace quilfen::read
