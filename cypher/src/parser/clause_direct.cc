// Statements of a fixed shape: the write statements with and without a
// RETURN part, FOREACH, index and constraint statements, COPY, EXPORT
// DATABASE and IMPORT DATABASE.
#include "parser/clause_grammar.h"
#include "parser/clause_rules.h"

namespace quilfen::parser::clause {

namespace {

// The MATCH-led head shared by the SET and REMOVE statements and the
// DELETE statement with RETURN: one MATCH of one pattern [where_condition].
struct MatchHead {
  // Kept as a vector because that is what single_match_pattern returns and what the statements
  // store, so it moves across without repacking.
  std::vector<Pattern> patterns;
  // Empty when the statement has no WHERE; that is a valid head and the value is passed on as it
  // stands.
  std::optional<WherePredicate> where_clause;
};

// Only a missing pattern fails the head. The MATCH keyword is left to single_match_pattern, so
// callers must not read it first. On success the input stands just after the optional WHERE, where
// the caller checks for SET, REMOVE or DELETE.
std::optional<MatchHead> match_head(ParserState& st) {
  auto patterns = single_match_pattern(st);
  if (!patterns) return std::nullopt;
  // The pattern has been consumed by this point, so the condition is read from the text that
  // follows it.
  return MatchHead{std::move(*patterns), where_condition(st)};
}

// [DETACH] DELETE targets -> (detach, targets)
std::optional<std::pair<bool, std::vector<Expr>>> delete_part(ParserState& st) {
  // DETACH is optional, so its absence is recorded as false and not treated as a failure. If
  // DETACH is read but DELETE does not follow, this function does not step back itself; the
  // enclosing attempt or first_of has to.
  bool detach = keyword(st, "DETACH");
  if (!keyword(st, "DELETE")) return std::nullopt;
  auto targets = expression_list(st, 1, /*allow_trailing=*/false);
  if (!targets) return std::nullopt;
  return std::pair<bool, std::vector<Expr>>(detach, std::move(*targets));
}

// ---------------------------------------------------- index and constraint

struct IndexTarget {
  std::string label;
  // Tells a relationship type from a node label, since both are stored in the same string.
  bool is_relationship = false;
};

// (n:Label) | ()-[r:TYPE]-()
std::optional<IndexTarget> index_target(ParserState& st) {
  // Both forms open with a left parenthesis, so the second alternative depends on first_of
  // returning to the start after the first fails. For ()-[r:KNOWS]-() the first stops at the right
  // parenthesis, where it needs an identifier, and the second yields KNOWS with true; (n:Person)
  // yields Person with false.
  return first_of(
      st,
      [&]() -> std::optional<IndexTarget> {
        // The order of the tests is the grammar: each call consumes a token and || stops at the
        // first mismatch, so reordering them changes what is accepted. The variable is required,
        // but its name is not kept.
        if (!token(st, TokenKind::LParen) || !ident(st) || !token(st, TokenKind::Colon)) {
          return std::nullopt;
        }
        auto label = ident(st);
        if (!label || !token(st, TokenKind::RParen)) return std::nullopt;
        return IndexTarget{std::move(*label), false};
      },
      [&]() -> std::optional<IndexTarget> {
        if (!token(st, TokenKind::LParen) || !token(st, TokenKind::RParen) ||
            !token(st, TokenKind::Minus) || !token(st, TokenKind::LBrack) || !ident(st) ||
            !token(st, TokenKind::Colon)) {
          return std::nullopt;
        }
        auto type = ident(st);
        // The closing side must be a plain minus and an empty node, so a directed pattern such as
        // ()-[r:KNOWS]->() does not match.
        if (!type || !token(st, TokenKind::RBrack) || !token(st, TokenKind::Minus) ||
            !token(st, TokenKind::LParen) || !token(st, TokenKind::RParen)) {
          return std::nullopt;
        }
        return IndexTarget{std::move(*type), true};
      });
}

// (v.prop) -> prop
std::optional<std::string> index_property(ParserState& st) {
  if (!token(st, TokenKind::LParen) || !ident(st) || !token(st, TokenKind::Dot)) {
    return std::nullopt;
  }
  // Held in a local because the right parenthesis must still be checked before the name can be
  // returned.
  auto property = ident(st);
  if (!property || !token(st, TokenKind::RParen)) return std::nullopt;
  return property;
}

struct Assertion {
  std::string property;
  // True for the EXISTS form and false for IS UNIQUE. With only two forms a flag is enough; a
  // third would need a wider type here and in the constraint statements.
  bool is_exists = false;
};

// EXISTS (v.prop) | v.prop IS UNIQUE
std::optional<Assertion> constraint_assertion(ParserState& st) {
  // EXISTS (n.email) gives email with true, and n.email IS UNIQUE gives email with false. The
  // parentheses belong to the EXISTS form alone.
  return first_of(
      st,
      [&]() -> std::optional<Assertion> {
        if (!keyword(st, "EXISTS") || !token(st, TokenKind::LParen) || !ident(st) ||
            !token(st, TokenKind::Dot)) {
          return std::nullopt;
        }
        auto property = ident(st);
        if (!property || !token(st, TokenKind::RParen)) return std::nullopt;
        return Assertion{std::move(*property), true};
      },
      [&]() -> std::optional<Assertion> {
        if (!ident(st) || !token(st, TokenKind::Dot)) return std::nullopt;
        auto property = ident(st);
        if (!property || !keyword(st, "IS") || !keyword(st, "UNIQUE")) return std::nullopt;
        return Assertion{std::move(*property), false};
      });
}

// Declared ahead of its definition because index_statement calls it with an argument that does not
// depend on the template parameter, so the name must be visible where the template is written.
std::optional<OptionMap> options_map(ParserState& st);

// INDEX FOR target ON (v.prop), after CREATE or DROP; CREATE takes an
// options map after it.
template <class S>
std::optional<Statement> index_statement(ParserState& st) {
  // CREATE or DROP has already been consumed by the caller, which also picks S to match that
  // keyword.
  if (!keyword(st, "INDEX") || !keyword(st, "FOR")) return std::nullopt;
  auto target = index_target(st);
  if (!target || !keyword(st, "ON")) return std::nullopt;
  auto property = index_property(st);
  if (!property) return std::nullopt;
  // Filled by position, so every S used here must begin with label, property and relationship flag
  // in that order. Moving the label out leaves the flag in target readable.
  S s{std::move(target->label), std::move(*property), target->is_relationship};
  // The branch is discarded for DropIndex, so that type needs no options member. A missing map
  // leaves the options empty and the statement still succeeds.
  if constexpr (std::is_same_v<S, Statement::CreateIndex>) s.options = options_map(st);
  return s;
}

// CONSTRAINT ON target ASSERT assertion, after CREATE or DROP.
template <class S>
std::optional<Statement> constraint_statement(ParserState& st) {
  if (!keyword(st, "CONSTRAINT") || !keyword(st, "ON")) return std::nullopt;
  auto target = index_target(st);
  if (!target || !keyword(st, "ASSERT")) return std::nullopt;
  auto assertion = constraint_assertion(st);
  if (!assertion) return std::nullopt;
  // Positional again: label, property, relationship flag, then the EXISTS flag. The last two are
  // both bool, so swapping them would compile and silently change the meaning.
  return S{std::move(target->label), std::move(assertion->property), target->is_relationship,
           assertion->is_exists};
}

// ----------------------------------------------------------- other forms

std::optional<Statement> match_delete_statement(ParserState& st) {
  // Reads MATCH itself and then uses pattern_list, where the RETURN variant goes through
  // match_head. The two DELETE forms therefore do not share one head rule.
  if (!keyword(st, "MATCH")) return std::nullopt;
  auto patterns = pattern_list(st);
  if (!patterns) return std::nullopt;
  // Read into a local before delete_part because both consume input and the condition stands
  // between the patterns and DELETE.
  auto where = where_condition(st);
  auto del = delete_part(st);
  if (!del) return std::nullopt;
  return Statement::MatchThenDelete{std::move(*patterns), std::move(where), std::move(del->second),
                                    del->first};
}

// No keyword test is needed here: merge_item has to take MERGE itself, as nothing before it does.
std::optional<Statement> merge_statement(ParserState& st) {
  auto merge = merge_item(st);
  if (!merge) return std::nullopt;
  return Statement::Merge{std::move(*merge)};
}

// There is no attempt around this body, so a failure after the head leaves input consumed. It is
// meant to be run as an alternative of first_of, as direct_statement does.
std::optional<Statement> match_set_statement(ParserState& st) {
  auto head = match_head(st);
  if (!head || !keyword(st, "SET")) return std::nullopt;
  auto items = set_items(st);
  if (!items) return std::nullopt;
  return Statement::MatchThenSet{std::move(head->patterns), std::move(head->where_clause),
                                 std::move(*items)};
}

std::optional<Statement> match_remove_statement(ParserState& st) {
  auto head = match_head(st);
  if (!head || !keyword(st, "REMOVE")) return std::nullopt;
  auto items = remove_items(st);
  if (!items) return std::nullopt;
  return Statement::Remove{std::move(head->patterns), std::move(head->where_clause),
                           std::move(*items)};
}

std::optional<Statement> foreach_statement(ParserState& st) {
  if (!keyword(st, "FOREACH") || !token(st, TokenKind::LParen)) return std::nullopt;
  auto variable = ident(st);
  if (!variable || !keyword(st, "IN")) return std::nullopt;
  // The expression has to stop before the pipe, which separates the list from the body, as in
  // FOREACH (x IN [1, 2] | CREATE (n)).
  auto list = expression(st);
  if (!list || !token(st, TokenKind::Pipe)) return std::nullopt;
  // The body re-enters the whole statement rule (which passes the stack
  // guard); only one statement is read.
  auto body = parse_statement(st);
  if (!body || !token(st, TokenKind::RParen)) return std::nullopt;
  // The body starts empty and receives exactly one statement below.
  Statement::Foreach foreach{std::move(*variable), std::move(*list), {}};
  foreach
    .body.push_back(std::move(*body));
  return Statement(std::move(foreach));
}

// WITH { entries }
std::optional<OptionMap> options_map(ParserState& st) {
  // Callers store an empty result as "no options" and carry on, so a failed try must leave the
  // input where it was; attempt is there for that. An unclosed brace gives the same empty result
  // as no WITH at all.
  return attempt(st, [&]() -> std::optional<OptionMap> {
    if (!keyword(st, "WITH") || !token(st, TokenKind::LBrace)) return std::nullopt;
    auto entries = property_entries(st);
    if (!entries || !token(st, TokenKind::RBrace)) return std::nullopt;
    return entries;
  });
}

}  // namespace

// -------------------------------------------------- statements with RETURN

std::optional<Statement> create_return_statement(ParserState& st) {
  // The RETURN part is mandatory: without it the whole rule fails, even though the patterns were
  // read, and attempt lets the caller try another rule from the same starting point.
  return attempt(st, [&]() -> std::optional<Statement> {
    if (!keyword(st, "CREATE")) return std::nullopt;
    auto patterns = pattern_list(st);
    if (!patterns) return std::nullopt;
    auto part = return_tail(st);
    if (!part) return std::nullopt;
    Statement::CreatePatternReturn s;
    s.patterns = std::move(*patterns);
    return with_return(std::move(s), std::move(*part));
  });
}

std::optional<Statement> match_set_return_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    auto head = match_head(st);
    if (!head || !keyword(st, "SET")) return std::nullopt;
    auto items = set_items(st);
    if (!items) return std::nullopt;
    auto part = return_tail(st);
    if (!part) return std::nullopt;
    // The statement is built only after every part has parsed, so nothing is moved out on a
    // failing path. with_return then combines it with the parsed tail.
    Statement::MatchThenSetReturn s;
    s.patterns = std::move(head->patterns);
    s.where_clause = std::move(head->where_clause);
    s.set_items = std::move(*items);
    return with_return(std::move(s), std::move(*part));
  });
}

