#include "exec/mod/run_query.h"

#include <memory>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "exec/mod/parse_cache.h"
#include "exec/mod/row_pipeline.h"
#include "graph/records.h"
#include "temporal/temporal.h"

namespace quilfen::exec {

ExecResult run_query(graph::Graph& graph, std::string_view text, const Params& params) {
  const RegisteredProcedures procedures;
  return run_query_cached(graph, text, params, procedures);
}

ExecResult run_on_execution_thread(const std::function<ExecResult()>& body, size_t stack_size) {
  const bool row_pipeline = row_pipeline_only();  // consulted on the caller's thread
  base::Interrupt* interrupt = base::current_interrupt();
  auto ran = base::run_on_deep_stack(
      [&] {
        RowPipelineOverride same_switch(row_pipeline);
        base::InterruptScope same_interrupt(interrupt);
        base::StackSegmentScope keep_segments;
        temporal::StatementClockScope clock;
        return body();
      },
      stack_size,
      // The caller's poll runs only on the caller's thread: ask it while the
      // statement runs on the execution thread.
      [](void* i) {
        if (i) static_cast<base::Interrupt*>(i)->check();
      },
      interrupt);
  if (ran) return std::move(*ran);
  if (ran.error().kind == base::DeepStackFailure::Kind::SpawnFailed) {
    return std::unexpected(
        CypherError::execution("failed to spawn execution thread: " + ran.error().os_error));
  }
  return std::unexpected(CypherError::execution("execution thread panicked"));
}

namespace {

// A parameter is plain data: a map in it tagged as a node, relationship or
// path would be taken for a graph entity it does not come from. The error
// names the first parameter holding one.
std::optional<std::string> forged_entity(const Params& params) {
  for (const auto& [name, value] : params) {
    if (std::optional<std::string_view> tag = find_entity_tag(value)) {
      return "InvalidArgumentValue: parameter $" + name + " holds a map whose \"__type__\" is \"" +
             std::string(*tag) + "\", which is reserved for graph entities";
    }
  }
  return std::nullopt;
}

}  // namespace

ExecResult run_query_cached(graph::Graph& graph, std::string_view text, const Params& params,
                            const RegisteredProcedures& procedures) {
  if (auto forged = forged_entity(params))
    return std::unexpected(CypherError::execution(std::move(*forged)));
  // The planner's passes each walk a long chain as deep as the last: they
  // reuse one set of stack segments for the whole statement.
  base::StackSegmentScope keep_segments;
  ParseOutcome parsed = parse_cached(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The run holds its own reference: the cache may evict the entry meanwhile.
  const std::shared_ptr<const parser::Statement> statement = std::move(parsed->statement);
  auto run = [&] { return execute_statement(graph, *statement, params, procedures); };
  if (parsed->needs_deep_stack) return run_on_execution_thread(run);
  temporal::StatementClockScope clock;
  return run();
}

}  // namespace quilfen::exec
