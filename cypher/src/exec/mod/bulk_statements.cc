// COPY, EXPORT DATABASE and IMPORT DATABASE: replaced by bulk import and
// export.
#include "exec/mod/handlers.h"

namespace quilfen::exec {

StatementResult copy_statement(graph::Graph&, const Statement::Copy&, const Params&) {
  return std::unexpected(not_supported_yet("COPY"));
}

StatementResult export_database_statement(graph::Graph&, const Statement::ExportDatabase&,
                                          const Params&) {
  return std::unexpected(not_supported_yet("EXPORT DATABASE"));
}

StatementResult import_database_statement(graph::Graph&, const Statement::ImportDatabase&,
                                          const Params&) {
  return std::unexpected(not_supported_yet("IMPORT DATABASE"));
}

}  // namespace quilfen::exec
