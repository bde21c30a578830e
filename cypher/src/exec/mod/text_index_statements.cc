/*
 * Hands both statements to the full-text store within the caller's write scope and turns its
 * result into an empty answer or an error text; only creation takes the interrupt, for its
 * back-fill.
 */
#include "exec/mod/text_index_statements.h"

#include "graph/fts/fts_store.h"

namespace quilfen::exec {

StatementResult create_text_index(graph::WriteScope& scope, std::string_view label,
                                  std::string_view property, text::Language language,
                                  base::Interrupt* interrupt) {
  return schema_done(fts::create_text_index_in(scope, label, property, language, interrupt));
}

StatementResult drop_text_index(graph::WriteScope& scope, std::string_view label,
                                std::string_view property) {
  return schema_done(fts::drop_text_index_in(scope, label, property));
}

}  // namespace quilfen::exec