std::optional<Statement> match_delete_return_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    auto head = match_head(st);
    if (!head) return std::nullopt;
    auto del = delete_part(st);
    if (!del) return std::nullopt;
    auto part = return_tail(st);
    if (!part) return std::nullopt;
    Statement::MatchThenDeleteReturn s;
    s.patterns = std::move(head->patterns);
    s.where_clause = std::move(head->where_clause);
    s.targets = std::move(del->second);
    // In the pair from delete_part, first is the DETACH flag and second the targets.
    s.detach = del->first;
    return with_return(std::move(s), std::move(*part));
  });
}

std::optional<Statement> match_remove_return_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    auto head = match_head(st);
    if (!head || !keyword(st, "REMOVE")) return std::nullopt;
    auto items = remove_items(st);
    if (!items) return std::nullopt;
    auto part = return_tail(st);
    if (!part) return std::nullopt;
    Statement::RemoveReturn s;
    s.patterns = std::move(head->patterns);
    s.where_clause = std::move(head->where_clause);
    s.remove_items = std::move(*items);
    return with_return(std::move(s), std::move(*part));
  });
}

std::optional<Statement> merge_return_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    auto merge = merge_item(st);
    if (!merge) return std::nullopt;
    auto part = return_tail(st);
    if (!part) return std::nullopt;
    Statement::MergeReturn s;
    // This form holds a list of merges but gets one entry, while the plain MERGE statement is
    // built from the item directly.
    s.merges.push_back(std::move(*merge));
    return with_return(std::move(s), std::move(*part));
  });
}

