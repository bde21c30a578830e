// The write functions behind WritePart, until the write-clause engine
// provides them: every write clause inside a reading query fails with a
// clear message.
#include "exec/read/write_part.h"

namespace quilfen::read::write_seam {

namespace {
std::string pending(const char* clause) {
  return std::string(clause) + " inside a query is not supported yet";
}
}  // namespace

std::expected<VarMap, std::string> create_pattern(graph::WriteScope&, const parser::Pattern&,
                                                  const VarMap&, const ValueMap&) {
  return std::unexpected(pending("CREATE"));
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
