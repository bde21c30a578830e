// CREATE: one path pattern turned into new nodes and relationships inside
// the caller's write transaction.
//
// create_pattern serves every place that creates a pattern: the CREATE
// statement, CREATE ... RETURN, the create branch of MERGE, FOREACH bodies
// and the write operator of the read pipeline. Elements are created left to
// right, each step's node before the step's relationship, so for
// (a)-[r]->(b)-[s]->(c) the order is a, b, r, c, s. A node whose variable is
// already bound to a node id is reused untouched (its labels and properties
// are neither evaluated nor applied); a node whose variable holds null (an
// OPTIONAL MATCH that found none) is a missing node, not an unbound name,
// and fails the pattern before anything is created; everything else is
// created. A
// relationship without a type gets the type "EDGE"; an incoming arrow swaps
// its endpoints. Property values equal to null are not stored.
//
// Every created element is recorded in the scope's change record and put
// into the thread's entity cache, so later expressions of the statement see
// it without reading storage. On failure (an expression's error text, or
// the display text of a storage error such as a constraint violation)
// creation stops; what was created before stays in the transaction, which
// the caller aborts.
//
// Every write function here takes the statement's evaluation context; its
// graph and transaction are the write scope's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "graph/write.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::write {

using CreateResult = std::expected<expr::VarMap, std::string>;

// Creates one pattern. `bindings` are the caller's (read only); the result
// holds the variable of every element this call created, and the start
// node's variable also when that node was reused.
CreateResult create_pattern(graph::WriteScope& scope, const parser::Pattern& pattern,
                            const expr::VarMap& bindings, const expr::EvalContext& ctx);

// Fails when a node of `pattern` names a variable that `bindings` hold as
// null: nothing can be created or merged at a missing node. `clause` names
// the clause in the message ("create", "merge").
std::expected<void, std::string> refuse_null_nodes(const parser::Pattern& pattern,
                                                   const expr::VarMap& bindings,
                                                   std::string_view clause);

// The property object of one pattern element (the empty object when it has
// no map); entries whose value is null are dropped.
std::expected<Value, std::string> eval_property_map(
    const expr::EvalContext& ctx, const std::optional<parser::PropertyMap>& properties,
    const expr::VarMap& bindings);

// The patterns of one CREATE clause in order; the variables each binds are
// added to `bindings` before the next one runs.
std::expected<void, std::string> create_patterns(graph::WriteScope& scope,
                                                 const std::vector<parser::Pattern>& patterns,
                                                 expr::VarMap& bindings,
                                                 const expr::EvalContext& ctx);

}  // namespace quilfen::write
