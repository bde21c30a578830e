#include "parser/unsupported.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace quilfen::parser {

namespace {

constexpr std::string_view kPatternCondition =
    "SyntaxError(NotSupported): a pattern as a condition or value (WHERE NOT (a)--(), "
    "exists((a)--())) is not supported; test a pattern comprehension, as in "
    "size([(a)--(x) | x]) = 0 (> 0 for the positive form)";
constexpr std::string_view kExistsSubquery =
    "SyntaxError(NotSupported): EXISTS { ... } is not supported; test a pattern comprehension, "
    "as in size([(a)--(x) | x]) > 0";
constexpr std::string_view kCountSubquery =
    "SyntaxError(NotSupported): COUNT { ... } is not supported; count a pattern comprehension, "
    "as in size([(a)--(x) | x])";
constexpr std::string_view kConstraintRequire =
    "SyntaxError(NotSupported): CONSTRAINT ... FOR ... REQUIRE is not supported; write "
    "CONSTRAINT ON (n:Label) ASSERT n.key IS UNIQUE, or ASSERT EXISTS (n.key)";
constexpr std::string_view kParameterProperties =
    "SyntaxError(NotSupported): a parameter as a pattern's properties (CREATE (n $props)) is "
    "not supported; write a map of its keys, as in CREATE (n {name: $props.name})";
constexpr std::string_view kCallSubquery =
    "SyntaxError(NotSupported): CALL { ... } is not supported; pass the rows on with WITH, or "
    "join results with UNION";
constexpr std::string_view kSetMap =
    "SyntaxError(NotSupported): SET n = map and SET n += map are not supported; set each "
    "property, as in SET n.key = value";
constexpr std::string_view kMapProjection =
    "SyntaxError(NotSupported): map projections (n {.key}) are not supported; write a map, "
    "as in {key: n.key}, or properties(n)";
constexpr std::string_view kShortestPath =
    "SyntaxError(NotSupported): shortestPath() and allShortestPaths() are not supported; "
    "use CALL quilfen.shortestPath(source id, target id)";
constexpr std::string_view kShow =
    "SyntaxError(NotSupported): SHOW ... is not supported; the full-text indexes are listed "
    "by the list_text_indexes() method";
constexpr std::string_view kLoadCsv =
    "SyntaxError(NotSupported): LOAD CSV is not supported; load a file with "
    "COPY <label> FROM '<file>'";
constexpr std::string_view kTransactions =
    "SyntaxError(NotSupported): multi-statement transactions (BEGIN, COMMIT, ROLLBACK) are not "
    "supported; each statement commits on its own";

// The idents before a `{` that are no variable: a `{` after them that the
// grammar refused is no map projection.
constexpr std::array<std::string_view, 22> kNotVariables = {
    "match",  "optional", "merge", "create", "delete", "detach", "set",   "remove",
    "unwind", "foreach",  "yield", "order",  "by",     "skip",   "limit", "union",
    "all",    "distinct", "as",    "on",     "count",  "collect"};

// The clause keywords a SET item's look back stops at.
constexpr std::array<std::string_view, 9> kClauseStarts = {
    "match", "create", "merge", "return", "with", "where", "unwind", "delete", "remove"};

class Look {
 public:
  explicit Look(const TokenList& tokens) : tokens_(tokens) {}

  size_t size() const { return tokens_.size(); }
  bool is(size_t i, TokenKind kind) const {
    return i < tokens_.size() && tokens_[i].token.is(kind);
  }
  // Whether token i is an Ident equal to `lower` under ASCII folding.
  bool word(size_t i, std::string_view lower) const {
    return is(i, TokenKind::Ident) && base::equals_ascii_nocase(tokens_[i].token.text(), lower);
  }
  template <size_t N>
  bool word_of(size_t i, const std::array<std::string_view, N>& words) const {
    for (std::string_view w : words)
      if (word(i, w)) return true;
    return false;
  }
  // The index of the bracket closing the one opened at `open`, or the end.
  size_t closing(size_t open, TokenKind opens, TokenKind closes) const {
    size_t depth = 0;
    for (size_t i = open; i < tokens_.size(); ++i) {
      if (is(i, opens)) ++depth;
      if (is(i, closes) && --depth == 0) return i;
    }
    return tokens_.size();
  }
  // The index of the bracket opening the one closed at `close`, if any.
  std::optional<size_t> opening(size_t close, TokenKind opens, TokenKind closes) const {
    size_t depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (is(i, closes)) ++depth;
      if (is(i, opens) && --depth == 0) return i;
    }
    return std::nullopt;
  }

 private:
  const TokenList& tokens_;
};

