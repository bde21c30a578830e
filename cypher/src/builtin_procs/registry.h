// The built-in procedures callable with CALL, all in the `quilfen.`
// namespace. A name is matched byte for byte (an alias keeps its own name in
// the answer); the argument count is checked before any argument is read,
// arguments are read before anything is computed, and the first failing
// read ends the call. The registry is fixed at build time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "graph/graph.h"
#include "json/value.h"
#include "procedure/resolve.h"

namespace quilfen::builtin_procs {

using procedure::ProcedureResult;
using BuiltinAnswer = std::expected<ProcedureResult, std::string>;

// Runs the built-in named `name` with the evaluated arguments; nothing when
// no built-in has that name. The caller holds no LMDB read transaction on
// its thread.
std::optional<BuiltinAnswer> call_builtin(graph::Graph& graph, const std::string& name,
                                          std::span<const Value> args);

}  // namespace quilfen::builtin_procs
