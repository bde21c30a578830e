// FOREACH: replaced by the FOREACH engine.
#include "exec/mod/handlers.h"

namespace quilfen::exec {

StatementResult foreach_statement(graph::Graph&, const Statement::Foreach&, const Params&) {
  return std::unexpected(not_supported_yet("FOREACH"));
}

}  // namespace quilfen::exec
