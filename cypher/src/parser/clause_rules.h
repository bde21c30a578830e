// Rules of the clause grammar, one function per rule.
//
// Every rule follows the contract of grammar.h: it returns its value (or true)
// with the cursor after what it read, or nothing (false) with the cursor back
// where it started and its failed tests recorded in the error slot. Optional
// parts are given back whole when anything inside them fails; a part that
// succeeded is never reconsidered. No rule raises an error text of its own.
//
// The statement entry itself (parse_statement, validate_statement) is in
// clause_grammar.h; these are its building blocks, exposed for the other
// clause files and for tests of single rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "parser/ast.h"
#include "parser/grammar.h"

namespace quilfen::parser::clause {

// ------------------------------------------- expression grammar services

// One full expression.
std::optional<Expr> expression(ParserState& st);
// Expressions separated by Comma: at least `min`, no leading Comma, one
// trailing Comma consumed when `allow_trailing`.
std::optional<std::vector<Expr>> expression_list(ParserState& st, size_t min, bool allow_trailing);
// Zero or more (`lead` Ident); a `lead` not followed by an Ident is given
// back. Fails with fewer than `min` names.
std::optional<std::vector<std::string>> label_names(ParserState& st, TokenKind lead, size_t min);
// Entries `name: expr` between the braces of a property map: zero or more,
// Comma-separated, one trailing Comma allowed.
std::optional<PropertyMap> property_entries(ParserState& st);
// Zero or more relationship-then-node steps after a path's first node.
std::vector<PatternStep> pattern_chain(ParserState& st);
// "(" [var] labels [ "{" entries "}" ] ")"
std::optional<NodePattern> node_pattern(ParserState& st);
// One Str token's text.
std::optional<std::string> string_literal(ParserState& st);

// ------------------------------------------------------------- patterns

// [var "="] node steps
std::optional<Pattern> path_pattern(ParserState& st);
// path patterns separated by Comma
std::optional<std::vector<Pattern>> pattern_list(ParserState& st);
// "MATCH" path_pattern: exactly one clause of one pattern
std::optional<std::vector<Pattern>> single_match_pattern(ParserState& st);

// ---------------------------------------------------------------- WHERE

// Lifts a top-level comparison (whose left side is no comparison) into its
// own variant; anything else stays whole.
WherePredicate where_predicate_from_expr(Expr e);
// "WHERE" expression
std::optional<WherePredicate> where_condition(ParserState& st);

// ----------------------------------------------------------- projections

// The RETURN projection: "*" ["," items] | items; items keep their source
// text when they have no alias.
std::optional<std::vector<ReturnItem>> projection(ParserState& st);
// The WITH projection: the same shapes, never a source text.
std::optional<std::vector<ReturnItem>> with_projection(ParserState& st);
// The list after ORDER BY.
std::optional<std::vector<SortItem>> sort_items(ParserState& st);

// The RETURN part of a statement and the closing parts of a query.
struct ReturnPart {
  std::vector<ReturnItem> items;
  bool distinct = false;
  std::optional<OrderBy> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
};
// Copies the RETURN fields of `part` into a Query or a statement variant
// ending in RETURN.
template <class S>
S with_return(S s, ReturnPart part) {
  s.return_items = std::move(part.items);
  s.distinct = part.distinct;
  s.order_by = std::move(part.order_by);
  s.skip = std::move(part.skip);
  s.limit = std::move(part.limit);
  return s;
}
// "RETURN" ["DISTINCT"] projection
std::optional<ReturnPart> return_head(ParserState& st);
// Optional ORDER BY, SKIP and LIMIT, in this order, into `part`.
void closing_parts(ParserState& st, ReturnPart& part);
// return_head followed by the closing parts.
std::optional<ReturnPart> return_tail(ParserState& st);

// ---------------------------------------------------------- write items

std::optional<std::vector<SetItem>> set_items(ParserState& st);
std::optional<std::vector<RemoveItem>> remove_items(ParserState& st);
// "MERGE" path_pattern, then any number of ON CREATE SET / ON MATCH SET.
std::optional<MergeStatement> merge_item(ParserState& st);
// merge_item separated by Comma.
std::optional<std::vector<MergeStatement>> merge_list(ParserState& st);

// ------------------------------------------------------- query pipeline

std::optional<Clause> with_clause(ParserState& st);
// One clause of a pipeline (CALL, OPTIONAL MATCH, MATCH, WITH, UNWIND,
// CREATE, MERGE, SET, DELETE, REMOVE).
std::optional<Clause> query_clause(ParserState& st);
// Clauses with their closing RETURN, ORDER BY, SKIP and LIMIT, or a RETURN
// part alone.
std::optional<Statement::Query> general_query(ParserState& st);

// ------------------------------------------------------------ statements

// The write statements that end in a RETURN part (not yet checked for the
// statement end).
std::optional<Statement> create_return_statement(ParserState& st);
std::optional<Statement> match_set_return_statement(ParserState& st);
std::optional<Statement> match_delete_return_statement(ParserState& st);
std::optional<Statement> match_remove_return_statement(ParserState& st);
std::optional<Statement> merge_return_statement(ParserState& st);

// Statements of a fixed shape without a RETURN part: writes, FOREACH, index
// and constraint statements, COPY, EXPORT and IMPORT DATABASE.
std::optional<Statement> direct_statement(ParserState& st);
std::optional<Statement> create_statement_group(ParserState& st);
std::optional<Statement> drop_statement_group(ParserState& st);
std::optional<Statement> copy_statement(ParserState& st);
std::optional<Statement> export_database_statement(ParserState& st);
std::optional<Statement> import_database_statement(ParserState& st);

// Look-ahead: end of input, Semi or UNION next; consumes nothing.
bool statement_end(ParserState& st);
// The seven statement forms in order.
std::optional<Statement> single_statement(ParserState& st);

}  // namespace quilfen::parser::clause
