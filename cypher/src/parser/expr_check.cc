// Validating forms of the expression rules and the whole-input parse.
//
// A validating form answers only whether the input fits. It runs the building
// rule on the same tokens and drops the tree, so both modes accept exactly
// the same texts, stop at the same token and record the same errors.
#include "parser/expr_grammar.h"

namespace quilfen::parser {

namespace {

template <class Rule>
bool check(ParserState& st, Rule&& rule) {
  size_t start = st.pos();
  bool ok = rule().has_value();
  if (!ok) st.set_pos(start);
  return ok;
}

}  // namespace

bool parse_expression_check(ParserState& st) {
  return check(st, [&] { return parse_expression(st); });
}
bool expr_rule_check(ParserState& st, int32_t min_power) {
  return check(st, [&] { return expr_rule(st, min_power); });
}
bool atom_rule_check(ParserState& st) {
  return check(st, [&] { return atom_rule(st); });
}
bool labels_rule_check(ParserState& st, const NameListSettings& s) {
  return check(st, [&] { return labels_rule(st, s); });
}
bool expr_list_rule_check(ParserState& st, const ExprListSettings& s) {
  return check(st, [&] { return expr_list_rule(st, s); });
}
bool properties_rule_check(ParserState& st, const PropertyMapSettings& s) {
  return check(st, [&] { return properties_rule(st, s); });
}
bool node_pattern_rule_check(ParserState& st) {
  return check(st, [&] { return node_pattern_rule(st); });
}
bool rel_pattern_rule_check(ParserState& st) {
  return check(st, [&] { return rel_pattern_rule(st); });
}
bool rel_types_rule_check(ParserState& st) {
  return check(st, [&] { return rel_types_rule(st); });
}
bool pattern_chain_rule_check(ParserState& st, size_t min_steps) {
  return check(st, [&] { return pattern_chain_rule(st, min_steps); });
}

ExprParseResult expr_parse_tokens(std::string_view text, const TokenList& tokens) {
  ParserState st(text, tokens);
  ExprParseResult result;
  auto e = parse_expression(st);
  if (e && end_of_input(st)) {
    result.expr = std::move(e);
    return result;
  }
  result.error = st.error();
  return result;
}

}  // namespace quilfen::parser
