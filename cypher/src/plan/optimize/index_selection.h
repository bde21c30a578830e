// Access paths: id seeks, property index seeks and range scans in place of
// label scans with filters, and correlated index seeks in place of joins.
//
// select_indexes turns a comparison Filter over a LabelScan into
// NodeByIdSeek (id(v) = constant), NodeIndexScan (v.p = scalar constant) or
// NodeRangeScan (v.p against a scalar constant), and folds the opposite
// bound of a second comparison into a range scan. hash_join_to_index_seek
// turns an equality of a Filter stack over a HashJoin (v.p, id(v) or the
// node v itself against the other side), or a membership of id(v) or v in
// a list the other side holds, into a per-row CorrelatedIndexSeek of v
// keyed by the other side (a list seeks each of its elements once, and its
// values that are no node find none; a key that is no list is the error
// IN gives, even where no row would have been tested), where one side is a
// plain scan of v, or a label or range scan of v under Filters and hops
// walking out from v that binds no name of the other side: the seek takes
// the scan's place, the Filters and hops stay over it, and a range scan's
// bounds become Filters again (an equality against an outer value reads
// fewer nodes than a range). An index or id seek by a constant is kept. A
// property seek is made only when the other side's estimated rows, each a
// lookup, cost less than reading the scan once: else the join stays, keyed
// by the equality's values (join_values.h). Of a scan's stack of Filters,
// select_indexes takes the best access path any of them gives (an id seek,
// an index equality, a list of either, a range), whatever its place in the
// stack.
// Property access paths need an index of (label, property) holding at least
// one entry; an id seek needs nothing. A shape one step off is left alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "plan/optimize/passes.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {

LogicalPlan select_indexes(LogicalPlan plan, Stats stats);
LogicalPlan hash_join_to_index_seek(LogicalPlan plan, Stats stats,
                                    const LabelBindings& bindings = {});

// Whether `e` is a literal (of any kind), a parameter, or a written list or
// a call of a deterministic function of constant expressions.
bool is_constant_expr(const Expr& e);

// The constant side of id(variable) = constant (the left side is tried as
// the call first).
const Expr* id_seek_value(const Expr& left, const Expr& right, const std::string& variable);

// (property, scalar constant) of variable.property against a scalar
// constant, the left side tried as the property first.
std::optional<std::pair<std::string, const Expr*>> property_equality(const Expr& left,
                                                                     const Expr& right,
                                                                     const std::string& variable);

// The scalar constant compared with exactly variable.property, and whether
// the property stood on the left.
std::optional<std::pair<const Expr*, bool>> range_bound(const std::string& variable,
                                                        const std::string& property,
                                                        const Expr& left, const Expr& right);

}  // namespace quilfen::optimize
