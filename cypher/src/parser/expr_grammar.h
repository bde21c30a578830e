// Expression grammar: Cypher expressions and the pattern pieces shared with
// the clause grammar.
//
// `parse_expression` (declared in grammar.h) reads one expression at the
// lowest binding power. Everything here follows the rule contract of
// grammar.h: a value with the cursor after what was read, or nothing with the
// cursor back where the rule started and every failed test recorded in the
// error slot. No rule ever raises an error text of its own.
//
// Constructs without a tree variant of their own travel as calls with
// reserved names: "__list__", "__map__", "__in__", "__regex__",
// "__contains__", "__starts_with__", "__ends_with__", "__grouped__" and
// "__neg_min_int__" (expr_names.h).
//
// Every rule has a validating form (`*_check`) that accepts exactly the same
// token sequences and records the same errors; it runs the building rule and
// drops the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/grammar.h"
#include "parser/token.h"

namespace quilfen::parser {

// Lowest binding power: where every nested expression starts.
inline constexpr int32_t kLowestPower = std::numeric_limits<int32_t>::min();

// ------------------------------------------------------------ expressions

// The operator-precedence rule at minimum power `min_power`: prefix
// operators, a primary expression with its suffixes (.key, [..], :Label),
// then postfix and infix operators whose left power is at least `min_power`.
std::optional<Expr> expr_rule(ParserState& st, int32_t min_power);
// One primary expression (literal, parameter, variable, call, aggregate,
// CASE, quantifier, list/map literal, comprehension, parenthesised
// expression). Memoized per token position.
std::optional<Expr> atom_rule(ParserState& st);

// Validating entry: the same acceptance and errors as parse_expression.
bool parse_expression_check(ParserState& st);

// The whole token list as one expression; a leftover token is an error that
// expects end of input. Returns the furthest error when the text is no
// expression.
struct ExprParseResult {
  std::optional<Expr> expr;
  std::optional<SyntaxError> error;  // set whenever expr is absent
};
ExprParseResult expr_parse_tokens(std::string_view text, const TokenList& tokens);

// ----------------------------------------------------------- shared lists

// A run of `marker` Ident pairs (":A:B", ".b.c"); fails with fewer than
// `min` names.
struct NameListSettings {
  TokenKind marker = TokenKind::Colon;
  size_t min = 0;
};
std::optional<std::vector<std::string>> labels_rule(ParserState& st, const NameListSettings& s);

// Expressions separated by `separator`; no leading separator; with
// `allow_trailing` one separator after the last element is consumed. Fails
// with fewer than `min` elements.
struct ExprListSettings {
  TokenKind separator = TokenKind::Comma;
  size_t min = 0;
  bool allow_trailing = true;
};
std::optional<std::vector<Expr>> expr_list_rule(ParserState& st, const ExprListSettings& s);

// Entries `key : expr` between the braces of a property map (the braces are
// the caller's). A repeated key keeps the last expression.
struct PropertyMapSettings {
  TokenKind key_value_separator = TokenKind::Colon;
  TokenKind entry_separator = TokenKind::Comma;
  size_t min = 0;
  bool allow_trailing = true;
};
std::optional<PropertyMap> properties_rule(ParserState& st, const PropertyMapSettings& s);

// --------------------------------------------------------------- patterns

// "(" [variable] labels ["{" properties "}"] ")"
std::optional<NodePattern> node_pattern_rule(ParserState& st);
// "<--", "-->", "--", or "<-"/"-" "[" [variable] [":" T ("|" [":"] T)*]
// [range] ["{" properties "}"] "]" "->"/"-".
std::optional<RelationshipPattern> rel_pattern_rule(ParserState& st);
// The type names after the first one: ("|" [":"] name)*; never fails.
std::optional<std::vector<std::string>> rel_types_rule(ParserState& st);
// One relationship pattern followed by one node pattern.
std::optional<PatternStep> pattern_step_rule(ParserState& st);
// Steps after a path's first node; fails with fewer than `min_steps`.
std::optional<std::vector<PatternStep>> pattern_chain_rule(ParserState& st, size_t min_steps = 0);

// -------------------------------------------------------- validating forms

bool expr_rule_check(ParserState& st, int32_t min_power);
bool atom_rule_check(ParserState& st);
bool labels_rule_check(ParserState& st, const NameListSettings& s);
bool expr_list_rule_check(ParserState& st, const ExprListSettings& s);
bool properties_rule_check(ParserState& st, const PropertyMapSettings& s);
bool node_pattern_rule_check(ParserState& st);
bool rel_pattern_rule_check(ParserState& st);
bool rel_types_rule_check(ParserState& st);
bool pattern_chain_rule_check(ParserState& st, size_t min_steps = 0);

}  // namespace quilfen::parser
