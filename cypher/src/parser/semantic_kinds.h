// Variable kinds, pattern bindings and expression checks of the semantic
// analysis.
//
// Step 6 rejects a variable bound to a plain value (by UNWIND, a WITH alias
// or a CALL) that a later pattern uses as a node, relationship or path while
// the value is still in scope; a name a WITH drops may be bound afresh. Step 7
// checks expressions against statement-wide sets of path, node and
// relationship variables: function names must be known, size(), type(),
// length() and labels() must fit the kind of a bare variable argument,
// comprehensions and reduce() must not aggregate, and the integer literal
// 9223372036854775808 may only appear negated. Step 8 applies the binding
// rules of MATCH patterns within and across clauses.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

// Step 6 (a Query only; other kinds pass). What a CALL yields counts as a
// value: its YIELD items here, all its outputs once it is resolved, when
// the executor checks the query again.
CheckResult check_variable_kinds(const Statement& statement);
CheckResult check_variable_kinds(const Statement::Query& query);
CheckResult check_pattern_kinds(const Pattern& pattern, const NameSet& value_set);

// Statement-wide name sets of step 7 (UNION parts, FOREACH bodies and the
// statements of a multi-statement text included).
void collect_path_variables(const Statement& statement, NameSet& paths);
void collect_entity_variables(const Statement& statement, NameSet& nodes, NameSet& relationships);

struct EntitySets {
  const NameSet& paths;
  const NameSet& nodes;
  const NameSet& relationships;
};

// Step 7 over the expressions a statement exposes to it.
CheckResult check_all_expressions(const Statement& statement, const EntitySets& sets);
CheckResult check_expression(const Expr& e, const EntitySets& sets);

// Whether the name (compared after ASCII lowercasing) may be called.
bool is_known_function(std::string_view name);
// The names is_known_function accepts, lower case: every name of the
// function table (expr::function_names, exec/expr/functions/functions.cc),
// and the reserved names kStarCall (a `*` projection item) and kNegMinIntCall
// (refused as an overflow), which are never evaluated as calls.
std::span<const std::string_view> known_function_names();

// Whether a call of the name (compared after ASCII lowercasing) may answer
// differently each time with the same arguments (rand(), timestamp()): the
// one flag every rule that computes a value once to reuse it reads.
bool is_nondeterministic_function(std::string_view name);

// True when the expression is or holds a call of a non-deterministic
// function.
bool has_nondeterministic_call(const Expr& e);

// Step 8: bindings across the MATCH clauses of a query, and within the
// pattern list of one MATCH.
CheckResult check_match_bindings(const Statement::Query& query);
// `items` is a list of Pattern or of MatchClause (the patterns of a MATCH).
template <class T>
CheckResult check_pattern_bindings(const std::vector<T>& items);

}  // namespace quilfen::parser
