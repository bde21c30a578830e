// Filter extraction: lifts the Filters of the region the optimizer can see
// into a list of loose predicates, splits them into conjuncts and drops the
// trivially true ones; and the label bindings read by join ordering.
//
// The region starts at the root and stops at barrier projections, write
// parts, optional sides, procedure calls and leaves. The subtree under a
// barrier projection, a write part or a procedure call is optimized by a
// nested optimizer run while extraction passes it, so no predicate crosses
// such a node.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

// The labels the region attaches to each variable: scans, seeks and label
// tests, walking the left side of a join before the right, down to the
// operators that end the region (see ends_region).
void collect_label_bindings(const LogicalPlan& plan, LabelBindings& out);
// Adds `label` to `variable`'s list unless it is already there.
void bind_label(const std::string& variable, const std::string& label, LabelBindings& out);
// Binds the label the operator itself attaches to a variable: that of a
// scan or seek, or of a label test; nothing for the other operators.
void bind_own_label(const LogicalPlan& plan, LabelBindings& out);

// The plan without the region's Filters; their predicates are appended to
// `out` bottom-up along each input, the left side of a join before the
// right, each with the number of Limits above its Filter. The nested runs
// add the label bindings of their subtrees to `nested_labels`.
LogicalPlan extract_filters(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            PredicateList& out, LabelBindings& nested_labels);
// Appends the conjuncts of an AND (recursively, left first), or the
// predicate itself; conjuncts keep the predicate's limit depth.
void split_conjuncts(const ExtractedPredicate& predicate, PredicateList& out);
// False for a predicate that holds on every row: the literal true, an
// equality of equal literals without null, an inequality of different
// scalar literals. Anything that is not a literal keeps the predicate.
bool is_not_trivially_true(const ExtractedPredicate& predicate);
// Literal equality of the same kind (Int 1 and Float 1.0 differ); lists
// element by element; null equals null (only reachable inside lists).
bool literals_equal(const parser::Literal& a, const parser::Literal& b);

}  // namespace quilfen::optimize
