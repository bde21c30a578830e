// Reading queries: replaced by the read pipelines.
#include "exec/mod/handlers.h"

namespace quilfen::exec {

StatementResult run_query_statement(graph::Graph&, const Statement::Query&, const Params&,
                                    const RegisteredProcedures&) {
  return std::unexpected(not_supported_yet("a query with MATCH, WITH, UNWIND, CALL or RETURN"));
}

}  // namespace quilfen::exec
