// The statement entry: the seven statement forms, the statement-end
// look-ahead and UNION chains; and the checking entry over the same rules.
#include "parser/clause_grammar.h"
#include "parser/clause_rules.h"

namespace quilfen::parser {

namespace clause {

bool statement_end(ParserState& st) {
  if (end_of_input(st)) return true;
  size_t start = st.pos();
  bool ok = token(st, TokenKind::Semi) || keyword(st, "UNION");
  // Goes back on either outcome, so a Semi or UNION that was found is still there for the caller
  // to read.
  st.set_pos(start);
  return ok;
}

std::optional<Statement> single_statement(ParserState& st) {
  // Forms 1 to 6 count only when a statement end follows them.
  auto ended = [&st](auto form) {
    return [&st, form]() -> std::optional<Statement> {
      auto s = form(st);
      // Without this check, a form that fits only the start of a longer statement would win the
      // choice; failing here lets the next form read from the same start.
      if (!s || !statement_end(st)) return std::nullopt;
      return s;
    };
  };
  return first_of(st, ended(create_return_statement), ended(match_set_return_statement),
                  ended(match_delete_return_statement), ended(match_remove_return_statement),
                  ended(merge_return_statement), ended(direct_statement),
                  [&]() -> std::optional<Statement> {
                    auto query = general_query(st);
                    if (!query) return std::nullopt;
                    return Statement(std::move(*query));
                  });
}

}  // namespace clause

std::optional<Statement> parse_statement(ParserState& st) {
  return base::with_stack_guard([&]() -> std::optional<Statement> {
    size_t start = st.pos();
    auto result = clause::single_statement(st);
    if (!result) {
      st.set_pos(start);
      return std::nullopt;
    }
    for (;;) {
      size_t before = st.pos();
      if (!keyword(st, "UNION")) break;
      bool all = keyword(st, "ALL");
      // The recursive call reads the following links too, so chains nest to the right: `A UNION B
      // UNION ALL C` gives A joined by UNION to the pair of B and C joined by UNION ALL.
      auto right = parse_statement(st);
      if (!right) {
        // A UNION with no statement after it is given back, and what was read so far is still the
        // result.
        st.set_pos(before);
        break;
      }
      result = Statement::Union{std::move(*result), std::move(*right), all};
    }
    return result;
  });
}

bool validate_statement(ParserState& st) { return parse_statement(st).has_value(); }

}  // namespace quilfen::parser