// ------------------------------------------------------- direct statements

std::optional<Statement> create_statement_group(ParserState& st) {
  // Each alternative reads CREATE again because each starts from the same position. For CREATE (n)
  // the first fails at INDEX, the second at CONSTRAINT, and the third reads the pattern.
  return first_of(
      st,
      [&]() -> std::optional<Statement> {
        if (!keyword(st, "CREATE")) return std::nullopt;
        return index_statement<Statement::CreateIndex>(st);
      },
      [&]() -> std::optional<Statement> {
        if (!keyword(st, "CREATE")) return std::nullopt;
        return constraint_statement<Statement::CreateConstraint>(st);
      },
      [&]() -> std::optional<Statement> {
        if (!keyword(st, "CREATE")) return std::nullopt;
        auto patterns = pattern_list(st);
        if (!patterns) return std::nullopt;
        return Statement::CreatePattern{std::move(*patterns)};
      });
}

// There is no pattern form to fall back on, so DROP followed by anything but INDEX or CONSTRAINT
// fails.
std::optional<Statement> drop_statement_group(ParserState& st) {
  return first_of(
      st,
      [&]() -> std::optional<Statement> {
        if (!keyword(st, "DROP")) return std::nullopt;
        return index_statement<Statement::DropIndex>(st);
      },
      [&]() -> std::optional<Statement> {
        if (!keyword(st, "DROP")) return std::nullopt;
        return constraint_statement<Statement::DropConstraint>(st);
      });
}

