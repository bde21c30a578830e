// Primary expressions: an ordered choice of 21 forms, each tried from the
// same start position; the first that reads completely wins and nothing
// commits early. The order is part of the language:
//
//    1 COUNT(*)            8 FILTER(...)         15 string literal
//    2 ALL/ANY/NONE/SINGLE 9 EXTRACT(...)        16 TRUE
//    3 CASE                10 REDUCE(...)        17 FALSE
//    4 "[" bracket forms   11 a.b.c(...) call    18 NULL
//    5 "{" map literal     12 f(...) call        19 parameter
//    6 aggregate call      13 integer literal    20 variable
//    7 percentile call     14 float literal      21 "(" expression ")"
//
// Forms re-read the same nested arguments when an earlier form fails late (an
// aggregate that turns out to be a call, a quantifier without WHERE, ...).
// Two things keep that from doubling the work at every level of nesting: the
// outcome of this rule is memoized per token position (tree, end position and
// the best error recorded inside), so a position is parsed at most twice; and
// the forms that fail late hand their nested expressions back to a recycle
// bin (NestedExpr), from which the next form takes them without parsing or
// copying them again.
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "parser/expr_grammar.h"
#include "parser/expr_internal.h"
#include "parser/expr_names.h"

namespace quilfen::parser {

namespace {

using expr_detail::accept;
using expr_detail::accept_any;
using expr_detail::accept_ident;
using expr_detail::accept_keyword;
using expr_detail::nested_expression;
using expr_detail::nested_recyclable;
using expr_detail::NestedExpr;

using Alt = std::optional<Expr>;

// 1: COUNT(*)
Alt count_star(ParserState& st) {
  if (!accept_keyword(st, "COUNT") || !accept(st, TokenKind::LParen) ||
      !accept(st, TokenKind::Star) || !accept(st, TokenKind::RParen)) {
    return std::nullopt;
  }
  return Expr(Expr::CountStar{});
}

// Tests `names` in order against the same token; the index of the first that
// matches (each mismatch is recorded).
template <size_t N>
std::optional<size_t> one_of_keywords(ParserState& st,
                                      const std::array<std::string_view, N>& names) {
  size_t save = st.pos();
  for (size_t i = 0; i < N; ++i) {
    if (accept_keyword(st, names[i])) return i;
    st.set_pos(save);
  }
  return std::nullopt;
}

// 2: ALL/ANY/NONE/SINGLE "(" var IN list WHERE predicate ")"
Alt quantifier(ParserState& st) {
  static constexpr std::array<std::string_view, 4> kNames{"ALL", "ANY", "NONE", "SINGLE"};
  static constexpr QuantifierKind kKinds[] = {QuantifierKind::All, QuantifierKind::Any,
                                              QuantifierKind::None, QuantifierKind::Single};
  auto which = one_of_keywords(st, kNames);
  if (!which || !accept(st, TokenKind::LParen)) return std::nullopt;
  auto variable = accept_ident(st);
  if (!variable || !accept_keyword(st, "IN")) return std::nullopt;
  auto list = nested_recyclable(st);
  if (!list || !accept_keyword(st, "WHERE")) return std::nullopt;
  auto predicate = nested_recyclable(st);
  if (!predicate || !accept(st, TokenKind::RParen)) return std::nullopt;
  return Expr(
      Expr::Quantifier{kKinds[*which], std::move(*variable), list.take(), predicate.take()});
}

// 3: CASE [subject] (WHEN a THEN b)+ [ELSE c] END
Alt case_expression(ParserState& st) {
  if (!accept_keyword(st, "CASE")) return std::nullopt;
  Expr::Case result;
  size_t after_case = st.pos();
  if (!peek_keyword(st, "WHEN")) {
    if (auto subject = nested_expression(st)) {
      result.subject = std::move(*subject);
    } else {
      st.set_pos(after_case);
    }
  } else {
    // No subject: the "WHEN" stands where one was looked for.
    expr_detail::note_expected(st, Expected::Kind::SomethingElse);
  }
  for (;;) {
    size_t arm_start = st.pos();
    std::optional<Expr> when, then;
    if (accept_keyword(st, "WHEN") && (when = nested_expression(st)) &&
        accept_keyword(st, "THEN") && (then = nested_expression(st))) {
      result.arms.push_back(CaseArm{std::move(*when), std::move(*then)});
      continue;
    }
    st.set_pos(arm_start);
    break;
  }
  if (result.arms.empty()) return std::nullopt;
  size_t before_else = st.pos();
  if (accept_keyword(st, "ELSE")) {
    if (auto e = nested_expression(st)) {
      result.else_expr = std::move(*e);
    } else {
      st.set_pos(before_else);
    }
  } else {
    st.set_pos(before_else);
  }
  if (!accept_keyword(st, "END")) return std::nullopt;
  return Expr(std::move(result));
}

// 4: "[" ... "]"
Alt bracket_form(ParserState& st) {
  if (!accept(st, TokenKind::LBrack)) return std::nullopt;
  return expr_detail::bracket_expr_rule(st);
}

// 6: COUNT/SUM/AVG/MIN/MAX/COLLECT/STDEV/STDEVP "(" [DISTINCT] expr ")"
Alt aggregate_call(ParserState& st) {
  static constexpr std::array<std::string_view, 8> kNames{"COUNT", "SUM",     "AVG",   "MIN",
                                                          "MAX",   "COLLECT", "STDEV", "STDEVP"};
  static constexpr AggFunc::Kind kKinds[] = {
      AggFunc::Kind::Count, AggFunc::Kind::Sum,     AggFunc::Kind::Avg,   AggFunc::Kind::Min,
      AggFunc::Kind::Max,   AggFunc::Kind::Collect, AggFunc::Kind::StDev, AggFunc::Kind::StDevP};
  auto which = one_of_keywords(st, kNames);
  if (!which || !accept(st, TokenKind::LParen)) return std::nullopt;
  size_t before_distinct = st.pos();
  bool distinct = accept_keyword(st, "DISTINCT");
  if (!distinct) st.set_pos(before_distinct);
  auto arg = nested_recyclable(st);
  if (!arg || !accept(st, TokenKind::RParen)) return std::nullopt;
  AggFunc func;
  func.kind = kKinds[*which];
  func.distinct = distinct;
  return Expr(Expr::Agg{std::move(func), arg.take()});
}

// 7: PERCENTILEDISC/PERCENTILECONT "(" expr "," expr ")"
Alt percentile_call(ParserState& st) {
  static constexpr std::array<std::string_view, 2> kNames{"PERCENTILEDISC", "PERCENTILECONT"};
  auto which = one_of_keywords(st, kNames);
  if (!which || !accept(st, TokenKind::LParen)) return std::nullopt;
  auto arg = nested_recyclable(st);
  if (!arg || !accept(st, TokenKind::Comma)) return std::nullopt;
  auto percentile = nested_recyclable(st);
  if (!percentile || !accept(st, TokenKind::RParen)) return std::nullopt;
  AggFunc func;
  func.kind = *which == 0 ? AggFunc::Kind::PercentileDisc : AggFunc::Kind::PercentileCont;
  func.percentile = percentile.take();
  return Expr(Expr::Agg{std::move(func), arg.take()});
}

// The common head of FILTER, EXTRACT and REDUCE-like forms:
// keyword "(" var IN list.
struct Binding {
  std::string variable;
  NestedExpr list;
};

std::optional<Binding> binding_in_list(ParserState& st) {
  auto variable = accept_ident(st);
  if (!variable || !accept_keyword(st, "IN")) return std::nullopt;
  auto list = nested_recyclable(st);
  if (!list) return std::nullopt;
  return Binding{std::move(*variable), std::move(list)};
}

// An optional part `lead expr`; absent (position restored) when either fails.
template <class Lead>
std::optional<Expr> optional_part(ParserState& st, Lead&& lead) {
  size_t save = st.pos();
  if (lead(st)) {
    if (auto e = nested_expression(st)) return e;
  }
  st.set_pos(save);
  return std::nullopt;
}

bool where_keyword(ParserState& s) { return accept_keyword(s, "WHERE"); }
bool pipe_token(ParserState& s) { return accept(s, TokenKind::Pipe); }

// 8: FILTER "(" var IN list WHERE predicate ")"
Alt filter_form(ParserState& st) {
  if (!accept_keyword(st, "FILTER") || !accept(st, TokenKind::LParen)) return std::nullopt;
  auto b = binding_in_list(st);
  if (!b || !accept_keyword(st, "WHERE")) return std::nullopt;
  auto predicate = nested_expression(st);
  if (!predicate || !accept(st, TokenKind::RParen)) return std::nullopt;
  return Expr(
      Expr::ListComprehension{std::move(b->variable), b->list.take(), std::move(*predicate), {}});
}

// 9: EXTRACT "(" var IN list [WHERE predicate] ["|" transform] ")"
Alt extract_form(ParserState& st) {
  if (!accept_keyword(st, "EXTRACT") || !accept(st, TokenKind::LParen)) return std::nullopt;
  auto b = binding_in_list(st);
  if (!b) return std::nullopt;
  auto predicate = optional_part(st, where_keyword);
  auto transform = optional_part(st, pipe_token);
  if (!accept(st, TokenKind::RParen)) return std::nullopt;
  Expr::ListComprehension lc{std::move(b->variable), b->list.take(), {}, {}};
  if (predicate) lc.predicate = std::move(*predicate);
  if (transform) lc.transform = std::move(*transform);
  return Expr(std::move(lc));
}

// 10: REDUCE "(" acc "=" initial "," var IN list "|" expression ")"
Alt reduce_form(ParserState& st) {
  if (!accept_keyword(st, "REDUCE") || !accept(st, TokenKind::LParen)) return std::nullopt;
  auto accumulator = accept_ident(st);
  if (!accumulator || !accept(st, TokenKind::Eq)) return std::nullopt;
  auto initial = nested_recyclable(st);
  if (!initial || !accept(st, TokenKind::Comma)) return std::nullopt;
  auto b = binding_in_list(st);
  if (!b || !accept(st, TokenKind::Pipe)) return std::nullopt;
  auto expression = nested_recyclable(st);
  if (!expression || !accept(st, TokenKind::RParen)) return std::nullopt;
  return Expr(Expr::Reduce{std::move(*accumulator), initial.take(), std::move(b->variable),
                           b->list.take(), expression.take()});
}

constexpr ExprListSettings kArgumentList{TokenKind::Comma, 0, true};

// "(" arguments ")"
std::optional<std::vector<Expr>> argument_list(ParserState& st) {
  if (!accept(st, TokenKind::LParen)) return std::nullopt;
  auto args = expr_list_rule(st, kArgumentList);
  if (!args || !accept(st, TokenKind::RParen)) return std::nullopt;
  return args;
}

// 11: name ("." name)+ "(" arguments ")"
Alt dotted_call(ParserState& st) {
  auto first = accept_ident(st);
  if (!first) return std::nullopt;
  auto rest = labels_rule(st, NameListSettings{TokenKind::Dot, 1});
  if (!rest) return std::nullopt;
  auto args = argument_list(st);
  if (!args) return std::nullopt;
  std::string name = std::move(*first);
  for (const auto& part : *rest) {
    name += '.';
    name += part;
  }
  return Expr::call(std::move(name), std::move(*args));
}

// 12: name "(" arguments ")"
Alt plain_call(ParserState& st) {
  auto name = accept_ident(st);
  if (!name) return std::nullopt;
  auto args = argument_list(st);
  if (!args) return std::nullopt;
  return Expr::call(std::move(*name), std::move(*args));
}

// 13-18: the literal tokens and keywords, each a trial of its own.
std::optional<Literal> literal_token(ParserState& st) {
  size_t start = st.pos();
  const SpannedToken* t = st.peek();
  if (accept(st, TokenKind::Integer)) return Literal::Int{t->token.int_value()};
  st.set_pos(start);
  if (accept(st, TokenKind::Float)) return Literal::Float{t->token.float_value()};
  st.set_pos(start);
  if (accept(st, TokenKind::Str)) return Literal::Str{t->token.text()};
  st.set_pos(start);
  if (accept_keyword(st, "TRUE")) return Literal::Bool{true};
  st.set_pos(start);
  if (accept_keyword(st, "FALSE")) return Literal::Bool{false};
  st.set_pos(start);
  if (accept_keyword(st, "NULL")) return Literal::Null{};
  st.set_pos(start);
  return std::nullopt;
}

Alt literal(ParserState& st) {
  auto lit = literal_token(st);
  if (!lit) return std::nullopt;
  if (auto* i = lit->as<Literal::Int>(); i && i->value == std::numeric_limits<int64_t>::min()) {
    return Expr::call(std::string(kNegMinIntCall), {});
  }
  return Expr(Expr::Literal{std::move(*lit)});
}

// 19: $name
Alt parameter(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (!accept(st, TokenKind::Param)) return std::nullopt;
  return Expr(Expr::Param{t->token.text()});
}

// 20: a variable (any identifier, keywords included)
Alt variable(ParserState& st) {
  auto name = accept_ident(st);
  if (!name) return std::nullopt;
  return Expr::variable(std::move(*name));
}

// 21: "(" expression ")"; a comparison keeps its parentheses as "__grouped__".
Alt parenthesised(ParserState& st) {
  if (!accept(st, TokenKind::LParen)) return std::nullopt;
  auto inner = nested_recyclable(st);
  if (!inner || !accept(st, TokenKind::RParen)) return std::nullopt;
  if (const auto* b = inner->as<Expr::BinaryOp>()) {
    switch (b->op) {
      case BinOp::Eq:
      case BinOp::Ne:
      case BinOp::Lt:
      case BinOp::Gt:
      case BinOp::Le:
      case BinOp::Ge: {
        std::vector<Expr> args;
        args.push_back(inner.take());
        return Expr::call(std::string(kGroupedCall), std::move(args));
      }
      default: break;
    }
  }
  return inner.take();
}

Alt atom_alternatives(ParserState& st) {
  using Rule = Alt (*)(ParserState&);
  static constexpr Rule kAlternatives[] = {
      count_star,     quantifier,      case_expression, bracket_form, expr_detail::map_literal_rule,
      aggregate_call, percentile_call, filter_form,     extract_form, reduce_form,
      dotted_call,    plain_call,      literal,         parameter,    variable,
      parenthesised,
  };
  size_t start = st.pos();
  for (Rule rule : kAlternatives) {
    if (auto e = rule(st)) return e;
    st.set_pos(start);
  }
  return std::nullopt;
}

// Outcome of the primary rule at one token position. The tree is kept only
// from the second request on: most positions are asked once, and keeping a
// copy of every tree would cost time and memory in the square of the nesting
// depth.
struct AtomOutcome {
  bool ok = false;
  size_t end = 0;
  std::optional<SyntaxError> error;  // the best error recorded inside
  std::optional<Expr> tree;
};

struct AtomMemo {
  std::unordered_map<size_t, AtomOutcome> at;
};

const char kAtomMemo = 0;

// Whether the primary rule memoizes its outcome and nested expressions are
// recycled (set_primary_memo): on, unless a test turns it off on its own
// thread to compare both ways; it changes nothing but the running time.
thread_local bool tl_primary_memo = true;

// Nested expressions given back by forms that failed, by start position.
struct Recycled {
  Expr tree;
  size_t end = 0;
  bool bare_primary = false;
  std::optional<SyntaxError> error;  // recorded while it was read
};

struct RecycleBin {
  std::unordered_map<size_t, Recycled> at;
};

const char kRecycleBin = 0;

}  // namespace

void expr_detail::set_primary_memo(bool enabled) { tl_primary_memo = enabled; }

namespace expr_detail {

NestedExpr::NestedExpr(ParserState* st, size_t start, Expr tree, bool bare_primary,
                       std::optional<SyntaxError> error)
    : st_(st),
      start_(start),
      end_(st ? st->pos() : 0),
      bare_primary_(bare_primary),
      tree_(std::move(tree)),
      error_(std::move(error)) {}

NestedExpr::NestedExpr(NestedExpr&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)),
      start_(o.start_),
      end_(o.end_),
      bare_primary_(o.bare_primary_),
      tree_(std::exchange(o.tree_, std::nullopt)),
      error_(std::move(o.error_)) {}

NestedExpr& NestedExpr::operator=(NestedExpr&& o) noexcept {
  if (this != &o) {
    give_back();
    st_ = std::exchange(o.st_, nullptr);
    start_ = o.start_;
    end_ = o.end_;
    bare_primary_ = o.bare_primary_;
    tree_ = std::exchange(o.tree_, std::nullopt);
    error_ = std::move(o.error_);
  }
  return *this;
}

NestedExpr::~NestedExpr() { give_back(); }

Expr NestedExpr::take() {
  st_ = nullptr;
  Expr e = std::move(*tree_);
  tree_.reset();
  return e;
}

void NestedExpr::give_back() {
  if (!st_ || !tree_) return;
  auto& bin = st_->slot<RecycleBin>(&kRecycleBin);
  bin.at.insert_or_assign(start_,
                          Recycled{std::move(*tree_), end_, bare_primary_, std::move(error_)});
  tree_.reset();
  st_ = nullptr;
}

NestedExpr nested_recyclable(ParserState& st) {
  size_t start = st.pos();
  if (!tl_primary_memo) {
    bool bare = false;
    auto e = base::with_stack_guard([&] { return expr_rule_telling(st, kLowestPower, bare); });
    if (!e) return {};
    return NestedExpr(nullptr, start, std::move(*e), bare, std::nullopt);
  }
  auto& bin = st.slot<RecycleBin>(&kRecycleBin);
  if (auto it = bin.at.find(start); it != bin.at.end()) {
    Recycled r = std::move(it->second);
    bin.at.erase(it);
    st.merge_error(r.error);
    st.set_pos(r.end);
    return NestedExpr(&st, start, std::move(r.tree), r.bare_primary, std::move(r.error));
  }
  auto outer = st.take_error();
  bool bare = false;
  auto e = base::with_stack_guard([&] { return expr_rule_telling(st, kLowestPower, bare); });
  std::optional<SyntaxError> inner = st.error();
  st.restore_error(std::move(outer));
  st.merge_error(inner);
  if (!e) return {};
  return NestedExpr(&st, start, std::move(*e), bare, std::move(inner));
}

std::optional<Expr> take_recycled_primary(ParserState& st, size_t& end) {
  auto& bin = st.slot<RecycleBin>(&kRecycleBin);
  auto it = bin.at.find(st.pos());
  if (it == bin.at.end() || !it->second.bare_primary) return std::nullopt;
  end = it->second.end;
  Expr tree = std::move(it->second.tree);
  bin.at.erase(it);
  return tree;
}

}  // namespace expr_detail

