/*
 * Turns a procedure's answer into the variables and rows its call contributes. The YIELD items
 * first settle the names and source columns, then the rows are copied by those column indexes, so
 * every error returns before a row is copied.
 */
#include "procedure/resolve.h"

namespace quilfen::procedure {

std::string not_found_message(const std::string& name) {
  return "SyntaxError(ProcedureNotFound): procedure `" + name + "` not found";
}

std::expected<parser::ResolvedCall, std::string> resolve_call(
    const ProcedureResult& result, const std::optional<std::vector<parser::YieldItem>>& yields,
    bool yield_star, bool in_query, const NameSet& bound_names) {
  if (yield_star && in_query)
    return std::unexpected(
        "SyntaxError(UnexpectedSyntax): YIELD * is not allowed in an in-query call");
  parser::ResolvedCall out;
  // Source column of each output variable, in the same order as out.output_vars: outputs [a, b]
  // with YIELD b, a give [1, 0].
  std::vector<size_t> columns;
  if (yield_star || !yields) {
    out.output_vars = result.outputs;
    for (size_t i = 0; i < result.outputs.size(); ++i) columns.push_back(i);
  } else {
    NameSet produced;
    for (const parser::YieldItem& item : *yields) {
      size_t column = 0;
      while (column < result.outputs.size() && result.outputs[column] != item.name) ++column;
      if (column == result.outputs.size()) {
        return std::unexpected("SyntaxError(ProcedureOutputNotFound): procedure `" + result.name +
                               "` has no output field `" + item.name + "`");
      }
      const std::string& var = item.alias ? *item.alias : item.name;
      // The final name must be new, not the field: YIELD a, a AS b passes, while YIELD a, a fails
      // at the second insert.
      if (bound_names.contains(var) || !produced.insert(var).second) {
        return std::unexpected("SyntaxError(VariableAlreadyBound): variable `" + var +
                               "` already bound");
      }
      out.output_vars.push_back(var);
      columns.push_back(column);
    }
  }
  std::vector<std::vector<Value>> rows;
  rows.reserve(result.rows.size());
  for (const std::vector<Value>& row : result.rows) {
    std::vector<Value> picked;
    picked.reserve(columns.size());
    // A row shorter than the outputs gives null here instead of being read past its end.
    for (size_t c : columns) picked.push_back(c < row.size() ? row[c] : Value::null());
    rows.push_back(std::move(picked));
  }
  out.rows = std::make_shared<const std::vector<std::vector<Value>>>(std::move(rows));
  return out;
}

}  // namespace quilfen::procedure
