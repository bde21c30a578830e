/*
 * Answers both duration functions with an error whatever their arguments, and temporal_arithmetic
 * with nullopt, which a caller can tell apart from an error.
 */
#include "exec/expr/temporal.h"

namespace quilfen::expr {

TemporalResult duration_fn(const Value&) {
  return std::unexpected(std::string("duration() is not available yet"));
}

TemporalResult duration_between(std::string_view name, const Value&, const Value&) {
  return std::unexpected(std::string(name) + "() is not available yet");
}

std::optional<TemporalResult> temporal_arithmetic(const Value&, const Value&, char) {
  return std::nullopt;
}

}  // namespace quilfen::expr
