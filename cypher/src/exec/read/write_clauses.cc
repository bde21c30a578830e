// The write functions behind WritePart: the write-clause engine's.
#include "exec/read/write_part.h"
#include "exec/write/create.h"
#include "exec/write/delete.h"
#include "exec/write/merge.h"
#include "exec/write/set_remove.h"

namespace quilfen::read::write_seam {

// The bindings come in as const, so what the pattern binds reaches the caller through the returned
// map, and a failure comes back unchanged as the error string.
std::expected<VarMap, std::string> create_pattern(graph::WriteScope& scope,
                                                  const parser::Pattern& pattern,
                                                  const VarMap& bindings, const ValueMap& params) {
  // The write:: qualifier is needed: the bare name would find this function first and call itself
  // without end.
  return write::create_pattern(scope, pattern, bindings, params);
}
// One set of bindings goes in and a vector comes out, so a caller must handle a result whose size
// differs from one.
std::expected<std::vector<VarMap>, std::string> merge_pattern(graph::WriteScope& scope,
                                                              const parser::MergeStatement& merge,
                                                              const VarMap& bindings,
                                                              const ValueMap& params) {
  return write::merge_pattern(scope, merge, bindings, params);
}
// Takes the whole item list for one set of bindings, with success carrying no value.
std::expected<void, std::string> apply_set_items(graph::WriteScope& scope, const VarMap& bindings,
                                                 const std::vector<parser::SetItem>& items,
                                                 const ValueMap& params) {
  return write::apply_set_items(scope, bindings, items, params);
}
// Takes a single item and no parameters, so a clause with several items needs one call for each.
std::expected<void, std::string> apply_remove_item(graph::WriteScope& scope,
                                                   const parser::RemoveItem& item,
                                                   const VarMap& bindings) {
  return write::apply_remove_item(scope, item, bindings);
}
// Takes all the rows in one call, unlike the functions above, which take one set of bindings at a
// time.
std::expected<void, std::string> delete_entities(graph::WriteScope& scope,
                                                 const std::vector<VarMap>& rows,
                                                 const std::vector<parser::Expr>& targets,
                                                 bool detach, const ValueMap& params) {
  return write::delete_entities(scope, rows, targets, detach, params);
}

}  // namespace quilfen::read::write_seam
