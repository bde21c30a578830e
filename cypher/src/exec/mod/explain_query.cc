// The plan of a reading query: replaced by the planner's EXPLAIN.
#include "exec/mod/explain.h"

namespace quilfen::exec {

std::expected<std::string, CypherError> explain_query(graph::Graph&,
                                                      const parser::Statement::Query&) {
  return std::unexpected(CypherError::planner("EXPLAIN of a reading query is not supported yet"));
}

}  // namespace quilfen::exec
