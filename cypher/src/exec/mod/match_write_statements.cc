// Writes over a MATCH part, MERGE and the write statements with RETURN:
// replaced by the write clauses' engine.
#include "exec/mod/handlers.h"

namespace quilfen::exec {

StatementResult match_then_set(graph::WriteScope&, const Statement::MatchThenSet&, const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... SET"));
}

StatementResult match_then_delete(graph::WriteScope&, const Statement::MatchThenDelete&,
                                  const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... DELETE"));
}

StatementResult match_then_remove(graph::WriteScope&, const Statement::Remove&, const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... REMOVE"));
}

StatementResult run_merge(graph::Graph&, const Statement::Merge&, const Params&) {
  return std::unexpected(not_supported_yet("MERGE"));
}

StatementResult create_pattern_return(graph::Graph&, const Statement::CreatePatternReturn&,
                                      const Params&) {
  return std::unexpected(not_supported_yet("CREATE ... RETURN"));
}

StatementResult match_then_set_return(graph::Graph&, const Statement::MatchThenSetReturn&,
                                      const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... SET ... RETURN"));
}

StatementResult merge_return(graph::Graph&, const Statement::MergeReturn&, const Params&) {
  return std::unexpected(not_supported_yet("MERGE ... RETURN"));
}

StatementResult match_then_delete_return(graph::Graph&, const Statement::MatchThenDeleteReturn&,
                                         const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... DELETE ... RETURN"));
}

StatementResult remove_return(graph::Graph&, const Statement::RemoveReturn&, const Params&) {
  return std::unexpected(not_supported_yet("MATCH ... REMOVE ... RETURN"));
}

}  // namespace quilfen::exec
