// Pattern comprehensions, evaluated for the expression evaluator: every
// evaluation context a statement builds (statement_context, pipeline.h)
// carries the routine that calls eval_pattern_comprehension.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/expr/var_map.h"
#include "exec/read/expansion.h"
#include "parser/ast.h"

namespace quilfen::read {

// The list of transform values over every match of the pattern from the
// bound start node; an unbound or non-node start gives the empty list.
std::expected<Value, std::string> eval_pattern_comprehension(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc);

// The rows whose node `var` carries the labels and property values.
RowsResult filter_pattern_node(const PipelineContext& ctx, Rows rows, const std::string& var,
                               const std::vector<std::string>& labels,
                               const std::optional<parser::PropertyMap>& props);

}  // namespace quilfen::read
