// The query pipeline: its ten clause forms, WITH, and the general query with
// its closing RETURN, ORDER BY, SKIP and LIMIT.
#include "parser/clause_rules.h"

namespace quilfen::parser::clause {

namespace {

// Wraps each pattern in a MatchClause of its own; the WHERE of the written clause is kept once on
// the enclosing clause, not on these.
std::vector<MatchClause> to_match_clauses(std::vector<Pattern> patterns) {
  std::vector<MatchClause> out;
  out.reserve(patterns.size());
  for (auto& p : patterns) out.push_back(MatchClause{std::move(p)});
  return out;
}

std::optional<YieldItem> yield_item(ParserState& st) {
  auto name = ident(st);
  if (!name) return std::nullopt;
  auto alias = attempt(st, [&]() -> std::optional<std::string> {
    if (!keyword(st, "AS")) return std::nullopt;
    return ident(st);
  });
  return YieldItem{std::move(*name), std::move(alias)};
}

// Like the clause rules below that have no attempt of their own, this one may return nothing with
// tokens consumed; first_of in query_clause puts the cursor back before the next form is tried.
std::optional<Clause> procedure_call(ParserState& st) {
  if (!keyword(st, "CALL")) return std::nullopt;
  Clause::Call call;
  auto first = ident(st);
  if (!first) return std::nullopt;
  call.name = std::move(*first);
  // With a minimum of 0 this cannot fail, so the result is used unchecked. `CALL a.b.c` starts
  // with a and appends .b and .c, giving the name a.b.c.
  auto parts = label_names(st, TokenKind::Dot, 0);
  for (const auto& part : *parts) {
    call.name += '.';
    call.name += part;
  }
  auto args = attempt(st, [&]() -> std::optional<std::vector<Expr>> {
    if (!token(st, TokenKind::LParen)) return std::nullopt;
    auto list = expression_list(st, 0, /*allow_trailing=*/true);
    if (!list || !token(st, TokenKind::RParen)) return std::nullopt;
    return list;
  });
  // Tells a call without parentheses from one with an empty list: `CALL p` sets implicit_args,
  // `CALL p()` does not, and args is empty in both. An argument list that fails, as in `p(1` with
  // no closing parenthesis, is given back whole and counts as absent.
  call.implicit_args = !args;
  if (args) call.args = std::move(*args);
  // YIELD * gives yield_star; YIELD items give the pairs.
  struct Yield {
    bool star = false;
    std::vector<YieldItem> items;
  };
  // A YIELD followed by neither a star nor an item is given back, and the call stands without it.
  auto yield = attempt(st, [&]() -> std::optional<Yield> {
    if (!keyword(st, "YIELD")) return std::nullopt;
    return first_of(
        st,
        [&]() -> std::optional<Yield> {
          if (!token(st, TokenKind::Star)) return std::nullopt;
          return Yield{true, {}};
        },
        [&]() -> std::optional<Yield> {
          auto items = separated(
              st, [](ParserState& s) { return yield_item(s); }, TokenKind::Comma, 1);
          if (!items) return std::nullopt;
          return Yield{false, std::move(*items)};
        });
  });
  if (yield) {
    call.yield_star = yield->star;
    if (!yield->star) call.yields = std::move(yield->items);
  }
  return Clause(std::move(call));
}

std::optional<Clause> optional_match_clause(ParserState& st) {
  if (!keyword(st, "OPTIONAL") || !keyword(st, "MATCH")) return std::nullopt;
  auto patterns = pattern_list(st);
  if (!patterns) return std::nullopt;
  return Clause::OptionalMatch{to_match_clauses(std::move(*patterns)), where_condition(st)};
}

std::optional<Clause> match_clause(ParserState& st) {
  if (!keyword(st, "MATCH")) return std::nullopt;
  auto patterns = pattern_list(st);
  if (!patterns) return std::nullopt;
  return Clause::Match{to_match_clauses(std::move(*patterns)), where_condition(st)};
}

std::optional<Clause> unwind_clause(ParserState& st) {
  if (!keyword(st, "UNWIND")) return std::nullopt;
  auto list = expression(st);
  if (!list || !keyword(st, "AS")) return std::nullopt;
  auto variable = ident(st);
  if (!variable) return std::nullopt;
  return Clause::Unwind{std::move(*list), std::move(*variable)};
}

std::optional<Clause> create_clause(ParserState& st) {
  if (!keyword(st, "CREATE")) return std::nullopt;
  auto patterns = pattern_list(st);
  if (!patterns) return std::nullopt;
  return Clause::Create{std::move(*patterns)};
}

std::optional<Clause> merge_clause(ParserState& st) {
  auto merges = merge_list(st);
  if (!merges) return std::nullopt;
  return Clause::Merge{std::move(*merges)};
}

std::optional<Clause> set_clause(ParserState& st) {
  if (!keyword(st, "SET")) return std::nullopt;
  auto items = set_items(st);
  if (!items) return std::nullopt;
  return Clause::Set{std::move(*items)};
}

std::optional<Clause> delete_clause(ParserState& st) {
  // DETACH is optional, but once read it must be followed by DELETE, or the whole clause fails.
  bool detach = attempt(st, [&] { return keyword(st, "DETACH"); });
  if (!keyword(st, "DELETE")) return std::nullopt;
  auto targets = expression_list(st, 1, /*allow_trailing=*/false);
  if (!targets) return std::nullopt;
  return Clause::Delete{std::move(*targets), detach};
}

std::optional<Clause> remove_clause(ParserState& st) {
  if (!keyword(st, "REMOVE")) return std::nullopt;
  auto items = remove_items(st);
  if (!items) return std::nullopt;
  return Clause::Remove{std::move(*items)};
}

}  // namespace

std::optional<Clause> with_clause(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Clause> {
    if (!keyword(st, "WITH")) return std::nullopt;
    Clause::With with;
    with.distinct = keyword(st, "DISTINCT");
    auto items = with_projection(st);
    if (!items) return std::nullopt;
    with.items = std::move(*items);
    // A WHERE right after the items lands here, one after the closing parts in where_after. `WITH
    // a WHERE a.x > 1 LIMIT 5` fills where_clause, `WITH a LIMIT 5 WHERE a.x > 1` fills
    // where_after, and both may be present. When there are no closing parts, this first read takes
    // the WHERE.
    with.where_clause = where_condition(st);
    // Only carries ORDER BY, SKIP and LIMIT out of closing_parts; its items and distinct flag are
    // not used.
    ReturnPart closing;
    closing_parts(st, closing);
    with.order_by = std::move(closing.order_by);
    with.skip = std::move(closing.skip);
    with.limit = std::move(closing.limit);
    with.where_after = where_condition(st);
    return Clause(std::move(with));
  });
}

