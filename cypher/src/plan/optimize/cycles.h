// Join-to-expand rewrite, cycle closing and the ExpandIntersect fusion.
//
// hash_join_to_expand_chain grafts a join side that only walks out (Filters,
// single hops, variable-length steps and a named path's projection) from a
// scan of the one variable both sides share onto the other side, dropping
// the scan and the join (a step whose start is bound expands from the bound
// rows, whatever its range); the grafted hops take over the join's
// relationship-uniqueness lists. A bare node pattern grafted so (MATCH (x)
// over rows that bind x) keeps the rows whose x is not null: an OPTIONAL
// MATCH may have left it null, and a null matches no node. close_cycles
// turns a single hop whose target is already bound into a MultiwayJoin,
// which only checks for the closing relationship. fuse_expand_intersect merges a
// directed MultiwayJoin with the single hop that produced its source into
// one ExpandIntersect; Filters between the two move above it, in order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan/optimize/passes.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {

LogicalPlan hash_join_to_expand_chain(LogicalPlan plan);
LogicalPlan close_cycles(LogicalPlan plan);
LogicalPlan fuse_expand_intersect(LogicalPlan plan);

// Whether `chain` walks out, over at least one hop, from a scan of a node
// that `base` binds, in the shape hash_join_to_expand_chain grafts onto the
// base; the names each side's rows carry are given.
bool walks_out_of(const LogicalPlan& chain, const LogicalPlan& base,
                  const binding::VariableSet& chain_names, const binding::VariableSet& base_names);
// The chain grafted over the base, or both sides back as (base, chain).
// `unique_rels` are the join's lists (HashJoin::unique_rels): a grafted hop
// named in one also keeps apart from that list's names the base binds.
std::variant<LogicalPlan, std::pair<LogicalPlan, LogicalPlan>> join_as_expand_chain(
    LogicalPlan base, LogicalPlan chain, const std::vector<binding::NameList>& unique_rels = {});
// The chain rebuilt with its scan of `variable` replaced by the base (under
// a label Filter when the scan had a label).
LogicalPlan graft_expand_chain(LogicalPlan chain, LogicalPlan base, const std::string& variable,
                               const std::optional<std::string>& label);
// The operator a chain reaches below its Filters, its hops that walk from
// rows (single hops extending no path, variable-length steps) and its named
// paths' projections; `hops` counts the hops on the way.
const LogicalPlan& expand_chain_bottom(const LogicalPlan& chain, size_t& hops);
// Each hop of a chain down to a LabelScan whose relationship name is in one
// of a dropped join's lists keeps apart, beside its own, that list's names
// the base binds: grafted over the base, the hop checks what the join did.
void keep_apart_from_base(LogicalPlan& chain, const std::vector<binding::NameList>& unique_rels,
                          const binding::VariableSet& base_names);
// Takes the Filters at the top of `plan` off it: their predicates, the
// outermost first; `plan` becomes what lay below them.
std::vector<logical::FilterPredicate> take_filter_stack(LogicalPlan& plan);
// The predicates as Filters over the plan, the first outermost.
LogicalPlan rewrap_filters(std::vector<logical::FilterPredicate> predicates, LogicalPlan plan);

}  // namespace quilfen::optimize
