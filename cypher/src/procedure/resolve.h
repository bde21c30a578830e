// CALL resolution: a procedure's answer (ProcedureResult) mapped onto the
// YIELD items of its CALL clause.
//
// resolve_call selects the yielded outputs, checks the new variable names
// against the names already bound (and against each other), and copies the
// selected columns of every row, in yield order. Its failures are the
// kinded texts the statement is classified by:
//   "SyntaxError(UnexpectedSyntax): YIELD * is not allowed in an in-query call"
//   "SyntaxError(ProcedureOutputNotFound): procedure `<name>` has no output field `<field>`"
//   "SyntaxError(VariableAlreadyBound): variable `<variable>` already bound"
// Without YIELD (and for YIELD * in a standalone call) every output is
// selected under its own name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::procedure {

// A procedure's answer: its name as called, its output columns, its rows
// (one value per output, in output order).
struct ProcedureResult {
  std::string name;
  std::vector<std::string> outputs;
  std::vector<std::vector<Value>> rows;
};

using NameSet = std::unordered_set<std::string>;

std::expected<parser::ResolvedCall, std::string> resolve_call(
    const ProcedureResult& result, const std::optional<std::vector<parser::YieldItem>>& yields,
    bool yield_star, bool in_query, const NameSet& bound_names);

// "SyntaxError(ProcedureNotFound): procedure `<name>` not found".
std::string not_found_message(const std::string& name);

}  // namespace quilfen::procedure