std::optional<Statement> copy_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    if (!keyword(st, "COPY")) return std::nullopt;
    auto target = ident(st);
    if (!target || !keyword(st, "FROM")) return std::nullopt;
    auto path = string_literal(st);
    if (!path) return std::nullopt;
    // The options are read last, after the path, and may be absent: COPY Person FROM 'p.csv' is
    // complete without them.
    return Statement::Copy{std::move(*target), std::move(*path), options_map(st)};
  });
}

std::optional<Statement> export_database_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    if (!keyword(st, "EXPORT") || !keyword(st, "DATABASE")) return std::nullopt;
    auto path = string_literal(st);
    if (!path) return std::nullopt;
    return Statement::ExportDatabase{std::move(*path), options_map(st)};
  });
}

// Unlike EXPORT DATABASE, this takes no options map, so a WITH after the path is left unread.
std::optional<Statement> import_database_statement(ParserState& st) {
  return attempt(st, [&]() -> std::optional<Statement> {
    if (!keyword(st, "IMPORT") || !keyword(st, "DATABASE")) return std::nullopt;
    auto path = string_literal(st);
    if (!path) return std::nullopt;
    return Statement::ImportDatabase{std::move(*path)};
  });
}

// The three MATCH forms differ only after their head, so each reads the head anew until DELETE,
// SET or REMOVE fits. RETURN variants are not tried here, and success does not mean the input is
// used up: for CREATE (n) RETURN n the pattern form succeeds with RETURN still unread, so a caller
// wanting the RETURN form must try it first.
std::optional<Statement> direct_statement(ParserState& st) {
  return first_of(
      st, [&] { return create_statement_group(st); }, [&] { return match_delete_statement(st); },
      [&] { return merge_statement(st); }, [&] { return match_set_statement(st); },
      [&] { return match_remove_statement(st); }, [&] { return foreach_statement(st); },
      [&] { return drop_statement_group(st); }, [&] { return copy_statement(st); },
      [&] { return export_database_statement(st); }, [&] { return import_database_statement(st); });
}

}  // namespace quilfen::parser::clause
