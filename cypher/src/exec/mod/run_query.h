// The query entry: from a query text to its result.
//
// run_query parses the text through the calling thread's parse cache, makes
// the query's context over the caller's statement context
// (exec/expr/query_context.h: the statement context with its graph,
// interrupt, thread budget and counters, the parameters, the statement
// clock set to the moment it started, caches), then runs the statement with
// it: on the calling thread, or, when the text nests deeply (nesting cost
// above 1000), on an execution thread with a 256 MiB stack that the caller
// joins. The Python method `query` calls it with the context of its call,
// the replay of IMPORT DATABASE its form for a statement run inside another
// (run_query_inside).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/interrupt.h"
#include "exec/mod/dispatch.h"
#include "graph/graph.h"
#include "graph/statement.h"

namespace quilfen::exec {

inline constexpr size_t kExecutionStackSize = 268435456;  // 256 MiB

// Runs a text as the statement `ctx` (its graph; its interrupt, the
// caller's way to stop it; its counters, which receive what its operators
// measured) with the given parameters and no registered procedures. The
// context holds no transaction yet.
ExecResult run_query(const graph::StatementContext& ctx, std::string_view text,
                     const Params& params);

// Runs a text with the given registered procedures.
ExecResult run_query_cached(const graph::StatementContext& ctx, std::string_view text,
                            const Params& params, const RegisteredProcedures& procedures);

// Runs a text as a statement of its own inside the running statement
// `outer` (IMPORT DATABASE's replay): on outer's graph, under its interrupt,
// and a write of the text joins the write `outer` is running.
ExecResult run_query_inside(const graph::StatementContext& outer, std::string_view text,
                            const Params& params);

// Runs body on a new thread with a stack of stack_size bytes and joins it.
// The body borrows the caller's statement context; while it runs, the
// caller polls `interrupt` (may be null), since only the caller's thread can
// ask its caller. Fails with "failed to spawn execution thread: " + the
// system's text when the thread cannot start, and with "execution thread
// panicked" when body ends abnormally (an exception escapes it).
ExecResult run_on_execution_thread(const std::function<ExecResult()>& body,
                                   base::Interrupt* interrupt = nullptr,
                                   size_t stack_size = kExecutionStackSize);

}  // namespace quilfen::exec