// Whether the `(` at `open` starts an expression rather than a pattern of
// MATCH, MERGE or CREATE: it follows a WHERE, a Boolean operator, RETURN,
// WITH, or the `(` of exists(.
bool opens_expression(const Look& look, size_t open) {
  if (open == 0) return false;
  const size_t before = open - 1;
  static constexpr std::array<std::string_view, 7> kExpressionStarts = {
      "where", "not", "and", "or", "xor", "return", "with"};
  if (look.word_of(before, kExpressionStarts)) return true;
  return look.is(before, TokenKind::LParen) && before > 0 && look.word(before - 1, "exists");
}

// Whether the tokens from the `(` at `open` to the `)` at `close` read as a
// node pattern: an optional variable, labels, and an optional map.
bool node_shaped(const Look& look, size_t open, size_t close) {
  size_t i = open + 1;
  if (look.is(i, TokenKind::Ident)) ++i;
  while (look.is(i, TokenKind::Colon) && look.is(i + 1, TokenKind::Ident)) i += 2;
  if (look.is(i, TokenKind::LBrace)) i = look.closing(i, TokenKind::LBrace, TokenKind::RBrace) + 1;
  return i == close;
}

// A relationship after the `)` at `r` (`--`, `-->`, `<--`, `-[...]-`,
// `-[...]->`, `<-[...]-`) and the node after it. Gives the last token
// position a failure inside them may have: the node's `)`, or where the
// text breaks off.
std::optional<size_t> relationship_after(const Look& look, size_t r) {
  if (!look.is(r, TokenKind::RParen)) return std::nullopt;
  if (!look.is(r + 1, TokenKind::LArrow) && !look.is(r + 1, TokenKind::Minus)) return std::nullopt;
  size_t i = r + 2;
  if (look.is(i, TokenKind::LBrack)) i = look.closing(i, TokenKind::LBrack, TokenKind::RBrack) + 1;
  if (!look.is(i, TokenKind::Minus) && !look.is(i, TokenKind::Arrow)) {
    // The `[` or the dash the grammar stopped at: `<-` and `-[` already
    // name a relationship.
    if (i == r + 2 && look.is(r + 1, TokenKind::Minus)) return std::nullopt;
    return i;
  }
  ++i;
  if (!look.is(i, TokenKind::LParen)) return i;
  return look.closing(i, TokenKind::LParen, TokenKind::RParen);
}

// The innermost `(` or `[` still open at `position`, if any.
std::optional<size_t> open_at(const Look& look, size_t position, TokenKind opens,
                              TokenKind closes) {
  size_t depth = 0;
  for (size_t i = position; i-- > 0;) {
    if (look.is(i, closes)) ++depth;
    if (!look.is(i, opens)) continue;
    if (depth == 0) return i;
    --depth;
  }
  return std::nullopt;
}

// The `)` before a relationship that ends right before the `(` at `node`:
// `)--(`, `)-->(`, `)<--(` or `)-[...]-(`.
std::optional<size_t> node_before_relationship(const Look& look, size_t node) {
  if (node < 3) return std::nullopt;
  if (look.is(node - 2, TokenKind::RBrack)) {
    auto open = look.opening(node - 2, TokenKind::LBrack, TokenKind::RBrack);
    if (open && *open >= 2) return *open - 2;
    return std::nullopt;
  }
  return node - 3;
}

// Whether the failure falls in a relationship, or the node after it, that
// follows a `)` closing an expression's `(` around a node pattern. The
// relationship starts a few tokens before the failure, or its `[...]` holds
// the failure or ends right before it, or the node after it holds the
// failure; each candidate costs one scan, so a long text costs linear time.
bool in_pattern_condition(const Look& look, size_t position) {
  std::array<std::optional<size_t>, 6> starts;
  for (size_t back = 1; back <= 3; ++back)
    if (position >= back) starts[back - 1] = position - back;
  if (auto open = open_at(look, position, TokenKind::LBrack, TokenKind::RBrack); open && *open >= 2)
    starts[3] = *open - 2;
  if (position > 0 && look.is(position - 1, TokenKind::RBrack)) {
    auto open = look.opening(position - 1, TokenKind::LBrack, TokenKind::RBrack);
    if (open && *open >= 2) starts[4] = *open - 2;
  }
  if (auto node = open_at(look, position, TokenKind::LParen, TokenKind::RParen))
    starts[5] = node_before_relationship(look, *node);
  for (const auto& r : starts) {
    if (!r) continue;
    auto last = relationship_after(look, *r);
    if (!last || position > *last) continue;
    auto open = look.opening(*r, TokenKind::LParen, TokenKind::RParen);
    if (open && opens_expression(look, *open) && node_shaped(look, *open, *r)) return true;
  }
  return false;
}

// Whether the failure is at a shortestPath or allShortestPaths name or
// inside its parentheses: one walk back over the `(` still open there.
bool in_shortest_path(const Look& look, size_t position) {
  auto named = [&](size_t i) {
    return look.word(i, "shortestpath") || look.word(i, "allshortestpaths");
  };
  if (named(position)) return true;
  size_t depth = 0;
  for (size_t i = position; i-- > 0;) {
    if (look.is(i, TokenKind::RParen)) ++depth;
    if (!look.is(i, TokenKind::LParen)) continue;
    if (depth > 0) {
      --depth;
      continue;
    }
    if (i > 0 && named(i - 1)) return true;
  }
  return false;
}

