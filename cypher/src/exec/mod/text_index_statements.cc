#include "exec/mod/text_index_statements.h"

namespace quilfen::exec {

StatementResult create_text_index(graph::Graph&, std::string_view, std::string_view) {
  return std::unexpected(
      std::string("CREATE INDEX on a node label (a full-text index) is not supported yet; "
                  "CREATE INDEX on a relationship type is"));
}

StatementResult drop_text_index(graph::Graph&, std::string_view, std::string_view) {
  return std::unexpected(
      std::string("DROP INDEX on a node label (a full-text index) is not supported yet; "
                  "DROP INDEX on a relationship type is"));
}

}  // namespace quilfen::exec
