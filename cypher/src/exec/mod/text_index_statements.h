// CREATE INDEX and DROP INDEX on a node label: the full-text index of that
// label and property, created with the stemming of the language its options
// name (WITH {language: 'french'}; English without one) and back-filled
// from the nodes that exist (graph/fts/fts_store.h). Both can be repeated; a
// second CREATE keeps the first index (and its language) as it is. Both run
// in the statement's write.
#pragma once

#include <string_view>

#include "exec/mod/dispatch.h"
#include "text/language.h"

namespace quilfen::graph {
struct WriteScope;
}  // namespace quilfen::graph

namespace quilfen::exec {

// The empty answer of a schema statement, or its storage error's text.
inline StatementResult schema_done(graph::Result<void> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return QueryResult::empty();
}

// `interrupt` is the statement's: it stops the back-fill.
StatementResult create_text_index(graph::WriteScope& scope, std::string_view label,
                                  std::string_view property, text::Language language,
                                  base::Interrupt* interrupt);
StatementResult drop_text_index(graph::WriteScope& scope, std::string_view label,
                                std::string_view property);

}  // namespace quilfen::exec
