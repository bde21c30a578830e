#include "exec/mod/schema_statements.h"

#include <cstdint>

#include "exec/mod/text_index_statements.h"
#include "graph/index/index.h"
#include "graph/write.h"

namespace quilfen::exec {

namespace {

constexpr uint8_t kPlainIndex = 0;
constexpr uint8_t kUniqueIndex = 1;
constexpr uint8_t kRequiredIndex = 2;

uint8_t constraint_kind(bool is_exists) { return is_exists ? kRequiredIndex : kUniqueIndex; }

using Declaration = graph::Result<void> (*)(const graph::GraphStore&, lmdb::WriteTxn&,
                                            std::string_view, std::string_view, uint8_t);

// Declarations change no entity: the write publishes nothing.
StatementResult declare(graph::WriteScope& scope, Declaration op, std::string_view name,
                        std::string_view property, uint8_t kind) {
  return schema_done(op(scope.store(), scope.txn, name, property, kind));
}

}  // namespace

StatementResult create_index(const QueryContext& qc, graph::WriteScope& scope,
                             const parser::Statement::CreateIndex& s) {
  if (!s.is_relationship)
    return create_text_index(scope, s.label, s.property, qc.statement.interrupt());
  return declare(scope, index::create_edge_index, s.label, s.property, kPlainIndex);
}

StatementResult drop_index(const QueryContext&, graph::WriteScope& scope,
                           const parser::Statement::DropIndex& s) {
  if (!s.is_relationship) return drop_text_index(scope, s.label, s.property);
  return declare(scope, index::drop_edge_index, s.label, s.property, kPlainIndex);
}

StatementResult create_constraint(const QueryContext&, graph::WriteScope& scope,
                                  const parser::Statement::CreateConstraint& s) {
  const uint8_t kind = constraint_kind(s.is_exists);
  if (s.is_relationship) return declare(scope, index::create_edge_index, s.label, s.property, kind);
  return declare(scope, index::create_node_index, s.label, s.property, kind);
}

StatementResult drop_constraint(const QueryContext&, graph::WriteScope& scope,
                                const parser::Statement::DropConstraint& s) {
  const uint8_t kind = constraint_kind(s.is_exists);
  if (s.is_relationship) return declare(scope, index::drop_edge_index, s.label, s.property, kind);
  return declare(scope, index::drop_node_index, s.label, s.property, kind);
}

}  // namespace quilfen::exec
