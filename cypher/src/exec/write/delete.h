// DELETE and DETACH DELETE over the rows a matching part bound.
//
// delete_entities first resolves every target of every row into node and
// relationship ids (duplicates dropped, first-met order kept), failing
// before anything is deleted; then it deletes all relationships, then the
// nodes. A plain DELETE of a node that still has a relationship fails with
// the DeleteConnectedNode text; DETACH deletes the node's relationships
// first. Null targets and ids already gone are no errors.
//
// When the rows are read after the deletion (rows_read_after), the clauses
// after it see a deleted entity as it was at the delete: its last state is
// kept in the statement's entity cache, for every target and for every
// relationship a DETACH deletes that a row binds. A deleted entity may so be
// passed on, counted, collected, compared and have its properties read.
// The deletion asks the statement's interrupt every few thousand entities.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "graph/write.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::write {

inline constexpr std::string_view kDeleteConnectedNode =
    "ConstraintVerificationFailed: DeleteConnectedNode: Cannot delete node, because it still has "
    "relationships. To delete this node, you must first delete its relationships.";

std::expected<void, std::string> delete_entities(graph::WriteScope& scope,
                                                 const std::vector<expr::VarMap>& rows,
                                                 const std::vector<parser::Expr>& targets,
                                                 bool detach, const expr::EvalContext& ctx,
                                                 bool rows_read_after);

}  // namespace quilfen::write
