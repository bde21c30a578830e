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
#include <memory>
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

// The targets of a DELETE whose rows nothing reads after it, gathered row
// by row as ids alone (8 bytes an entity met) and deleted after the last
// row: the relationships, then the nodes, each once and in the order of
// their ids (records are then visited as they lie in storage). What is
// deleted, and the errors met, are delete_entities'; a failure while
// gathering (a target of the wrong kind) comes before anything is deleted.
class DeleteTargets {
 public:
  struct Targets;
  DeleteTargets();
  ~DeleteTargets();
  DeleteTargets(DeleteTargets&&) noexcept;
  DeleteTargets& operator=(DeleteTargets&&) noexcept;

  // The targets one row names.
  std::expected<void, std::string> add(const expr::EvalContext& ctx, const expr::VarMap& row,
                                       const std::vector<parser::Expr>& targets);
  // A node a row names, known by its id.
  void add_node(uint64_t id);
  // The entities gathered (counting repeats).
  size_t size() const;
  // Deletes what was gathered (DETACH: with its relationships).
  std::expected<void, std::string> apply(graph::WriteScope& scope, bool detach,
                                         const expr::EvalContext& ctx);

 private:
  std::unique_ptr<Targets> targets_;
};

}  // namespace quilfen::write
