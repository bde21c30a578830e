// Projection, WITH, RETURN and ORDER BY rules of the semantic analysis.
//
// check_projections runs over every projection of a statement (RETURN items
// first, then each WITH): result-column names must not repeat, aggregate
// arguments and grouping keys must be sound, WITH expressions need an alias,
// and no WHERE may aggregate. check_with_order_by and check_return judge
// the ORDER BY of each WITH and of the RETURN of a query: which names it may
// use, whether it may aggregate, and that in an aggregating projection it
// only uses grouping keys; check_return also refuses a lone RETURN * with
// nothing bound.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

CheckResult check_projections(const Statement& statement);

// The item lists of a statement's RETURN and WITH projections, RETURN first.
std::vector<const std::vector<ReturnItem>*> collect_projections(const Statement& statement);

CheckResult check_with_aliases(const Statement& statement);
CheckResult check_with_order_by(const std::vector<Clause>& clauses);
// The same, with the names bound before the first clause.
CheckResult check_with_order_by(const std::vector<Clause>& clauses, const NameSet& initial_scope);
CheckResult check_return(const Statement::Query& query);

// (variable, key) pairs used outside aggregates, in walk order; the key is
// empty for a bare variable.
void non_aggregated_references(const Expr& e,
                               std::vector<std::pair<std::string, std::string>>& out);

// Names that identify a grouping key of a projection: the alias of every item
// without an aggregate and, for such a property or variable item, "v.key" or
// "v".
NameSet grouping_key_names(const std::vector<ReturnItem>& items);

}  // namespace quilfen::parser
