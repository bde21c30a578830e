#include "exec/mod/run_query.h"

#include <memory>
#include <utility>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "exec/mod/parse_cache.h"
#include "exec/mod/row_pipeline.h"
#include "exec/read/pattern_comprehension.h"
#include "graph/records.h"

namespace quilfen::exec {

ExecResult run_query(const graph::StatementContext& ctx, std::string_view text,
                     const Params& params) {
  const RegisteredProcedures procedures;
  return run_query_cached(ctx, text, params, procedures);
}

ExecResult run_on_execution_thread(const std::function<ExecResult()>& body,
                                   base::Interrupt* interrupt, size_t stack_size) {
  auto ran = base::run_on_deep_stack(
      [&] {
        // The stack guard's segments are this thread's own scratch.
        base::StackSegmentScope keep_segments;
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

// Parses the text and runs it with the context `make_context` builds.
template <class MakeContext>
ExecResult run_text(std::string_view text, const Params& params, MakeContext&& make_context) {
  if (auto forged = forged_entity(params))
    return std::unexpected(CypherError::execution(std::move(*forged)));
  // The planner's passes each walk a long chain as deep as the last: they
  // reuse one set of stack segments for the whole statement.
  base::StackSegmentScope keep_segments;
  ParseOutcome parsed = parse_cached(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The run holds its own reference: the cache may evict the entry meanwhile.
  const std::shared_ptr<const parser::Statement> statement = std::move(parsed->statement);
  // The statement's context, with its clock and the row-pipeline switch of
  // this thread; the execution thread borrows it as it is.
  const QueryContext qc = make_context();
  auto run = [&] { return execute_statement(qc, *statement); };
  if (parsed->needs_deep_stack) return run_on_execution_thread(run, qc.statement.interrupt());
  return run();
}

}  // namespace

ExecResult run_query_cached(const graph::StatementContext& ctx, std::string_view text,
                            const Params& params, const RegisteredProcedures& procedures) {
  return run_text(text, params, [&] {
    return QueryContext(ctx, params, procedures, row_pipeline_only(), &read::pattern_routines());
  });
}

ExecResult run_query_inside(const graph::StatementContext& outer, std::string_view text,
                            const Params& params) {
  // A statement of its own: outer's graph, interrupt, thread budget and
  // counters, joining the write outer is running.
  const graph::StatementContext inner(outer, outer.graph());
  const RegisteredProcedures procedures;
  return run_text(text, params, [&] {
    return QueryContext(inner, params, procedures, row_pipeline_only(), &read::pattern_routines());
  });
}

}  // namespace quilfen::exec
