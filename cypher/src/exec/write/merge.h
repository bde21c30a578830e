// MERGE: find every occurrence of a pattern, or create it when there is none.
//
// merge_pattern runs one MergeStatement for one row of bindings inside the
// statement's write transaction, so a row sees what earlier rows merged.
// The first node's candidates come from its variable when the row binds it
// to a node (accepted untested), else from the property index of its first
// label and first property with an exact index key, else from its first
// label's index, else from every node; each candidate must carry all the
// pattern's labels and equal (`=`) its property values, so the index only
// narrows the search and never changes its answer. Each relationship step then walks the
// current node's adjacency (outgoing entries first, then incoming) and never
// reuses a relationship within one match. Found occurrences get ON MATCH
// SET, a created one ON CREATE SET; the result holds one binding set (the
// pattern's own variables) per occurrence.
//
// A searched property that evaluates to null fails with
// "SemanticError(InvalidArgumentValue): cannot merge using null property
// value for '<key>'".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "graph/write.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::write {

std::expected<std::vector<expr::VarMap>, std::string> merge_pattern(
    graph::WriteScope& scope, const parser::MergeStatement& merge, const expr::VarMap& bindings,
    const expr::EvalContext& ctx);

}  // namespace quilfen::write
