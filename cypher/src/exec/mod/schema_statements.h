// Index and constraint statements. Each runs in the statement's write
// (graph::write: write lock, own transaction, commit, or the write it runs
// inside, e.g. IMPORT DATABASE's) and publishes no change. CREATE/DROP
// INDEX on a relationship type declares or drops a plain edge property
// index; the four constraint forms (IS UNIQUE, EXISTS, on a node label or a
// relationship type) declare or drop a unique (kind 1) or required (kind 2)
// index. CREATE/DROP INDEX on a node label stands for a full-text index.
#pragma once

#include "exec/mod/dispatch.h"

namespace quilfen::exec {

StatementResult create_index(const QueryContext& qc, graph::WriteScope& scope,
                             const parser::Statement::CreateIndex& s);
StatementResult drop_index(const QueryContext& qc, graph::WriteScope& scope,
                           const parser::Statement::DropIndex& s);
StatementResult create_constraint(const QueryContext& qc, graph::WriteScope& scope,
                                  const parser::Statement::CreateConstraint& s);
StatementResult drop_constraint(const QueryContext& qc, graph::WriteScope& scope,
                                const parser::Statement::DropConstraint& s);

}  // namespace quilfen::exec
