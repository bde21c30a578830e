// Index and constraint statements. Each is one complete write of the
// storage engine (write lock, own transaction, commit); none publishes a
// change. CREATE/DROP INDEX on a relationship type declares or drops a plain
// edge property index; the four constraint forms (IS UNIQUE, EXISTS, on a
// node label or a relationship type) declare or drop a unique (kind 1) or
// required (kind 2) index. CREATE/DROP INDEX on a node label stands for a
// full-text index.
#pragma once

#include "exec/mod/dispatch.h"

namespace quilfen::exec {

StatementResult create_index(graph::Graph& graph, const parser::Statement::CreateIndex& s);
StatementResult drop_index(graph::Graph& graph, const parser::Statement::DropIndex& s);
StatementResult create_constraint(graph::Graph& graph,
                                  const parser::Statement::CreateConstraint& s);
StatementResult drop_constraint(graph::Graph& graph, const parser::Statement::DropConstraint& s);

}  // namespace quilfen::exec
