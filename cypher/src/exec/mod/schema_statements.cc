/*
 * Carries out CREATE and DROP for indexes and constraints by picking a storage function and a kind
 * byte. A plain index on a node label goes to the text index functions, with its language read
 * from the options on creation. Every other form goes through declare, which runs the chosen
 * function on the store and transaction of the caller's write scope and turns its result into the
 * statement's answer. Options are checked before storage is called, so a refused one fails with
 * nothing declared.
 */
#include "exec/mod/schema_statements.h"

#include <cstdint>

#include "base/try.h"
#include "exec/copy/copy_from.h"
#include "exec/mod/text_index_statements.h"
#include "graph/index/index.h"
#include "graph/write.h"

namespace quilfen::exec {

namespace {

// CREATE and DROP of the same form pass the same byte, so a drop names the kind its create
// declared.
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

constexpr std::string_view kTextIndexOptions[] = {"language"};

// The language a node index's options name: English when they name none.
std::expected<text::Language, std::string> text_index_language(
    const QueryContext& qc, const parser::Statement::CreateIndex& s) {
  QF_TRY(copy::check_option_keys(s.options, "CREATE INDEX", kTextIndexOptions));
  QF_ASSIGN_OR_RETURN(auto name, copy::option_value(qc, s.options, "language"));
  if (!name) return text::Language::English;
  std::string lowered;
  std::optional<text::Language> language;
  // A value that is not a string leaves `language` empty and so shares the error path with an
  // unknown name; `lowered` is read only for a string.
  if (name->is_string()) language = text::language_from_name(name->as_string(), &lowered);
  if (!language)
    return std::unexpected(copy::invalid_option(
        "CREATE INDEX", "language",
        name->is_string() ? text::unknown_language_text(lowered) : "must be a string"));
  return *language;
}

}  // namespace

StatementResult create_index(const QueryContext& qc, graph::WriteScope& scope,
                             const parser::Statement::CreateIndex& s) {
  if (!s.is_relationship) {
    QF_ASSIGN_OR_RETURN(text::Language language, text_index_language(qc, s));
    return create_text_index(scope, s.label, s.property, language, qc.statement.interrupt());
  }
  // The list of allowed keys is empty: the language belongs to full-text indexes.
  QF_TRY(copy::check_option_keys(s.options, "CREATE INDEX on a relationship type", {}));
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
  // Constraints on node labels use the property index functions too; only the plain index on a
  // label is full-text.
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
