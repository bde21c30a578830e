// Writes over a MATCH part, MERGE and the write statements with RETURN.
//
// Each is turned into a general query, a Match clause holding the MATCH
// part followed by the one write clause and the statement's projection, and
// run by the read executor inside the statement's write scope: the planner
// places the write clause in a WritePart, which gathers every matched row
// before it writes, so the projection sees the rows after the write.
// MATCH ... DELETE ... RETURN is the exception: its projection shows the
// entities as they were, so it is computed before the deletion.
#include <cstdint>
#include <utility>

#include "base/try.h"
#include "exec/expr/eval.h"
#include "exec/mod/handlers.h"
#include "exec/mod/write_protocol.h"
#include "exec/read/execute.h"

namespace quilfen::exec {

namespace {

using parser::Clause;
using Query = Statement::Query;

// MATCH part, then `write` (when given), and no projection.
Query match_query(const std::vector<parser::Pattern>& patterns,
                  const std::optional<parser::WherePredicate>& where, std::optional<Clause> write) {
  Query q;
  q.clauses.push_back(match_part_clause(patterns, where));
  if (write) q.clauses.push_back(std::move(*write));
  return q;
}

template <class S>
void add_projection(Query& q, const S& s) {
  q.return_items = s.return_items;
  q.distinct = s.distinct;
  q.order_by = s.order_by;
  q.skip = s.skip;
  q.limit = s.limit;
}

// Runs a query inside the caller's scope; write statements report one
// statement and no rows when they have no projection.
StatementResult run_in_scope(const QueryContext& qc, graph::WriteScope& scope, const Query& q) {
  auto result = read::execute_read_query(qc, q, &scope);
  if (!result) return std::unexpected(std::move(result.error()));
  result->statement_count = 1;
  return result;
}

StatementResult run_own_write(const QueryContext& qc, const Query& q) {
  return run_write(qc, WriteCaches::Kept,
                   [&](graph::WriteScope& scope) { return run_in_scope(qc, scope, q); });
}

// CREATE ... RETURN has one record, and reads its SKIP and LIMIT leniently:
// the count is the value when that is an integer from 0 to 2^63 - 1, and 0
// for anything else (a negative number, a float, a string), where a query
// would refuse them. Evaluated once, with no variables bound.
std::expected<std::optional<parser::Expr>, std::string> lenient_count(
    const QueryContext& qc, const std::optional<parser::Expr>& count) {
  if (!count) return std::nullopt;
  const expr::EvalContext ctx = qc.eval_context();
  QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, expr::VarMap{}, *count));
  int64_t n = 0;
  if (v.is_uint() && v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    n = static_cast<int64_t>(v.as_uint());
  }
  return parser::Expr(parser::Expr::Literal{parser::Literal::Int{n}});
}

}  // namespace

Clause match_part_clause(const std::vector<parser::Pattern>& patterns,
                         const std::optional<parser::WherePredicate>& where) {
  Clause::Match m;
  for (const parser::Pattern& p : patterns) m.match_clauses.push_back(parser::MatchClause{p});
  m.where_clause = where;
  return Clause(std::move(m));
}

StatementResult match_then_set(const QueryContext& qc, graph::WriteScope& scope,
                               const Statement::MatchThenSet& s) {
  return run_in_scope(qc, scope,
                      match_query(s.patterns, s.where_clause, Clause(Clause::Set{s.set_items})));
}

StatementResult match_then_delete(const QueryContext& qc, graph::WriteScope& scope,
                                  const Statement::MatchThenDelete& s) {
  return run_in_scope(
      qc, scope,
      match_query(s.patterns, s.where_clause, Clause(Clause::Delete{s.targets, s.detach})));
}

StatementResult match_then_remove(const QueryContext& qc, graph::WriteScope& scope,
                                  const Statement::Remove& s) {
  return run_in_scope(
      qc, scope, match_query(s.patterns, s.where_clause, Clause(Clause::Remove{s.remove_items})));
}

StatementResult run_merge(const QueryContext& qc, const Statement::Merge& s) {
  Query q;
  q.clauses.push_back(Clause(Clause::Merge{{s.merge}}));
  return run_own_write(qc, q);
}

StatementResult create_pattern_return(const QueryContext& qc,
                                      const Statement::CreatePatternReturn& s) {
  Query q;
  q.clauses.push_back(Clause(Clause::Create{s.patterns}));
  add_projection(q, s);
  QF_ASSIGN_OR_RETURN(q.skip, lenient_count(qc, s.skip));
  QF_ASSIGN_OR_RETURN(q.limit, lenient_count(qc, s.limit));
  return run_own_write(qc, q);
}

StatementResult match_then_set_return(const QueryContext& qc,
                                      const Statement::MatchThenSetReturn& s) {
  Query q = match_query(s.patterns, s.where_clause, Clause(Clause::Set{s.set_items}));
  add_projection(q, s);
  return run_own_write(qc, q);
}

StatementResult merge_return(const QueryContext& qc, const Statement::MergeReturn& s) {
  Query q;
  q.clauses.push_back(Clause(Clause::Merge{s.merges}));
  add_projection(q, s);
  return run_own_write(qc, q);
}

StatementResult remove_return(const QueryContext& qc, const Statement::RemoveReturn& s) {
  Query q = match_query(s.patterns, s.where_clause, Clause(Clause::Remove{s.remove_items}));
  add_projection(q, s);
  return run_own_write(qc, q);
}

StatementResult match_then_delete_return(const QueryContext& qc,
                                         const Statement::MatchThenDeleteReturn& s) {
  return run_write(qc, WriteCaches::Kept, [&](graph::WriteScope& scope) -> StatementResult {
    // The projection first, over the entities as they are before deletion.
    Query shown = match_query(s.patterns, s.where_clause, std::nullopt);
    add_projection(shown, s);
    auto result = read::execute_read_query(qc, shown, &scope);
    if (!result) return std::unexpected(std::move(result.error()));
    Query del =
        match_query(s.patterns, s.where_clause, Clause(Clause::Delete{s.targets, s.detach}));
    if (auto r = run_in_scope(qc, scope, del); !r) return r;
    result->statement_count = 1;
    return result;
  });
}

}  // namespace quilfen::exec