std::optional<Expr> atom_rule(ParserState& st) {
  if (!tl_primary_memo) return attempt(st, atom_alternatives);
  auto& memo = st.slot<AtomMemo>(&kAtomMemo);
  size_t start = st.pos();
  bool asked_before = false;
  if (auto it = memo.at.find(start); it != memo.at.end()) {
    const AtomOutcome& known = it->second;
    if (!known.ok) {
      st.merge_error(known.error);
      return std::nullopt;
    }
    size_t recycled_end = 0;
    if (auto recycled = expr_detail::take_recycled_primary(st, recycled_end)) {
      st.merge_error(known.error);
      st.set_pos(recycled_end);
      return recycled;
    }
    if (known.tree) {
      st.merge_error(known.error);
      st.set_pos(known.end);
      return *known.tree;
    }
    asked_before = true;  // read it again, and keep the tree this time
  }
  auto outer = st.take_error();
  std::optional<Expr> result = atom_alternatives(st);
  if (!result) st.set_pos(start);
  std::optional<SyntaxError> inner = st.error();
  st.restore_error(std::move(outer));
  st.merge_error(inner);
  AtomOutcome& outcome = memo.at[start];
  outcome.ok = result.has_value();
  outcome.end = st.pos();
  outcome.error = std::move(inner);
  if (asked_before && result) outcome.tree = *result;
  return result;
}

}  // namespace quilfen::parser
