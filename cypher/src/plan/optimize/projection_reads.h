// What the rewrites that read a projection's items in place of their names
// share (projection inlining and the plain spellings; defined in
// inline_projections.cc): the names items bind, the pattern operator that
// binds a name on every row, and the reading of an expression through
// aliases.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "plan/logical/plan.h"

namespace quilfen::optimize::projection_reads {

// The name an item binds: its alias, or the text of its expression.
std::string item_name(const logical::ProjectionItem& item);
// The item that binds `name` (the last of that name is bound last).
const logical::ProjectionItem* item_named(const std::vector<logical::ProjectionItem>& items,
                                          const std::string& name);

// The scan or hop that binds `name` on every row of `plan` (a node, a
// relationship, a variable-length list or a recorded path), found through
// operators that pass the name on as it is; null when unsure (an optional
// side, a computed value, a binder too far down).
const logical::LogicalPlan* pattern_binder(const logical::LogicalPlan* plan,
                                           const std::string& name);
// True when every row of `plan` holds under `name` a node or one
// relationship that a pattern bound: a property of it is a value whatever
// the store holds. False when unsure.
bool holds_entity(const logical::LogicalPlan* plan, const std::string& name);

// name -> the expression a projection item binds it to.
using Aliases = std::unordered_map<std::string, const parser::Expr*>;

// Rewrites `e` to read the aliased expressions in place of their names.
// False when some name cannot be read through (a property of a computed
// value, a form that binds names of its own): the caller then drops the
// copy it worked on.
bool read_through(parser::Expr& e, const Aliases& aliases);
bool read_through(logical::FilterPredicate& predicate, const Aliases& aliases);

}  // namespace quilfen::optimize::projection_reads
