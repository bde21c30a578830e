// Operator precedence: prefix operators, the atom with its suffix chain, and
// the loop of postfix and infix operators.
//
// Binding powers (signed 32-bit): an infix operator of power p is left
// associative, takes the left side when 2p >= the current minimum and parses
// its right operand at 2p + 1. From loosest to tightest: OR 10, XOR 11,
// AND 12, (prefix NOT parses its operand at 26), comparisons and =~ 14,
// IN/CONTAINS/STARTS WITH/ENDS WITH and their NOT forms 15, (IS [NOT] NULL
// applies while the minimum is at most 31), + - 16, * / % 17, ^ 18, (unary
// minus parses its operand at 38), then the suffixes.
#include <array>
#include <cstdint>
#include <limits>

#include "parser/expr_grammar.h"
#include "parser/expr_internal.h"
#include "parser/expr_names.h"

namespace quilfen::parser {

namespace expr_detail {

std::optional<Expr> nested_expression(ParserState& st) {
  NestedExpr e = nested_recyclable(st);
  if (!e) return std::nullopt;
  return e.take();
}

void note_expected(ParserState& st, Expected::Kind kind) {
  if (const auto& slot = st.error()) {
    if (slot->position > st.pos()) return;
    if (slot->position == st.pos()) {
      for (const auto& item : slot->expected) {
        if (item.kind == kind) return;
      }
    }
  }
  st.expect_here(kind == Expected::Kind::Any ? Expected::any() : Expected::something_else());
}

Expr binary_call(std::string_view name, Expr left, Expr right) {
  std::vector<Expr> args;
  args.reserve(2);
  args.push_back(std::move(left));
  args.push_back(std::move(right));
  return Expr::call(std::string(name), std::move(args));
}

}  // namespace expr_detail

namespace {

using expr_detail::accept;
using expr_detail::accept_any;
using expr_detail::accept_ident;
using expr_detail::accept_keyword;
using expr_detail::binary_call;
using expr_detail::nested_expression;

constexpr int32_t kUnaryMinusPower = 38;
constexpr int32_t kNotPower = 26;
constexpr int32_t kIsNullPower = 31;

// Unary minus applied to its operand. An integer or float literal absorbs the
// sign; the marker of 9223372036854775808 becomes the minimum integer. The
// minimum integer itself absorbs no further minus: its negation does not
// exist, so it stays an explicit subtraction that overflows when evaluated.
Expr fold_negation(Expr operand) {
  if (auto* lit = operand.as<Expr::Literal>()) {
    if (auto* i = lit->value.as<Literal::Int>()) {
      if (i->value != std::numeric_limits<int64_t>::min()) {
        i->value = -i->value;
        return operand;
      }
    } else if (auto* f = lit->value.as<Literal::Float>()) {
      f->value = -f->value;
      return operand;
    }
  } else if (operand.is_call(kNegMinIntCall)) {
    return Expr::Literal{Literal::Int{std::numeric_limits<int64_t>::min()}};
  }
  return Expr::BinaryOp{BinOp::Sub, Expr(Expr::Literal{Literal::Int{0}}), std::move(operand)};
}

// `current` followed by ":label".
Expr combine_label(Expr current, std::string label) {
  if (const auto* p = current.as<Expr::Prop>(); p && p->key.empty()) {
    return Expr::HasLabel{p->variable, std::move(label)};
  }
  std::string variable;
  if (const auto* h = current.as<Expr::HasLabel>()) {
    variable = h->variable;
  } else if (const auto* b = current.as<Expr::BinaryOp>();
             b && b->op == BinOp::And && b->right && b->right->is<Expr::HasLabel>()) {
    variable = b->right->get<Expr::HasLabel>().variable;
  } else {
    variable = std::string(kInvalidLabelPredicateVariable);
  }
  return Expr::BinaryOp{BinOp::And, std::move(current),
                        Expr(Expr::HasLabel{std::move(variable), std::move(label)})};
}

// Contents of "[ ... ]" after the "[": an index or a slice.
struct BracketContents {
  bool slice = false;
  std::optional<Expr> start;  // the index when !slice
  std::optional<Expr> end;
};

// An optional expression; absent (position restored) when none follows.
std::optional<Expr> optional_expression(ParserState& st) { return attempt(st, nested_expression); }

std::optional<BracketContents> bracket_contents(ParserState& st) {
  size_t save = st.pos();
  if (accept(st, TokenKind::DotDot)) {
    return BracketContents{true, std::nullopt, optional_expression(st)};
  }
  st.set_pos(save);
  auto first = nested_expression(st);
  if (!first) {
    st.set_pos(save);
    return std::nullopt;
  }
  size_t after_first = st.pos();
  if (accept(st, TokenKind::DotDot)) {
    return BracketContents{true, std::move(first), optional_expression(st)};
  }
  st.set_pos(after_first);
  // Look-ahead: some token must follow the index.
  if (!accept_any(st)) {
    st.set_pos(save);
    return std::nullopt;
  }
  st.set_pos(after_first);
  return BracketContents{false, std::move(first), std::nullopt};
}

// One step of the suffix chain; false (position restored) when none applies.
bool apply_suffix(ParserState& st, Expr& current) {
  size_t save = st.pos();
  // Property access.
  if (accept(st, TokenKind::Dot)) {
    if (auto key = accept_ident(st)) {
      if (auto* p = current.as<Expr::Prop>(); p && p->key.empty()) {
        p->key = std::move(*key);
      } else {
        current =
            Expr::Subscript{std::move(current), Expr(Expr::Literal{Literal::Str{std::move(*key)}})};
      }
      return true;
    }
  }
  st.set_pos(save);
  // Subscript or slice.
  if (accept(st, TokenKind::LBrack)) {
    if (auto contents = bracket_contents(st)) {
      if (accept(st, TokenKind::RBrack)) {
        if (contents->slice) {
          Expr::Slice s{std::move(current), {}, {}};
          if (contents->start) s.start = std::move(*contents->start);
          if (contents->end) s.end = std::move(*contents->end);
          current = std::move(s);
        } else {
          current = Expr::Subscript{std::move(current), std::move(*contents->start)};
        }
        return true;
      }
    }
  }
  st.set_pos(save);
  // Label predicate.
  if (accept(st, TokenKind::Colon)) {
    if (auto label = accept_ident(st)) {
      current = combine_label(std::move(current), std::move(*label));
      return true;
    }
  }
  st.set_pos(save);
  return false;
}

// The infix entries of the loop, in the order they are tried. An entry is
// written as one symbol token, as the comparison tokens, or as one to three
// keywords; it builds a BinaryOp, a two-argument call, or Not around the call.
enum class Written : uint8_t { Symbol, Comparison, Keywords };
enum class Build : uint8_t { Binary, Call, NotCall };

struct InfixEntry {
  Written written;
  TokenKind symbol;                          // Written::Symbol
  std::array<std::string_view, 3> keywords;  // Written::Keywords; unused ones empty
  int32_t power;
  Build build;
  BinOp op;               // Build::Binary (the comparison entry takes its token's)
  std::string_view call;  // Build::Call / Build::NotCall
};

constexpr InfixEntry symbol(TokenKind t, int32_t p, BinOp op) {
  return {Written::Symbol, t, {}, p, Build::Binary, op, {}};
}
constexpr InfixEntry words(std::array<std::string_view, 3> kw, int32_t p, BinOp op) {
  return {Written::Keywords, TokenKind::Comma, kw, p, Build::Binary, op, {}};
}
constexpr InfixEntry words_call(std::array<std::string_view, 3> kw, Build b,
                                std::string_view call) {
  return {Written::Keywords, TokenKind::Comma, kw, 15, b, BinOp::Eq, call};
}

constexpr InfixEntry kInfixEntries[] = {
    symbol(TokenKind::Caret, 18, BinOp::Pow),
    symbol(TokenKind::Star, 17, BinOp::Mul),
    symbol(TokenKind::Slash, 17, BinOp::Div),
    symbol(TokenKind::Percent, 17, BinOp::Mod),
    symbol(TokenKind::Plus, 16, BinOp::Add),
    symbol(TokenKind::Minus, 16, BinOp::Sub),
    {Written::Comparison, TokenKind::Eq, {}, 14, Build::Binary, BinOp::Eq, {}},
    {Written::Symbol, TokenKind::RegexEq, {}, 14, Build::Call, BinOp::Eq, kRegexCall},
    words_call({"IN"}, Build::Call, kInCall),
    words_call({"NOT", "IN"}, Build::NotCall, kInCall),
    words_call({"CONTAINS"}, Build::Call, kContainsCall),
    words_call({"NOT", "CONTAINS"}, Build::NotCall, kContainsCall),
    words_call({"STARTS", "WITH"}, Build::Call, kStartsWithCall),
    words_call({"NOT", "STARTS", "WITH"}, Build::NotCall, kStartsWithCall),
    words_call({"ENDS", "WITH"}, Build::Call, kEndsWithCall),
    words_call({"NOT", "ENDS", "WITH"}, Build::NotCall, kEndsWithCall),
    words({"AND"}, 12, BinOp::And),
    words({"XOR"}, 11, BinOp::Xor),
    words({"OR"}, 10, BinOp::Or),
};

// The comparison tokens in the order they are tested, with their operations.
struct ComparisonToken {
  TokenKind kind;
  BinOp op;
};
constexpr ComparisonToken kComparisons[] = {
    {TokenKind::Eq, BinOp::Eq}, {TokenKind::Ne, BinOp::Ne}, {TokenKind::Le, BinOp::Le},
    {TokenKind::Ge, BinOp::Ge}, {TokenKind::Lt, BinOp::Lt}, {TokenKind::Gt, BinOp::Gt},
};

// Reads the entry's operator; on success returns the operation to build (for
// the comparison entry the one of the token found).
std::optional<BinOp> match_entry(ParserState& st, const InfixEntry& e) {
  switch (e.written) {
    case Written::Comparison: {
      size_t save = st.pos();
      for (const auto& c : kComparisons) {
        if (accept(st, c.kind)) return c.op;
        st.set_pos(save);
      }
      return std::nullopt;
    }
    case Written::Symbol:
      if (!accept(st, e.symbol)) return std::nullopt;
      return e.op;
    case Written::Keywords:
      for (std::string_view kw : e.keywords) {
        if (kw.empty()) break;
        if (!accept_keyword(st, kw)) return std::nullopt;
      }
      return e.op;
  }
  return std::nullopt;
}

Expr build_infix(const InfixEntry& e, BinOp op, Expr left, Expr right) {
  switch (e.build) {
    case Build::Binary: return Expr::BinaryOp{op, std::move(left), std::move(right)};
    case Build::Call: return binary_call(e.call, std::move(left), std::move(right));
    case Build::NotCall: return Expr::Not{binary_call(e.call, std::move(left), std::move(right))};
  }
  return left;
}

// One pass of the operator loop: applies the first postfix or infix operator
// that fits, or returns false with the position restored.
bool apply_operator(ParserState& st, Expr& current, int32_t min_power) {
  size_t pass = st.pos();
  if (kIsNullPower >= min_power) {
    if (accept_keyword(st, "IS")) {
      size_t after_is = st.pos();
      bool negated = accept_keyword(st, "NOT");
      if (!negated) st.set_pos(after_is);
      if (accept_keyword(st, "NULL")) {
        if (negated) {
          current = Expr::IsNotNull{std::move(current)};
        } else {
          current = Expr::IsNull{std::move(current)};
        }
        return true;
      }
    }
    st.set_pos(pass);
  }
  for (const InfixEntry& e : kInfixEntries) {
    auto op = match_entry(st, e);
    if (!op) {
      st.set_pos(pass);
      continue;
    }
    if (2 * e.power < min_power) {
      st.set_pos(pass);
      continue;
    }
    auto right = base::with_stack_guard([&] { return expr_rule(st, 2 * e.power + 1); });
    if (!right) {
      st.set_pos(pass);
      continue;
    }
    current = build_infix(e, *op, std::move(current), std::move(*right));
    return true;
  }
  st.set_pos(pass);
  return false;
}

}  // namespace

std::optional<Expr> expr_rule(ParserState& st, int32_t min_power) {
  bool bare_primary = false;
  return expr_detail::expr_rule_telling(st, min_power, bare_primary);
}

std::optional<Expr> expr_detail::expr_rule_telling(ParserState& st, int32_t min_power,
                                                   bool& bare_primary) {
  bare_primary = false;
  size_t start = st.pos();
  std::optional<Expr> current;
  if (accept(st, TokenKind::Minus)) {
    if (auto operand = base::with_stack_guard([&] { return expr_rule(st, kUnaryMinusPower); })) {
      current = fold_negation(std::move(*operand));
    }
  }
  if (!current) {
    st.set_pos(start);
    if (accept_keyword(st, "NOT")) {
      if (auto operand = base::with_stack_guard([&] { return expr_rule(st, kNotPower); })) {
        current = Expr(Expr::Not{std::move(*operand)});
      }
    }
  }
  bool alone = false;
  if (!current) {
    st.set_pos(start);
    current = atom_rule(st);
    if (!current) {
      st.set_pos(start);
      return std::nullopt;
    }
    alone = true;
    while (apply_suffix(st, *current)) alone = false;
  }
  while (apply_operator(st, *current, min_power)) alone = false;
  bare_primary = alone;
  return current;
}

std::optional<Expr> parse_expression(ParserState& st) { return expr_rule(st, kLowestPower); }

}  // namespace quilfen::parser
