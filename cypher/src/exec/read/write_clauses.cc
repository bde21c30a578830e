// The write functions behind WritePart. CREATE goes to the write-clause
// engine; the clauses it does not provide yet fail with a clear message.
#include "exec/read/write_part.h"
#include "exec/write/create.h"

namespace quilfen::read::write_seam {

namespace {
std::string pending(const char* clause) {
  return std::string(clause) + " inside a query is not supported yet";
}
}  // namespace

std::expected<VarMap, std::string> create_pattern(graph::WriteScope& scope,
                                                  const parser::Pattern& pattern,
                                                  const VarMap& bindings, const ValueMap& params) {
  return write::create_pattern(scope, pattern, bindings, params);
}
std::expected<std::vector<VarMap>, std::string> merge_pattern(graph::WriteScope&,
                                                              const parser::MergeStatement&,
                                                              const VarMap&, const ValueMap&) {
  return std::unexpected(pending("MERGE"));
}
std::expected<void, std::string> apply_set_items(graph::WriteScope&, const VarMap&,
                                                 const std::vector<parser::SetItem>&,
                                                 const ValueMap&) {
  return std::unexpected(pending("SET"));
}
std::expected<void, std::string> apply_remove_item(graph::WriteScope&, const parser::RemoveItem&,
                                                   const VarMap&) {
  return std::unexpected(pending("REMOVE"));
}
std::expected<void, std::string> delete_entities(graph::WriteScope&, const std::vector<VarMap>&,
                                                 const std::vector<parser::Expr>&, bool,
                                                 const ValueMap&) {
  return std::unexpected(pending("DELETE"));
}

}  // namespace quilfen::read::write_seam
