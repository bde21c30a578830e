/*
 * Parses a text and describes it without running it. A parse failure ends as a Parse error, a
 * reading query goes to explain_query with the graph, and any other statement goes to
 * explain_line, which needs no graph. That function visits the statement's variant and builds its
 * text from the parsed fields alone.
 */
#include "exec/mod/explain.h"

#include "parser/parse.h"

namespace quilfen::exec {

namespace {

using parser::Statement;

std::string named(std::string_view kind, std::string_view label, std::string_view property) {
  std::string out(kind);
  out += ' ';
  out += label;
  out += ':';
  out += property;
  out += '\n';
  return out;
}

// The head brings its own trailing space: "Copy Person FROM " with path a.csv gives "Copy Person
// FROM 'a.csv'" and a newline.
std::string quoted(std::string_view head, std::string_view path) {
  std::string out(head);
  out += '\'';
  out += path;
  out += "'\n";
  return out;
}

}  // namespace

std::string explain_line(const Statement& statement) {
  return std::visit(
      parser::Overloaded{
          [](const Statement::CreateIndex& s) { return named("CreateIndex", s.label, s.property); },
          [](const Statement::DropIndex& s) { return named("DropIndex", s.label, s.property); },
          [](const Statement::CreateConstraint& s) {
            return named("CreateConstraint", s.label, s.property);
          },
          [](const Statement::DropConstraint& s) {
            return named("DropConstraint", s.label, s.property);
          },
          [](const Statement::Copy& s) { return quoted("Copy " + s.target + " FROM ", s.path); },
          [](const Statement::ExportDatabase& s) { return quoted("ExportDatabase ", s.path); },
          [](const Statement::ImportDatabase& s) { return quoted("ImportDatabase ", s.path); },
          [&](const auto&) {
            // The generic arm takes every kind without an arm above, so the name comes from the
            // whole statement.
            std::string out(statement.kind_name());
            out += '\n';
            return out;
          },
      },
      statement.v);
}

std::expected<std::string, CypherError> explain(graph::Graph& graph, std::string_view text) {
  auto parsed = parser::parse_query(text);
  if (!parsed) return std::unexpected(CypherError::parse(std::move(parsed.error())));
  const Statement& statement = parsed->statement;
  // Tested first, since explain_line would give a reading query only its kind name.
  if (const auto* query = statement.as<Statement::Query>()) return explain_query(graph, *query);
  return explain_line(statement);
}

}  // namespace quilfen::exec
