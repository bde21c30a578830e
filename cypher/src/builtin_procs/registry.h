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

#include "graph/statement.h"
#include "json/value.h"
#include "procedure/resolve.h"

namespace quilfen::builtin_procs {

using procedure::ProcedureResult;
using BuiltinAnswer = std::expected<ProcedureResult, std::string>;

// Runs the built-in named `name` with the evaluated arguments for the
// statement `ctx`; nothing when no built-in has that name.
std::optional<BuiltinAnswer> call_builtin(const graph::StatementContext& ctx,
                                          const std::string& name, std::span<const Value> args);

}  // namespace quilfen::builtin_procs
