// The hook the parse driver calls on a successfully parsed statement: star
// expansion, then the semantic checks.
#include "parser/parse.h"
#include "parser/semantic.h"
#include "parser/star_expansion.h"

namespace quilfen::parser {

std::optional<std::string> analyze(Statement& statement) {
  expand_star_projections(statement);
  if (auto checked = check_statement(statement); !checked) return std::move(checked.error());
  return std::nullopt;
}

}  // namespace quilfen::parser
