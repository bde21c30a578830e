// Join ordering (the smaller estimated side builds the hash table) and
// expand-chain reseeding (a chain of single hops restarts from its cheaper
// end).
//
// order_join_inputs puts the input with the larger row estimate on the left
// of every HashJoin; the executor builds its table from the right (or from
// the OptionalMatch side). A side that holds a write is never moved to the
// right: the build side runs without the statement's write scope. A side
// that walks out from nodes the other side binds goes right whatever the
// estimates: the join-to-expand rewrite will start it from the other
// side's rows, so the conditions both sides could hold belong there.
//
// reseed_expand_chains examines the first Expand met on each path from the
// root (through non-barrier projections, aggregations, sorts, distincts,
// joins and limits). A chain of single hops over a labelled LabelScan whose
// far end has a label predicate is turned around when the far end has an
// indexed equality and the start has none, or, when both or neither have
// one, when the far end's label has fewer nodes. The far end's label
// predicates are consumed by the new scan and a label predicate on the old
// start is added to the list, for push-down to place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan order_join_inputs(LogicalPlan plan, Stats stats, const LabelBindings& bindings);
LogicalPlan reseed_expand_chains(LogicalPlan plan, PredicateList& predicates, Stats stats,
                                 uint64_t limit_depth);
// `plan` is an Expand: the chain below it, reseeded or unchanged. The label
// test it adds for the old start carries the chain's depths.
LogicalPlan reseed_chain(LogicalPlan plan, PredicateList& predicates, Stats stats,
                         uint64_t limit_depth, uint64_t scope_depth = 0);

// A chain of single hops (top first) walked the other way, from `far_scan`
// (a scan of the top hop's target) down to the old start: each hop
// reversed, binding the same names, none reusing a relationship bound
// before it.
LogicalPlan reverse_hops(LogicalPlan far_scan, const std::vector<const LogicalPlan::Expand*>& hops);

// The label of the first HasLabel predicate on `variable`, in list order.
std::optional<std::string> find_label_predicate(const PredicateList& predicates,
                                                std::string_view variable);
// Some Eq predicate compares variable.key (key not empty) with a literal or
// a parameter, and the node property index of (label, key) has entries.
bool has_indexed_equality(std::string_view variable, std::string_view label,
                          const PredicateList& predicates, Stats stats);
// Removes every HasLabel predicate on `variable` with `label`.
void remove_label_predicates(PredicateList& predicates, std::string_view variable,
                             std::string_view label);

}  // namespace quilfen::optimize
