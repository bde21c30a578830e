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
constexpr std::string_view kPatternSize =
    "SyntaxError(NotSupported): size() and length() of a pattern (size((a)-->()), "
    "length((a)-->())) are not supported; take the size of a pattern comprehension, as in "
    "size([(a)-->(x) | x])";
constexpr std::string_view kBothArrows =
    "SyntaxError(NotSupported): a relationship with an arrow at both ends ((a)<-->(b)) is not "
    "supported; leave out both arrows to match either direction, as in (a)--(b)";
constexpr std::string_view kForeachClause =
    "SyntaxError(NotSupported): FOREACH after another clause (MATCH (n) FOREACH ...) is not "
    "supported; FOREACH runs only as a statement of its own: in a query, write UNWIND, as in "
    "MATCH (n) UNWIND [1, 2] AS x SET n.k = x";
constexpr std::string_view kIndexOnLabel =
    "SyntaxError(NotSupported): INDEX ON :Label(key) is not supported; write "
    "CREATE INDEX FOR (n:Label) ON (n.key), and DROP INDEX likewise";
constexpr std::string_view kIndexName =
    "SyntaxError(NotSupported): index names (CREATE INDEX name FOR ..., DROP INDEX name) are "
    "not supported; an index goes by its label and key, as in "
    "CREATE INDEX FOR (n:Label) ON (n.key) and DROP INDEX FOR (n:Label) ON (n.key)";
constexpr std::string_view kConstraintName =
    "SyntaxError(NotSupported): constraint names (CREATE CONSTRAINT name ..., "
    "DROP CONSTRAINT name) are not supported; a constraint goes by its label and key: leave "
    "out the name, and drop it as it was created, as in "
    "DROP CONSTRAINT ON (n:Label) ASSERT n.key IS UNIQUE";
constexpr std::string_view kNodeKey =
    "SyntaxError(NotSupported): node keys (... IS NODE KEY) are not supported; declare the key "
    "unique, as in CREATE CONSTRAINT ON (n:Label) ASSERT n.key IS UNIQUE";
constexpr std::string_view kIndexKind =
    "SyntaxError(NotSupported): CREATE FULLTEXT, TEXT, VECTOR and RANGE INDEX are not "
    "supported; CREATE INDEX FOR (n:Label) ON (n.key) makes a full-text index, node "
    "properties are indexed for equality and ranges with no statement, and so are the "
    "embeddings stored by upsert_vector()";
constexpr std::string_view kExplainInQuery =
    "SyntaxError(NotSupported): EXPLAIN and PROFILE in a query text are not supported; pass "
    "the query without them to the explain() method, which returns its plan";
constexpr std::string_view kCopyParameter =
    "SyntaxError(NotSupported): a parameter as COPY's file (COPY N FROM $path) is not "
    "supported; write the path as a string literal, as in COPY N FROM 'nodes.csv'";
constexpr std::string_view kIfExists =
    "SyntaxError(NotSupported): IF NOT EXISTS and IF EXISTS are not supported; leave them out: "
    "creating an index or constraint that exists, or dropping one that does not, succeeds and "
    "changes nothing";
constexpr std::string_view kIsNotNull =
    "SyntaxError(NotSupported): ASSERT n.key IS NOT NULL is not supported; write the existence "
    "constraint as ASSERT EXISTS (n.key)";
constexpr std::string_view kConstraintKeyList =
    "SyntaxError(NotSupported): a key list in a constraint (ASSERT (n.a, n.b) IS UNIQUE) is not "
    "supported; a constraint covers one property, written without parentheses, as in "
    "CREATE CONSTRAINT ON (n:Label) ASSERT n.key IS UNIQUE; there are no composite keys";
constexpr std::string_view kCompositeIndex =
    "SyntaxError(NotSupported): composite indexes (ON (n.a, n.b)) are not supported; an index "
    "covers one property: create one for each, as in CREATE INDEX FOR (n:Label) ON (n.a)";