// `SET n = ...` or `SET n += ...`, the failure at the `=` or `+`.
bool at_set_map(const Look& look, size_t position) {
  const bool assigns = look.is(position, TokenKind::Eq) ||
                       (look.is(position, TokenKind::Plus) && look.is(position + 1, TokenKind::Eq));
  if (!assigns || position < 2 || !look.is(position - 1, TokenKind::Ident)) return false;
  if (look.word(position - 2, "set")) return true;
  if (!look.is(position - 2, TokenKind::Comma)) return false;
  for (size_t i = position - 2; i-- > 0;) {
    if (look.word(i, "set")) return true;
    if (look.word_of(i, kClauseStarts)) return false;
  }
  return false;
}

// `n {.key ...}`, `n {key: ...}` or `n {key, ...}`, the failure at the `{`.
bool at_map_projection(const Look& look, size_t position) {
  if (!look.is(position, TokenKind::LBrace) || position == 0) return false;
  if (!look.is(position - 1, TokenKind::Ident) || look.word_of(position - 1, kNotVariables))
    return false;
  // A label's properties, (n:Person {k: 1}), where the grammar takes none.
  if (position >= 2 && look.is(position - 2, TokenKind::Colon)) return false;
  const size_t next = position + 1;
  if (look.is(next, TokenKind::Dot) || look.is(next, TokenKind::RBrace)) return true;
  return look.is(next, TokenKind::Ident) &&
         (look.is(next + 1, TokenKind::Colon) || look.is(next + 1, TokenKind::Comma) ||
          look.is(next + 1, TokenKind::RBrace));
}

// CREATE or DROP CONSTRAINT written with FOR and REQUIRE: the failure at the
// REQUIRE of such a statement, or right after CONSTRAINT (at FOR, a name, or
// IF NOT EXISTS) when a REQUIRE follows in the statement.
bool in_constraint_require(const Look& look, size_t position) {
  auto starts_constraint = [&](size_t i) {
    return look.word(i, "constraint") && i > 0 &&
           (look.word(i - 1, "create") || look.word(i - 1, "drop"));
  };
  if (position > 0 && starts_constraint(position - 1)) {
    for (size_t i = position; i < look.size() && !look.is(i, TokenKind::Semi); ++i)
      if (look.word(i, "require")) return true;
    return false;
  }
  if (!look.word(position, "require")) return false;
  for (size_t i = position; i-- > 0;) {
    if (look.is(i, TokenKind::Semi)) return false;
    if (starts_constraint(i)) return true;
  }
  return false;
}

// `(n $props)`, `(n:L $props)` or `[r:T $props]`, the failure at the
// parameter.
bool at_parameter_properties(const Look& look, size_t position) {
  if (!look.is(position, TokenKind::Param)) return false;
  size_t i = position;
  while (i >= 2 && look.is(i - 2, TokenKind::Colon) && look.is(i - 1, TokenKind::Ident)) i -= 2;
  if (i >= 1 && look.is(i - 1, TokenKind::Ident)) --i;
  if (i == position || i == 0) return false;
  if (look.is(i - 1, TokenKind::LParen)) return true;
  return look.is(i - 1, TokenKind::LBrack) && i >= 2 &&
         (look.is(i - 2, TokenKind::Minus) || look.is(i - 2, TokenKind::LArrow));
}

bool at_statement_start(const Look& look, size_t position) {
  return position == 0 || look.is(position - 1, TokenKind::Semi);
}

std::optional<std::string_view> form_at(const Look& look, size_t position) {
  if (look.is(position, TokenKind::LBrace) && position > 0) {
    if (look.word(position - 1, "exists")) return kExistsSubquery;
    if (look.word(position - 1, "call")) return kCallSubquery;
    if (look.word(position - 1, "count")) return kCountSubquery;
  }
  if (at_map_projection(look, position)) return kMapProjection;
  if (at_set_map(look, position)) return kSetMap;
  if (look.word(position, "show") && look.is(position + 1, TokenKind::Ident)) return kShow;
  if (look.word(position, "load") && look.word(position + 1, "csv")) return kLoadCsv;
  if (at_statement_start(look, position) &&
      (look.word(position, "begin") || look.word(position, "commit") ||
       look.word(position, "rollback")))
    return kTransactions;
  if (in_constraint_require(look, position)) return kConstraintRequire;
  if (at_parameter_properties(look, position)) return kParameterProperties;
  if (in_shortest_path(look, position)) return kShortestPath;
  if (in_pattern_condition(look, position)) return kPatternCondition;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unsupported_form(const TokenList& tokens, size_t position) {
  auto form = form_at(Look(tokens), position);
  if (!form) return std::nullopt;
  return std::string(*form);
}

}  // namespace quilfen::parser
