#include "graph/statement.h"

#include "matrices/matrices.h"

namespace quilfen::graph {

unsigned StatementContext::thread_budget_of(const Graph& graph) {
  const uint32_t setting = graph.thread_count ? graph.thread_count->load() : 0;
  return matrices::thread_count(setting);
}

}  // namespace quilfen::graph
