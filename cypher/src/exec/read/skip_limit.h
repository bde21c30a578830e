// SKIP and LIMIT values made into integer literals before planning.
//
// An absent expression or a literal is left alone. A parameter is checked
// first (missing, not a number, a fractional float, negative), then it and
// any other expression are evaluated with no variables bound and turned into
// a non-negative count; counts above 2^63 - 1 become 2^63 - 1.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "graph/graph.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::read {

// `clause` is "SKIP" or "LIMIT"; `replaced` is set when the expression was
// rewritten (it is never cleared).
std::expected<void, std::string> resolve_skip_limit(const graph::Graph& graph,
                                                    std::optional<parser::Expr>& e,
                                                    std::string_view clause,
                                                    const ValueMap& params, bool& replaced);

}  // namespace quilfen::read
