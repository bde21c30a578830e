// Variable scope: the first pass of the semantic checks.
//
// Every variable an expression uses must be bound at that point of the
// statement. The pass walks a statement in written order, growing a scope
// (a name set) from patterns, UNWIND, CALL ... YIELD and WITH projections; a
// UNION part or a FOREACH body works on a copy of the caller's scope. The
// statements of a multi-statement text are not entered here: the driver
// checks each of them on its own later.
#pragma once

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

// Pass 1 over `statement`, extending `scope` as it goes.
CheckResult check_variable_scope(const Statement& statement, NameSet& scope);

// Every name the expression references must be in `scope`; a label
// predicate without a variable has a message of its own.
CheckResult check_expr_variables(const Expr& e, const NameSet& scope);

// The same for a WHERE (both sides of a comparison gathered into one set).
CheckResult check_where_variables(const WherePredicate& where, const NameSet& scope);

// The property values of the start node, then of each relationship and the
// node after it.
CheckResult check_pattern_properties(const Pattern& pattern, const NameSet& scope);

// The item's variable must be in scope; a property item's value is checked.
CheckResult check_set_item(const SetItem& item, const NameSet& scope);

}  // namespace quilfen::parser
