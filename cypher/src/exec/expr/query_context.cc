#include "exec/expr/query_context.h"

namespace quilfen::exec {

QueryContext::QueryContext(graph::Graph& graph, const Params& p, const RegisteredProcedures& procs,
                           base::Interrupt* interrupt, bool row_only,
                           graph::StatementCounters* counters)
    : statement(graph, interrupt, counters),
      procedures(procs),
      clock(temporal::utc_now()),
      row_pipeline_only(row_only),
      params_(&p) {}

QueryContext::QueryContext(const graph::StatementContext& outer, const Params& p,
                           const RegisteredProcedures& procs, bool row_only)
    : statement(outer, outer.graph()),
      procedures(procs),
      clock(temporal::utc_now()),
      row_pipeline_only(row_only),
      params_(&p) {}

QueryContext::~QueryContext() = default;

}  // namespace quilfen::exec
