// Pieces of the expression grammar shared between its source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "parser/expr_grammar.h"
#include "parser/grammar.h"
#include "parser/token.h"

namespace quilfen::parser::expr_detail {

// A nested expression: the whole expression rule at the lowest power, entered
// through the stack guard. Restores the position when it fails.
std::optional<Expr> nested_expression(ParserState& st);

// The expression rule that also tells whether the result is the primary
// expression alone (no prefix operator, suffix or operator applied).
std::optional<Expr> expr_rule_telling(ParserState& st, int32_t min_power, bool& bare_primary);

// A nested expression that goes back to a per-position recycle bin when it is
// dropped without being taken. Forms that fail late (an aggregate that turns
// out to be a call, a quantifier without WHERE, a comprehension that is a list
// literal) hand their nested expressions back this way, and the next form
// that reads the same text takes them instead of parsing or copying them
// again; deep nests of such forms so stay linear.
class NestedExpr {
 public:
  NestedExpr() = default;
  NestedExpr(ParserState* st, size_t start, Expr tree, bool bare_primary,
             std::optional<SyntaxError> error);
  NestedExpr(NestedExpr&& o) noexcept;
  NestedExpr& operator=(NestedExpr&& o) noexcept;
  NestedExpr(const NestedExpr&) = delete;
  NestedExpr& operator=(const NestedExpr&) = delete;
  ~NestedExpr();

  explicit operator bool() const { return tree_.has_value(); }
  const Expr& operator*() const { return *tree_; }
  const Expr* operator->() const { return &*tree_; }
  // The tree, which then no longer goes back to the bin.
  Expr take();

 private:
  void give_back();

  ParserState* st_ = nullptr;  // null: nothing goes back
  size_t start_ = 0;
  size_t end_ = 0;
  bool bare_primary_ = false;
  std::optional<Expr> tree_;
  std::optional<SyntaxError> error_;
};

// nested_expression, as a NestedExpr; takes a recycled tree when one exists.
NestedExpr nested_recyclable(ParserState& st);

// The entries of a property map as read, values not yet taken; and the map
// they make (a repeated key keeps its last value).
using PropertyEntries = std::vector<std::pair<std::string, NestedExpr>>;
std::optional<PropertyEntries> property_entries(ParserState& st, const PropertyMapSettings& s);
PropertyMap to_property_map(PropertyEntries entries);

// A node pattern as read, its property values not yet taken.
struct NodePatternParts {
  std::optional<std::string> variable;
  std::vector<std::string> labels;
  std::optional<PropertyEntries> properties;
  NodePattern build() &&;
};
std::optional<NodePatternParts> node_pattern_parts(ParserState& st);

// The recycled primary expression at the cursor, if one was given back (the
// primary rule takes it before its memo).
std::optional<Expr> take_recycled_primary(ParserState& st, size_t& end);

// The three bracket forms, tried in order from just after "[" (pattern
// comprehension, list comprehension, list literal); each reads its "]".
std::optional<Expr> bracket_expr_rule(ParserState& st);

// A map literal "{" key ":" value, ... "}" as the call "__map__".
std::optional<Expr> map_literal_rule(ParserState& st);

// Whether the primary rule memoizes its outcome per position (on by
// default, per thread). Turning it off changes nothing but the running time;
// tests compare both ways.
void set_primary_memo(bool enabled);

// Builds a two-argument call.
Expr binary_call(std::string_view name, Expr left, Expr right);

// Token tests with the same outcome and the same recorded errors as the
// primitives of grammar.h (token, keyword, ident, any_token). They skip
// building an error that the slot would drop anyway (one before the slot's
// position, or an item the slot already lists at this position): a primary
// expression alone runs some forty failing tests, and building each error
// would dominate the parse.
void note_expected(ParserState& st, Expected::Kind kind);

inline bool accept(ParserState& st, TokenKind kind) {
  const SpannedToken* t = st.peek();
  if (t && t->token.kind() == kind) {
    st.advance();
    return true;
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return false;
}

inline bool accept_keyword(ParserState& st, std::string_view kw) {
  const SpannedToken* t = st.peek();
  if (t && keyword_matches(kw, t->token)) {
    st.advance();
    return true;
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return false;
}

inline std::optional<std::string> accept_ident(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (t && t->token.kind() == TokenKind::Ident) {
    st.advance();
    return t->token.text();
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return std::nullopt;
}

inline const Token* accept_any(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (t) {
    st.advance();
    return &t->token;
  }
  note_expected(st, Expected::Kind::Any);
  return nullptr;
}

}  // namespace quilfen::parser::expr_detail
