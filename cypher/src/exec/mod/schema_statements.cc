#include "exec/mod/schema_statements.h"

#include <cstdint>

#include "exec/mod/text_index_statements.h"

namespace quilfen::exec {

namespace {

constexpr uint8_t kPlainIndex = 0;
constexpr uint8_t kUniqueIndex = 1;
constexpr uint8_t kRequiredIndex = 2;

uint8_t constraint_kind(bool is_exists) { return is_exists ? kRequiredIndex : kUniqueIndex; }

}  // namespace

StatementResult create_index(graph::Graph& graph, const parser::Statement::CreateIndex& s) {
  if (!s.is_relationship) return create_text_index(graph, s.label, s.property);
  return schema_done(graph.create_edge_index(s.label, s.property, kPlainIndex));
}

StatementResult drop_index(graph::Graph& graph, const parser::Statement::DropIndex& s) {
  if (!s.is_relationship) return drop_text_index(graph, s.label, s.property);
  return schema_done(graph.drop_edge_index(s.label, s.property, kPlainIndex));
}

StatementResult create_constraint(graph::Graph& graph,
                                  const parser::Statement::CreateConstraint& s) {
  const uint8_t kind = constraint_kind(s.is_exists);
  if (s.is_relationship) return schema_done(graph.create_edge_index(s.label, s.property, kind));
  return schema_done(graph.create_node_index(s.label, s.property, kind));
}

StatementResult drop_constraint(graph::Graph& graph, const parser::Statement::DropConstraint& s) {
  const uint8_t kind = constraint_kind(s.is_exists);
  if (s.is_relationship) return schema_done(graph.drop_edge_index(s.label, s.property, kind));
  return schema_done(graph.drop_node_index(s.label, s.property, kind));
}

}  // namespace quilfen::exec
