// The WritePart operator's body: one write clause applied to every row of
// its (fully gathered) input inside the statement's write scope, and the
// rows that later clauses see. Entities stay ids, so operators above read
// the new state of what the clause created or changed.
//
// The write functions themselves belong to the write-clause engine; they are
// reached through the seam declared here (write_clauses.cc).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "exec/expr/var_map.h"
#include "exec/read/pipeline.h"
#include "parser/ast.h"

namespace quilfen::read {

std::expected<std::vector<Row>, std::string> run_write_part(const PipelineContext& ctx,
                                                            std::vector<Row> rows,
                                                            const parser::Clause& part);

// The write functions a WritePart calls, one per clause kind.
namespace write_seam {

using expr::VarMap;

// The new bindings (name to node or relationship id) of the created
// elements.
std::expected<VarMap, std::string> create_pattern(graph::WriteScope& scope,
                                                  const parser::Pattern& pattern,
                                                  const VarMap& bindings, const ValueMap& params);
// One binding map per matched or created occurrence.
std::expected<std::vector<VarMap>, std::string> merge_pattern(graph::WriteScope& scope,
                                                              const parser::MergeStatement& merge,
                                                              const VarMap& bindings,
                                                              const ValueMap& params);
std::expected<void, std::string> apply_set_items(graph::WriteScope& scope, const VarMap& bindings,
                                                 const std::vector<parser::SetItem>& items,
                                                 const ValueMap& params);
std::expected<void, std::string> apply_remove_item(graph::WriteScope& scope,
                                                   const parser::RemoveItem& item,
                                                   const VarMap& bindings);
std::expected<void, std::string> delete_entities(graph::WriteScope& scope,
                                                 const std::vector<VarMap>& rows,
                                                 const std::vector<parser::Expr>& targets,
                                                 bool detach, const ValueMap& params);

}  // namespace write_seam

}  // namespace quilfen::read