std::optional<Clause> query_clause(ParserState& st) {
  return first_of(
      st, [&] { return procedure_call(st); }, [&] { return optional_match_clause(st); },
      [&] { return match_clause(st); }, [&] { return with_clause(st); },
      [&] { return unwind_clause(st); }, [&] { return create_clause(st); },
      [&] { return merge_clause(st); }, [&] { return set_clause(st); },
      [&] { return delete_clause(st); }, [&] { return remove_clause(st); });
}

std::optional<Statement::Query> general_query(ParserState& st) {
  return first_of(
      st,
      [&]() -> std::optional<Statement::Query> {
        auto clauses = repeat(
            st, [](ParserState& s) { return query_clause(s); }, 1);
        if (!clauses) return std::nullopt;
        ReturnPart part;
        // The head replaces the whole part, so it must be stored before closing_parts fills in the
        // rest. RETURN may be missing, and the closing parts are read either way.
        if (auto head = return_head(st)) part = std::move(*head);
        closing_parts(st, part);
        Statement::Query query;
        query.clauses = std::move(*clauses);
        // At least one clause was required, so front() is valid. Only a leading MATCH is mirrored
        // into patterns and where_clause, by copy, because it also stays in clauses: `MATCH (a),
        // (b) MATCH (c)` puts a and b in patterns, and c only in clauses.
        if (const auto* first = query.clauses.front().as<Clause::Match>()) {
          for (const auto& m : first->match_clauses) query.patterns.push_back(m.pattern);
          query.where_clause = first->where_clause;
        }
        return with_return(std::move(query), std::move(part));
      },
      [&]() -> std::optional<Statement::Query> {
        auto part = return_tail(st);
        if (!part) return std::nullopt;
        // `RETURN 1` ends up here, with clauses and patterns left empty.
        return with_return(Statement::Query{}, std::move(*part));
      });
}

}  // namespace quilfen::parser::clause
