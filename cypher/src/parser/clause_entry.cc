// Provisional statement entry, replaced by the clause grammar.
//
// Accepts only RETURN followed by comma-separated expressions, which is
// enough for the parse-entry tests.
#include "parser/grammar.h"

namespace quilfen::parser {

std::optional<Statement> parse_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    if (!keyword(st, "RETURN")) return std::nullopt;
    auto items = separated(
        st,
        [](ParserState& s) -> std::optional<ReturnItem> {
          size_t start = s.pos();
          auto e = parse_expression(s);
          if (!e) return std::nullopt;
          return ReturnItem{std::move(*e), std::nullopt,
                            std::string(s.text_between(start, s.pos()))};
        },
        TokenKind::Comma);
    if (!items) return std::nullopt;
    Statement::Query q;
    q.return_items = std::move(*items);
    return Statement(std::move(q));
  });
}

}  // namespace quilfen::parser
