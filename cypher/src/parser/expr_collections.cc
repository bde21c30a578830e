// Lists and maps: the shared repetition rules (name list, expression list,
// property map), map literals and the bracket forms (pattern comprehension,
// list comprehension, list literal).
#include "parser/expr_grammar.h"
#include "parser/expr_internal.h"
#include "parser/expr_names.h"

namespace quilfen::parser {

using expr_detail::accept;
using expr_detail::accept_any;
using expr_detail::accept_ident;
using expr_detail::accept_keyword;
using expr_detail::nested_expression;
using expr_detail::nested_recyclable;

// Reads marker and name pairs until one does not fit. A pair counts only when both tokens are
// there, so ":A:" followed by a number gives {A} and leaves the second colon unread.
std::optional<std::vector<std::string>> labels_rule(ParserState& st, const NameListSettings& s) {
  size_t start = st.pos();
  std::vector<std::string> names;
  for (;;) {
    size_t item = st.pos();
    if (accept(st, s.marker)) {
      if (auto name = accept_ident(st)) {
        names.push_back(std::move(*name));
        continue;
      }
    }
    // The marker may already be consumed when the name is missing, so the cursor goes back to the
    // start of the pair and not just to the failed token.
    st.set_pos(item);
    break;
  }
  // With `min` 0 an empty run succeeds and returns an empty vector; nullopt is kept for too few
  // names.
  if (names.size() < s.min) {
    st.set_pos(start);
    return std::nullopt;
  }
  return names;
}

namespace {

// The separated repetition shared by the expression list, the property map
// and the map literal. `element` reads one item after the separator; the list
// ends at the first separator or element that does not fit. Returns false
// (position restored) with fewer than `min` items.
template <class Element>
bool separated_items(ParserState& st, TokenKind separator, size_t min, bool allow_trailing,
                     Element&& element) {
  size_t start = st.pos();
  size_t count = 0;
  for (;;) {
    size_t p0 = st.pos();
    // The first item needs no separator, so a leading one reaches `element`, which has to reject
    // it.
    if (count > 0 && !accept(st, separator)) {
      st.set_pos(p0);
      break;
    }
    size_t p1 = st.pos();
    if (element(st)) {
      ++count;
      continue;
    }
    if (count < min) {
      st.set_pos(start);
      return false;
    }
    // p0 lies before the separator and p1 after it. For "1, 2, ]" the trailing comma is consumed
    // when `allow_trailing` is set, and otherwise stays for the caller, whose closing-token test
    // then fails on it. With no items read, p0 equals p1.
    st.set_pos(allow_trailing ? p1 : p0);
    break;
  }
  // Reached with too few items when a separator is missing, as for "a" with `min` 2. The cursor is
  // restored, but items that `element` already stored are not removed, so callers must drop their
  // container on false.
  if (count < min) {
    st.set_pos(start);
    return false;
  }
  return true;
}

// key ":" value
struct Entry {
  std::string key;
  Expr value;
};

std::optional<Entry> map_entry(ParserState& st, TokenKind key_value_separator) {
  size_t start = st.pos();
  auto key = accept_ident(st);
  if (key && accept(st, key_value_separator)) {
    if (auto value = nested_expression(st)) return Entry{std::move(*key), std::move(*value)};
  }
  st.set_pos(start);
  return std::nullopt;
}

}  // namespace

namespace expr_detail {

// Keeps repeated keys in source order and holds each value in its recyclable wrapper, so that a
// caller can still abandon the form before `to_property_map` takes the values.
std::optional<PropertyEntries> property_entries(ParserState& st, const PropertyMapSettings& s) {
  PropertyEntries entries;
  bool ok = separated_items(st, s.entry_separator, s.min, s.allow_trailing, [&](ParserState& in) {
    size_t start = in.pos();
    auto key = accept_ident(in);
    if (key && accept(in, s.key_value_separator)) {
      if (auto value = nested_recyclable(in)) {
        entries.emplace_back(std::move(*key), std::move(value));
        return true;
      }
    }
    in.set_pos(start);
    return false;
  });
  if (!ok) return std::nullopt;
  return entries;
}

PropertyMap to_property_map(PropertyEntries entries) {
  PropertyMap map;
  // Later entries overwrite earlier ones: {a: 1, a: 2} ends with a mapped to 2.
  for (auto& [key, value] : entries) map.insert_or_assign(std::move(key), value.take());
  return map;
}

}  // namespace expr_detail

std::optional<std::vector<Expr>> expr_list_rule(ParserState& st, const ExprListSettings& s) {
  std::vector<Expr> items;
  bool ok = separated_items(st, s.separator, s.min, s.allow_trailing, [&](ParserState& in) {
    auto e = nested_expression(in);
    if (!e) return false;
    items.push_back(std::move(*e));
    return true;
  });
  if (!ok) return std::nullopt;
  return items;
}

std::optional<PropertyMap> properties_rule(ParserState& st, const PropertyMapSettings& s) {
  auto entries = expr_detail::property_entries(st, s);
  if (!entries) return std::nullopt;
  return expr_detail::to_property_map(std::move(*entries));
}

namespace expr_detail {

// Keys and values alternate in one argument list: {a: 1, b: 2} becomes a call with "a", 1, "b", 2.
// Repeated keys all stay, unlike in a property map.
std::optional<Expr> map_literal_rule(ParserState& st) {
  size_t start = st.pos();
  if (!accept(st, TokenKind::LBrace)) return std::nullopt;
  std::vector<Expr> args;
  // The result can be ignored because a minimum of 0 never fails. A malformed entry only ends the
  // loop, and the missing "}" below then rejects the whole literal.
  separated_items(st, TokenKind::Comma, 0, true, [&](ParserState& in) {
    auto entry = map_entry(in, TokenKind::Colon);
    if (!entry) return false;
    args.push_back(Expr::Literal{Literal::Str{std::move(entry->key)}});
    args.push_back(std::move(entry->value));
    return true;
  });
  if (!accept(st, TokenKind::RBrace)) {
    st.set_pos(start);
    return std::nullopt;
  }
  return Expr::call(std::string(kMapCall), std::move(args));
}

namespace {

// "WHERE" predicate, or nothing (position restored).
std::optional<Expr> optional_where(ParserState& st) {
  size_t save = st.pos();
  if (accept_keyword(st, "WHERE")) {
    if (auto e = nested_expression(st)) return e;
  }
  st.set_pos(save);
  return std::nullopt;
}

// [p =] (node) chain [WHERE predicate] "|" transform "]"
std::optional<Expr> pattern_comprehension(ParserState& st) {
  // Failing exits here and in the other two bracket forms leave the cursor where it stopped;
  // `bracket_expr_rule` rewinds it.
  auto pattern = std::make_unique<Pattern>();
  size_t save = st.pos();
  if (auto name = accept_ident(st); name && accept(st, TokenKind::Eq)) {
    pattern->path_variable = std::move(*name);
  } else {
    st.set_pos(save);
  }
  // The first node's property values go back for re-reading if the form
  // fails: "[({k: v}), ...]" is read again as a list literal.
  auto node = node_pattern_parts(st);
  if (!node) return std::nullopt;
  // The default minimum of zero steps lets a lone node through, so "(a) | 1]" is accepted as a
  // comprehension.
  auto chain = pattern_chain_rule(st);
  if (!chain) return std::nullopt;
  pattern->rels = std::move(*chain);
  auto predicate = optional_where(st);
  if (!accept(st, TokenKind::Pipe)) return std::nullopt;
  auto transform = nested_expression(st);
  if (!transform || !accept(st, TokenKind::RBrack)) return std::nullopt;
  // Built only after "]" has matched, because until then the node's property values may have to go
  // back for re-reading.
  pattern->node = std::move(*node).build();
  Expr::PatternComprehension pc{Box<Pattern>(std::move(pattern)), {}, std::move(*transform)};
  if (predicate) pc.predicate = std::move(*predicate);
  return Expr(std::move(pc));
}

// var IN list [WHERE predicate] ["|" transform] "]"
std::optional<Expr> list_comprehension(ParserState& st) {
  auto variable = accept_ident(st);
  if (!variable || !accept_keyword(st, "IN")) return std::nullopt;
  // The list stays recyclable until "]" is seen: "[x IN xs, 1]" gets this far, fails at the comma
  // and is read again as a list literal.
  auto list = expr_detail::nested_recyclable(st);
  if (!list) return std::nullopt;
  auto predicate = optional_where(st);
  std::optional<Expr> transform;
  size_t before_pipe = st.pos();
  if (accept(st, TokenKind::Pipe)) transform = nested_expression(st);
  // A "|" with no expression after it is given back, so the "]" test below fails on it.
  if (!transform) st.set_pos(before_pipe);
  if (!accept(st, TokenKind::RBrack)) return std::nullopt;
  Expr::ListComprehension lc{std::move(*variable), list.take(), {}, {}};
  if (predicate) lc.predicate = std::move(*predicate);
  if (transform) lc.transform = std::move(*transform);
  return Expr(std::move(lc));
}

// Zero elements and a trailing comma are both allowed, so "[]" and "[1,]" are lists.
constexpr ExprListSettings kListElements{TokenKind::Comma, 0, true};

// elements "]"
std::optional<Expr> list_literal(ParserState& st) {
  auto items = expr_list_rule(st, kListElements);
  if (!items || !accept(st, TokenKind::RBrack)) return std::nullopt;
  return Expr::call(std::string(kListCall), std::move(*items));
}

}  // namespace

// Expects "[" to be consumed already; each form consumes the closing "]". The order decides
// ambiguous input: "[x IN xs]" would also fit a list literal with one element, but becomes a list
// comprehension without predicate or transform.
std::optional<Expr> bracket_expr_rule(ParserState& st) {
  size_t start = st.pos();
  if (auto e = pattern_comprehension(st)) return e;
  st.set_pos(start);
  if (auto e = list_comprehension(st)) return e;
  st.set_pos(start);
  if (auto e = list_literal(st)) return e;
  st.set_pos(start);
  return std::nullopt;
}

}  // namespace expr_detail

}  // namespace quilfen::parser
