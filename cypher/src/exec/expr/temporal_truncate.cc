/*
 * Answers a truncation call with an error built from `name`, whatever the other arguments.
 */
#include "exec/expr/temporal.h"

namespace quilfen::expr {

TemporalResult truncate_temporal(std::string_view name, const Value&, const Value&,
                                 const Value*) {
  return std::unexpected(std::string(name) + "() is not available yet");
}

}  // namespace quilfen::expr
