// The values a query text runs with: its parameters and the registered
// procedures.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "procedure/resolve.h"

namespace quilfen::exec {

// Parameter name (without the $) to value: the members of the JSON object
// the caller passed, ordered by name.
using Params = ValueMap;

// The result table of a procedure registered by name.
using procedure::ProcedureResult;

// Procedures callable by name besides the built-in ones. run_query starts
// every text with an empty map and nothing adds to it, so a name that is no
// built-in procedure always ends in the CALL path's not-found error.
using RegisteredProcedures = std::unordered_map<std::string, ProcedureResult>;

}  // namespace quilfen::exec
