// Node and relationship patterns and the chain of steps after a path's first
// node. Optional parts (variable, labels, types, range, properties) never
// fail their pattern: they fall back to absent and give the input back.
#include <cstdint>

#include "parser/expr_grammar.h"
#include "parser/expr_internal.h"

namespace quilfen::parser {

using expr_detail::accept;
using expr_detail::accept_any;
using expr_detail::accept_ident;
using expr_detail::accept_keyword;

namespace {

constexpr NameListSettings kNodeLabels{TokenKind::Colon, 0};
// Shared by node and relationship patterns, so both read their property maps with the same
// settings.
constexpr PropertyMapSettings kPatternProperties{};

// An optional identifier; absent (position restored) when the next token is
// no Ident.
std::optional<std::string> optional_name(ParserState& st) { return attempt(st, accept_ident); }

// "{" properties "}", or absent (position restored).
std::optional<PropertyMap> optional_properties(ParserState& st) {
  // The early returns in the lambda need no rewind of their own, because attempt puts the position
  // back when the result is absent. A map that opens but does not parse or close thus leaves the
  // cursor on the "{", where the caller's test for "]" fails.
  return attempt(st, [&]() -> std::optional<PropertyMap> {
    if (!accept(st, TokenKind::LBrace)) return std::nullopt;
    auto map = properties_rule(st, kPatternProperties);
    if (!map || !accept(st, TokenKind::RBrace)) return std::nullopt;
    return map;
  });
}

// An Integer token from 0 to 4294967295.
std::optional<uint32_t> range_bound(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (!t) {
    expr_detail::note_expected(st, Expected::Kind::Any);
    return std::nullopt;
  }
  // The kind is tested first, so int_value is read only from an Integer token. One unsigned shift
  // then checks the whole range: 4294967295 >> 32 is 0 and passes, 4294967296 >> 32 is 1 and is
  // refused, and a negative value would have its high bits set. A refused token is not consumed.
  if (!t->token.is(TokenKind::Integer) ||
      (static_cast<uint64_t>(t->token.int_value()) >> 32) != 0) {
    expr_detail::note_expected(st, Expected::Kind::SomethingElse);
    return std::nullopt;
  }
  st.advance();
  return static_cast<uint32_t>(t->token.int_value());
}

// "*" [n] [".." [m]]; absent (position restored) without a "*", or when the
// "*" is the last token.
std::optional<RelRange> optional_range(ParserState& st) {
  size_t save = st.pos();
  if (!accept(st, TokenKind::Star)) {
    st.set_pos(save);
    return std::nullopt;
  }
  size_t after_star = st.pos();
  if (auto n = range_bound(st)) {
    size_t after_n = st.pos();
    if (!accept(st, TokenKind::DotDot)) {
      st.set_pos(after_n);
      // A number without dots is both ends of the range: "*3" gives {3, 3}, while "*3..5" gives
      // {3, 5} and "*3.." leaves the upper end open.
      return RelRange{*n, *n};
    }
    size_t after_dots = st.pos();
    if (auto m = range_bound(st)) return RelRange{*n, *m};
    st.set_pos(after_dots);
    return RelRange{*n, std::nullopt};
  }
  st.set_pos(after_star);
  if (accept(st, TokenKind::DotDot)) {
    size_t after_dots = st.pos();
    // With no lower bound the minimum is 1, not 0, so "*..4" gives {1, 4}.
    if (auto m = range_bound(st)) return RelRange{1, *m};
    st.set_pos(after_dots);
    return RelRange{1, std::nullopt};
  }
  st.set_pos(after_star);
  // A bare "*" needs some token after it.
  if (accept_any(st)) {
    // accept_any was only a look-ahead, so the token it consumed is given back for the next part
    // of the pattern to read.
    st.set_pos(after_star);
    return RelRange{1, std::nullopt};
  }
  st.set_pos(save);
  return std::nullopt;
}

// ":" T ("|" [":"] T)*, joined with "|"; absent (position restored) without
// the ":" and first name.
std::optional<std::string> optional_types(ParserState& st) {
  size_t save = st.pos();
  if (accept(st, TokenKind::Colon)) {
    if (auto first = accept_ident(st)) {
      std::string joined = std::move(*first);
      auto more_types = rel_types_rule(st);
      // Dereferenced without a check, which holds because rel_types_rule returns a list even when
      // it finds no further name. For ":A|B|:C" the list is B, C and the result is "A|B|C".
      for (const auto& more : *more_types) {
        joined += '|';
        joined += more;
      }
      return joined;
    }
  }
  st.set_pos(save);
  return std::nullopt;
}

// "<-" / "-" "[" detail "]" "->" / "-"
std::optional<RelationshipPattern> detailed_relationship(ParserState& st) {
  // Failure paths below return without rewinding. The caller, rel_pattern_rule, resets the
  // position itself, and a new caller would have to do the same.
  size_t start = st.pos();
  bool left_arrow = accept(st, TokenKind::LArrow);
  if (!left_arrow) {
    st.set_pos(start);
    if (!accept(st, TokenKind::Minus)) return std::nullopt;
  }
  if (!accept(st, TokenKind::LBrack)) return std::nullopt;
  RelationshipPattern rel;
  // The four optional parts are tried once each in this order. One written out of order, such as a
  // type after the range, stays unread and makes the test for "]" fail.
  rel.variable = optional_name(st);
  rel.rel_type = optional_types(st);
  rel.range = optional_range(st);
  rel.properties = optional_properties(st);
  if (!accept(st, TokenKind::RBrack)) return std::nullopt;
  size_t before_right = st.pos();
  bool right_minus = false;
  if (!accept(st, TokenKind::Arrow)) {
    st.set_pos(before_right);
    if (!accept(st, TokenKind::Minus)) return std::nullopt;
    right_minus = true;
  }
  // Direction follows from the two ends: "<-[]-" is incoming, "-[]->" sets neither flag and is
  // outgoing, and both "-[]-" and "<-[]->" are undirected. The two flags can't both be set, since
  // one needs both conditions true and the other needs them to differ.
  rel.is_incoming = left_arrow && right_minus;
  rel.is_undirected = left_arrow != right_minus;
  return rel;
}

}  // namespace

namespace expr_detail {

// Moves the members out, hence the && qualifier: the parts are spent after one call. This is the
// point where the property values are taken for good and stop being recyclable.
NodePattern NodePatternParts::build() && {
  NodePattern node;
  node.variable = std::move(variable);
  node.labels = std::move(labels);
  if (properties) node.properties = to_property_map(std::move(*properties));
  return node;
}

// Keeps property values as NestedExpr, so when the pattern fails or a caller drops the parts, the
// parsed values can go back to the bin for the next form that reads the same text.
std::optional<NodePatternParts> node_pattern_parts(ParserState& st) {
  size_t start = st.pos();
  if (!accept(st, TokenKind::LParen)) return std::nullopt;
  NodePatternParts node;
  node.variable = optional_name(st);
  // The result is dereferenced unchecked, so with these settings labels_rule has to return a list
  // even when the node has no labels.
  node.labels = std::move(*labels_rule(st, kNodeLabels));
  size_t before_map = st.pos();
  if (accept(st, TokenKind::LBrace)) {
    auto entries = property_entries(st, kPatternProperties);
    if (entries && accept(st, TokenKind::RBrace)) node.properties = std::move(entries);
  }
  // After a malformed map the cursor returns to the "{", so the test for ")" below fails and the
  // whole node pattern is refused, not accepted without its properties.
  if (!node.properties) st.set_pos(before_map);
  if (!accept(st, TokenKind::RParen)) {
    st.set_pos(start);
    return std::nullopt;
  }
  return node;
}

}  // namespace expr_detail

std::optional<NodePattern> node_pattern_rule(ParserState& st) {
  auto parts = expr_detail::node_pattern_parts(st);
  if (!parts) return std::nullopt;
  return std::move(*parts).build();
}

// Reads the names after the first type and always returns a value, possibly an empty list;
// optional_types relies on that.
std::optional<std::vector<std::string>> rel_types_rule(ParserState& st) {
  std::vector<std::string> names;
  for (;;) {
    size_t item = st.pos();
    if (accept(st, TokenKind::Pipe)) {
      size_t before_colon = st.pos();
      if (!accept(st, TokenKind::Colon)) st.set_pos(before_colon);
      if (auto name = accept_ident(st)) {
        names.push_back(std::move(*name));
        continue;
      }
    }
    // Gives back a "|" that no name follows, along with its optional colon, so the cursor ends
    // right after the last complete name.
    st.set_pos(item);
    break;
  }
  return names;
}

// Tries the bracketless forms first, then the bracketed one, rewinding between them because they
// share their first token: "<-[" passes the LArrow test here and fails only at the Minus.
std::optional<RelationshipPattern> rel_pattern_rule(ParserState& st) {
  size_t start = st.pos();
  // "<--"
  if (accept(st, TokenKind::LArrow) && accept(st, TokenKind::Minus)) {
    RelationshipPattern rel;
    rel.is_incoming = true;
    return rel;
  }
  st.set_pos(start);
  // "-->" or "--"
  if (accept(st, TokenKind::Minus)) {
    size_t after_minus = st.pos();
    // The default pattern has neither direction flag set, which stands for an outgoing
    // relationship.
    if (accept(st, TokenKind::Arrow)) return RelationshipPattern{};
    st.set_pos(after_minus);
    if (accept(st, TokenKind::Minus)) {
      RelationshipPattern rel;
      rel.is_undirected = true;
      return rel;
    }
  }
  st.set_pos(start);
  if (auto rel = detailed_relationship(st)) return rel;
  st.set_pos(start);
  return std::nullopt;
}

std::optional<PatternStep> pattern_step_rule(ParserState& st) {
  size_t start = st.pos();
  auto rel = rel_pattern_rule(st);
  if (!rel) return std::nullopt;
  auto node = node_pattern_rule(st);
  if (!node) {
    // Gives back the relationship as well, so a step is consumed whole or not at all.
    st.set_pos(start);
    return std::nullopt;
  }
  return PatternStep{std::move(*rel), std::move(*node)};
}

std::optional<std::vector<PatternStep>> pattern_chain_rule(ParserState& st, size_t min_steps) {
  size_t start = st.pos();
  std::vector<PatternStep> steps;
  while (auto step = pattern_step_rule(st)) steps.push_back(std::move(*step));
  // The loop stops at the first step that does not fit, and that step has already restored its
  // position. With min_steps 0 an empty chain is a success; with 1 it fails and rewinds.
  if (steps.size() < min_steps) {
    st.set_pos(start);
    return std::nullopt;
  }
  return steps;
}

}  // namespace quilfen::parser