constexpr std::string_view kLabelParameter =
    "SyntaxError(NotSupported): a parameter as a label or relationship type (n:$label) is not "
    "supported; write the name in the text, or test it, as in WHERE $label IN labels(n) or "
    "WHERE type(r) = $type";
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

// The functions whose argument a user writes as a pattern.
constexpr std::array<std::string_view, 3> kPatternFunctions = {"exists", "size", "length"};

// Whether the `(` at `open` is the first argument of size( or length(.
bool opens_size_argument(const Look& look, size_t open) {
  return open >= 2 && look.is(open - 1, TokenKind::LParen) &&
         (look.word(open - 2, "size") || look.word(open - 2, "length"));
}

// Whether the `(` at `open` starts an expression rather than a pattern of
// MATCH, MERGE or CREATE: it follows a WHERE, a Boolean operator, RETURN,
// WITH, or the `(` of exists(, size( or length(.
bool opens_expression(const Look& look, size_t open) {
  if (open == 0) return false;
  const size_t before = open - 1;
  static constexpr std::array<std::string_view, 7> kExpressionStarts = {
      "where", "not", "and", "or", "xor", "return", "with"};
  if (look.word_of(before, kExpressionStarts)) return true;
  return look.is(before, TokenKind::LParen) && before > 0 &&
         look.word_of(before - 1, kPatternFunctions);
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

// When the failure falls in a relationship, or the node after it, that
// follows a `)` closing an expression's `(` around a node pattern, the
// position of that `(`. The relationship starts a few tokens before the
// failure, or its `[...]` holds the failure or ends right before it, or the
// node after it holds the failure; each candidate costs one scan, so a long
// text costs linear time.
std::optional<size_t> pattern_condition_at(const Look& look, size_t position) {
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
    if (open && opens_expression(look, *open) && node_shaped(look, *open, *r)) return open;
  }
  return std::nullopt;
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

// `<-->`: the failure at the `->` right after a `<-`.
bool at_both_arrows(const Look& look, size_t position) {
  return look.is(position, TokenKind::Arrow) && position > 0 &&
         look.is(position - 1, TokenKind::LArrow);
}

// `FOREACH (` where the grammar expected another clause or the end.
bool at_foreach_clause(const Look& look, size_t position) {
  return look.word(position, "foreach") && look.is(position + 1, TokenKind::LParen) &&
         !at_statement_start(look, position);
}

// `CREATE <keyword>` or `DROP <keyword>`, the keyword right before
// `position`, the failure at the word after it.
bool after_schema_word(const Look& look, size_t position, std::string_view keyword) {
  return position >= 2 && look.is(position, TokenKind::Ident) && look.word(position - 1, keyword) &&
         (look.word(position - 2, "create") || look.word(position - 2, "drop"));
}

// `CREATE FULLTEXT INDEX`, `CREATE TEXT INDEX` and so on, the failure at
// INDEX (the grammar reads the kind as a path variable of CREATE).
bool at_index_kind(const Look& look, size_t position) {
  static constexpr std::array<std::string_view, 4> kIndexKinds = {"fulltext", "text", "vector",
                                                                  "range"};
  return position >= 2 && look.word(position, "index") && look.word_of(position - 1, kIndexKinds) &&
         look.word(position - 2, "create");
}

// `IS NODE KEY` (or RELATIONSHIP KEY), the failure at NODE; or the key list
// `ASSERT (n.a, n.b) IS NODE KEY`, the failure at its `(`.
bool at_node_key(const Look& look, size_t position) {
  static constexpr std::array<std::string_view, 3> kKeyOwners = {"node", "relationship", "rel"};
  auto key_at = [&](size_t i) {
    return look.word(i, "is") && look.word_of(i + 1, kKeyOwners) && look.word(i + 2, "key");
  };
  if (position > 0 && key_at(position - 1)) return true;
  if (!look.is(position, TokenKind::LParen) || position == 0 || !look.word(position - 1, "assert"))
    return false;
  return key_at(look.closing(position, TokenKind::LParen, TokenKind::RParen) + 1);
}

// `COPY target FROM $path`, the failure at the parameter.
bool at_copy_parameter(const Look& look, size_t position) {
  return look.is(position, TokenKind::Param) && position >= 3 && look.word(position - 1, "from") &&
         look.is(position - 2, TokenKind::Ident) && look.word(position - 3, "copy");
}

// Whether the statement holding `position` began, before it, with CREATE
// or DROP and then `keyword`: one walk back to the statement's start.
bool in_schema_statement(const Look& look, size_t position, std::string_view keyword) {
  for (size_t i = position; i-- > 1;) {
    if (look.is(i, TokenKind::Semi)) return false;
    if (look.word(i, keyword) && (look.word(i - 1, "create") || look.word(i - 1, "drop")))
      return true;
  }
  return false;
}

// `ASSERT n.key IS NOT NULL`, the failure at NOT.
bool at_is_not_null(const Look& look, size_t position) {
  return look.word(position, "not") && position > 0 && look.word(position - 1, "is") &&
         look.word(position + 1, "null") && in_schema_statement(look, position, "constraint");
}

// `ASSERT (n.a, n.b) IS UNIQUE` (any key list but NODE KEY's), the failure
// at its `(`.
bool at_constraint_key_list(const Look& look, size_t position) {
  return look.is(position, TokenKind::LParen) && position > 0 && look.word(position - 1, "assert");
}

// `ON (n.a, n.b)` of an index statement, the failure at the first comma.
bool at_composite_index(const Look& look, size_t position) {
  if (!look.is(position, TokenKind::Comma)) return false;
  auto open = open_at(look, position, TokenKind::LParen, TokenKind::RParen);
  return open && *open > 0 && look.word(*open - 1, "on") &&
         in_schema_statement(look, *open, "index");
}

// `(n:$label)`, `[r:$type]`, `SET n:$label`: a parameter right after a
// label's colon, the failure at the parameter.
bool at_label_parameter(const Look& look, size_t position) {
  return look.is(position, TokenKind::Param) && position > 0 &&
         look.is(position - 1, TokenKind::Colon);
}

// The forms of index and constraint statements the grammar does not take.
std::optional<std::string_view> schema_form_at(const Look& look, size_t position) {
  if (at_index_kind(look, position)) return kIndexKind;
  if (at_node_key(look, position)) return kNodeKey;
  if (at_constraint_key_list(look, position)) return kConstraintKeyList;
  if (at_is_not_null(look, position)) return kIsNotNull;
  if (at_composite_index(look, position)) return kCompositeIndex;
  if ((after_schema_word(look, position, "index") ||
       after_schema_word(look, position, "constraint")) &&
      look.word(position, "if"))
    return kIfExists;
  if (after_schema_word(look, position, "index")) {
    if (look.word(position, "on")) return kIndexOnLabel;
    return kIndexName;
  }
  if (after_schema_word(look, position, "constraint") && !look.word(position, "on") &&
      !look.word(position, "for"))
    return kConstraintName;
  return std::nullopt;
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
  if (at_statement_start(look, position) &&
      (look.word(position, "explain") || look.word(position, "profile")))
    return kExplainInQuery;
  if (at_foreach_clause(look, position)) return kForeachClause;
  if (in_constraint_require(look, position)) return kConstraintRequire;
  if (auto form = schema_form_at(look, position)) return form;
  if (at_copy_parameter(look, position)) return kCopyParameter;
  if (at_parameter_properties(look, position)) return kParameterProperties;
  if (at_label_parameter(look, position)) return kLabelParameter;
  if (in_shortest_path(look, position)) return kShortestPath;
  if (auto open = pattern_condition_at(look, position))
    return opens_size_argument(look, *open) ? kPatternSize : kPatternCondition;
  if (at_both_arrows(look, position)) return kBothArrows;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unsupported_form(const TokenList& tokens, size_t position) {
  auto form = form_at(Look(tokens), position);
  if (!form) return std::nullopt;
  return std::string(*form);
}

}  // namespace quilfen::parser
