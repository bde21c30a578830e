#include "exec/mod/text_index_statements.h"

#include "graph/fts_store.h"

namespace quilfen::exec {

namespace {

StatementResult done(graph::Result<void> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return QueryResult::empty();
}

}  // namespace

StatementResult create_text_index(graph::Graph& graph, std::string_view label,
                                  std::string_view property) {
  return done(fts_mod::create_text_index(graph, label, property, text::Language::English));
}

StatementResult drop_text_index(graph::Graph& graph, std::string_view label,
                                std::string_view property) {
  return done(fts_mod::drop_text_index(graph, label, property));
}

}  // namespace quilfen::exec
