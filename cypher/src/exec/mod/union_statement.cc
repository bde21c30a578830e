// UNION: replaced by the UNION engine.
#include "exec/mod/handlers.h"

namespace quilfen::exec {

ExecResult union_statement(graph::Graph&, const Statement::Union&, const Params&,
                           const RegisteredProcedures&) {
  return std::unexpected(CypherError::execution(not_supported_yet("UNION")));
}

}  // namespace quilfen::exec
