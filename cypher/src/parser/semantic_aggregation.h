// Aggregation rules of the semantic checks.
//
// An aggregate may not stand in a WHERE condition; its argument may not hold
// another aggregate or a call of rand(); and in a projection that aggregates
// every expression outside the aggregates must be made of grouping keys.
//
// has_aggregate is the shallow detector of these rules: it enters calls,
// operators, subscripts, null tests, NOT and CASE only, so an aggregate
// inside a quantifier, slice, comprehension or REDUCE goes unseen (compare
// logical::contains_aggregate).
#pragma once

#include <vector>

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

bool has_aggregate(const Expr& e);

// NestedAggregation / NonConstantExpression at the first offending aggregate.
CheckResult check_aggregate_arguments(const Expr& e);

// Every part of `e` outside its aggregates must be a key expression, a key
// name or a local name; otherwise AmbiguousAggregationExpression.
CheckResult check_grouping_keys(const Expr& e, const std::vector<const Expr*>& keys,
                                const NameSet& key_names, const NameSet& locals);

// No aggregate in the WHERE conditions of a query (or of UNION parts and the
// statements of a multi-statement text).
CheckResult check_where_aggregation(const Statement& statement);

}  // namespace quilfen::parser
