// Path patterns of MATCH, CREATE and MERGE (a first node, read like every
// node pattern, then the steps of the expression grammar), and WHERE
// conditions.
#include "parser/clause_rules.h"

namespace quilfen::parser::clause {

std::optional<Pattern> path_pattern(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Pattern> {
    Pattern pattern;
    pattern.path_variable = attempt(st, [&]() -> std::optional<std::string> {
      auto name = ident(st);
      if (!name || !token(st, TokenKind::Eq)) return std::nullopt;
      return name;
    });
    auto node = node_pattern(st);
    if (!node) return std::nullopt;
    pattern.node = std::move(*node);
    pattern.rels = pattern_chain(st);
    return pattern;
  });
}

std::optional<std::vector<Pattern>> pattern_list(ParserState& st) {
  return separated(
      st, [](ParserState& s) { return path_pattern(s); }, TokenKind::Comma, 1);
}

// One MATCH of one pattern. A second MATCH is a clause of its own (its
// relationships are kept apart only from each other, the names of the first
// are the same variables in it); the general query builds that, so a write
// statement made from this head never joins two clauses into one pattern.
std::optional<std::vector<Pattern>> single_match_pattern(ParserState& st) {
  return attempt(st, [&]() -> std::optional<std::vector<Pattern>> {
    if (!keyword(st, "MATCH")) return std::nullopt;
    auto pattern = path_pattern(st);
    if (!pattern) return std::nullopt;
    std::vector<Pattern> patterns;
    patterns.push_back(std::move(*pattern));
    return patterns;
  });
}

WherePredicate where_predicate_from_expr(Expr e) {
  auto comparison = [](const Expr& x) -> std::optional<BinOp> {
    const auto* b = x.as<Expr::BinaryOp>();
    if (!b || !is_comparison(b->op)) return std::nullopt;
    return b->op;
  };
  if (auto op = comparison(e)) {
    auto& b = e.get<Expr::BinaryOp>();
    if (b.left && b.right && !comparison(*b.left)) {
      Expr left = std::move(*b.left);
      Expr right = std::move(*b.right);
      return WherePredicate::comparison(*op, std::move(left), std::move(right));
    }
  }
  return WherePredicate::Expr{std::move(e)};
}

std::optional<WherePredicate> where_condition(ParserState& st) {
  return attempt(st, [&]() -> std::optional<WherePredicate> {
    if (!keyword(st, "WHERE")) return std::nullopt;
    auto condition = expression(st);
    if (!condition) return std::nullopt;
    return where_predicate_from_expr(std::move(*condition));
  });
}

}  // namespace quilfen::parser::clause
