// CREATE INDEX and DROP INDEX on a node label: the full-text index of that
// label and property (English stemming). Full-text search is not part of
// this build yet, so both fail with a clear message; the full-text
// subsystem replaces text_index_statements.cc.
#pragma once

#include <string_view>

#include "exec/mod/dispatch.h"

namespace quilfen::exec {

StatementResult create_text_index(graph::Graph& graph, std::string_view label,
                                  std::string_view property);
StatementResult drop_text_index(graph::Graph& graph, std::string_view label,
                                std::string_view property);

}  // namespace quilfen::exec
