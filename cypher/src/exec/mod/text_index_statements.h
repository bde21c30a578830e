// CREATE INDEX and DROP INDEX on a node label: the full-text index of that
// label and property, created with English stemming and back-filled from
// the nodes that exist (graph/fts_store.h). Both can be repeated; a second
// CREATE keeps the first index (and its language) as it is.
#pragma once

#include <string_view>

#include "exec/mod/dispatch.h"

namespace quilfen::exec {

StatementResult create_text_index(graph::Graph& graph, std::string_view label,
                                  std::string_view property);
StatementResult drop_text_index(graph::Graph& graph, std::string_view label,
                                std::string_view property);

}  // namespace quilfen::exec
