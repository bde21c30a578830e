// Reading a built-in procedure's arguments and shaping its answer.
//
// A procedure takes at most one configuration map, its last argument. An
// absent or null configuration gives nothing for every key; any other
// non-map value fails when its first key is read. A missing key and a null
// value both give nothing. A key the procedure does not read is refused
// before it runs (check_config_keys), naming the keys it accepts.
//
// Every complaint reads "ProcedureCallFailed: procedure `<name>` <complaint>";
// a failure of the computation underneath is "ProcedureCallFailed: " + the
// error's display text.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/known_keys.h"
#include "graph/error.h"
#include "json/value.h"

namespace quilfen::builtin_procs {

template <typename T>
using Read = std::expected<T, std::string>;

// "ProcedureCallFailed: procedure `<name>` <complaint>".
std::string failed(const std::string& name, const std::string& complaint);
// "ProcedureCallFailed: " + the error's display text.
std::string computation_failed(const graph::GraphError& e);

// The configuration argument: the last of `args` when the procedure takes
// one and it was passed, else nothing.
struct Config {
  const std::string& name;
  const Value* value;  // nullptr when not passed
};

// Refuses a configuration map holding a key outside `accepted` ("procedure
// `<name>` has no configuration key `<key>`; accepted: ..."); anything but
// a map passes (config_field reports it).
Read<void> check_config_keys(const Config& c, base::KnownKeys accepted);
// The key's value, or nothing.
Read<const Value*> config_field(const Config& c, const char* key);
// A non-negative integer no larger than `max`; `fallback` when absent.
Read<uint64_t> arg_uint(const Config& c, const char* key, uint64_t fallback,
                        uint64_t max = std::numeric_limits<uint64_t>::max());
Read<std::optional<uint64_t>> arg_opt_uint(const Config& c, const char* key);
// Any number, as a 32-bit float; `fallback` when absent.
Read<float> arg_number(const Config& c, const char* key, float fallback);
// A number from 0 to 1 (checked before it is narrowed), as a 32-bit float;
// `fallback` when absent.
Read<float> arg_fraction(const Config& c, const char* key, float fallback);
Read<std::optional<std::string>> arg_string(const Config& c, const char* key);

// Rows [node id, value] ascending by node id (the pairs are sorted here).
std::vector<std::vector<Value>> rows_by_node(std::vector<std::pair<uint64_t, uint64_t>> values);
// Rows [node id, score], a NaN or infinite score as null.
std::vector<std::vector<Value>> rows_by_score(std::vector<std::pair<uint64_t, double>> scores);

// A float column value: null for NaN or infinity.
Value score_value(double d);

}  // namespace quilfen::builtin_procs
