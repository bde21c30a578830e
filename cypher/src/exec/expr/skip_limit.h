// SKIP and LIMIT resolution: counts given as parameters or constant
// expressions become integer literals before planning.
//
// The planner, the optimizer and both read pipelines then find constant
// counts there. A literal is left as it is (the planner checks it); any
// other expression is evaluated without bindings and must give a
// non-negative integer (an integral float counts; values beyond the signed
// 64-bit range are capped). A parameter is checked against the parameter
// map first, so its messages can name it. On error nothing is changed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "exec/expr/eval.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::exec {

// Expressions are evaluated in `ctx` without bindings; parameters come from
// its parameter map. `clause` is "SKIP" or "LIMIT". On success a resolved expression has been
// replaced by Literal::Int and `replaced` set; absent expressions and
// literals succeed untouched.
std::expected<void, std::string> resolve_skip_limit(const expr::EvalContext& ctx,
                                                    std::optional<parser::Expr>& expr,
                                                    std::string_view clause, bool& replaced);

// The query's SKIP, then its LIMIT, then the SKIP and LIMIT of every WITH
// clause in order; the first error ends it. True when anything was replaced.
std::expected<bool, std::string> resolve_query_skip_limit(const expr::EvalContext& ctx,
                                                          parser::Statement::Query& query);

}  // namespace quilfen::exec
