#include "graph/statement.h"

#include "base/workers.h"

namespace quilfen::graph {

unsigned StatementContext::thread_budget_of(const Graph& graph) {
  const uint32_t setting = graph.thread_setting ? graph.thread_setting->load() : 0;
  return base::worker_threads(setting);
}

}  // namespace quilfen::graph
