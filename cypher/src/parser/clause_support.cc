// The expression-grammar services the clause rules read expressions, name
// lists, property maps and pattern pieces with, and the string literal of the
// data-transfer statements.
#include "parser/clause_rules.h"
#include "parser/expr_grammar.h"

namespace quilfen::parser::clause {

std::optional<Expr> expression(ParserState& st) {
  // attempt puts the cursor back when parse_expression fails, so callers such as projection_item
  // can return nothing without restoring it themselves.
  return attempt(st, [&] { return parse_expression(st); });
}

std::optional<std::vector<Expr>> expression_list(ParserState& st, size_t min, bool allow_trailing) {
  return attempt(st, [&] {
    return expr_list_rule(st, ExprListSettings{TokenKind::Comma, min, allow_trailing});
  });
}

std::optional<std::vector<std::string>> label_names(ParserState& st, TokenKind lead, size_t min) {
  return attempt(st, [&] { return labels_rule(st, NameListSettings{lead, min}); });
}

std::optional<PropertyMap> property_entries(ParserState& st) {
  return attempt(st, [&] { return properties_rule(st, PropertyMapSettings{}); });
}

std::optional<NodePattern> node_pattern(ParserState& st) {
  return attempt(st, [&] { return node_pattern_rule(st); });
}

std::vector<PatternStep> pattern_chain(ParserState& st) {
  auto steps = attempt(st, [&] { return pattern_chain_rule(st, 0); });
  // A failed chain becomes an empty one, so this rule has no failure to report; path_pattern then
  // has a path of a single node.
  return steps ? std::move(*steps) : std::vector<PatternStep>{};
}

std::optional<std::string> string_literal(ParserState& st) {
  if (!token(st, TokenKind::Str)) return std::nullopt;
  // token() has already moved the cursor past the literal, so its text is at the position before.
  return st.tokens()[st.pos() - 1].token.text();
}

}  // namespace quilfen::parser::clause
