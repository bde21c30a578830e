// Pattern comprehensions, evaluated for the expression evaluator: the query
// entry gives a statement's context pattern_comprehension_routine, and every
// evaluation context the statement builds (QueryContext::eval_context)
// carries it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "exec/read/expansion.h"
#include "parser/ast.h"

namespace quilfen::read {

// The list of transform values over every match of the pattern from the
// bound start node; an unbound or non-node start gives the empty list.
std::expected<Value, std::string> eval_pattern_comprehension(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc);

// The evaluator's routine for pattern comprehensions
// (expr::PatternComprehensionFn): eval_pattern_comprehension in the
// context's statement, transaction and parameters.
expr::EvalResult pattern_comprehension_routine(const expr::EvalContext& ctx,
                                               const expr::VarMap& bindings,
                                               const parser::Expr::PatternComprehension& pc);

// The rows whose node `var` carries the labels and property values.
RowsResult filter_pattern_node(const PipelineContext& ctx, Rows rows, const std::string& var,
                               const std::vector<std::string>& labels,
                               const std::optional<parser::PropertyMap>& props);

}  // namespace quilfen::read
