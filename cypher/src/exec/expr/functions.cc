/*
 * Gives the function library's entry points fixed answers: no stored embedding for any node, an
 * error for every vector distance, and an unknown-function error for every call, whose arguments
 * are not evaluated.
 */
#include "exec/expr/functions.h"

namespace quilfen::expr {

std::expected<std::optional<std::vector<float>>, std::string> EntityReads::stored_embedding(
    uint64_t) {
  return std::nullopt;
}

std::expected<float, std::string> EntityReads::vector_distance(std::span<const float>,
                                                               std::span<const float>) {
  return std::unexpected(std::string("vector index: no vector configuration"));
}

EvalResult eval_function(std::string_view name, CallArgs&) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::unexpected("unknown function: " + lower);
}

void clear_regex_cache() {}

}  // namespace quilfen::expr
