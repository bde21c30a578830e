// Provisional semantic analysis entry, replaced by the semantic checks.
#include "parser/parse.h"

namespace quilfen::parser {

std::optional<std::string> analyze(Statement&) { return std::nullopt; }

}  // namespace quilfen::parser
