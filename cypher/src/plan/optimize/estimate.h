// Row-count estimation and the statistics lookups of the optimizer.
//
// estimate_rows gives a plan subtree an estimated number of output rows:
// fixed constants where nothing is known, else the stored label and type
// counters, the materialized edge statistics and the property histograms.
// Estimates are at least 1 and saturate at 2^64 - 1.
//
// The lookups below are what every pass reads statistics through. Each
// takes the statistics context (`Stats`, the database or null) and never
// fails: a null context, a missing statistic or a storage error is "none"
// (nullopt, false, or Undecided for label_pair_exists). Each opens and
// aborts its own read-only transaction; none of them writes anything except
// label_pair_exists, which may store its answer in the label-pair cache.
//
//   label_count(stats, label)          nodes carrying the label (0 when the
//                                      label does not exist)
//   type_edge_count(stats, type)       relationships of the type (0 when the
//                                      type does not exist)
//   node_count(stats)                  the "next_node_id" counter: deleted
//                                      nodes still count
//   label_expand_ratio(stats, label, type, is_incoming)
//                                      relationships of the type leaving
//                                      (entering) nodes of the label, per
//                                      node of the label, from usable edge
//                                      statistics; none when 0
//   label_pair_edge_count(stats, start, type, other, is_incoming)
//                                      relationships between nodes of
//                                      `start` and nodes of `other` (start
//                                      as source, or as target when
//                                      is_incoming), per node of `start`
//   label_pair_exists(stats, a, type, b)
//                                      whether a relationship of the type
//                                      goes from a node of a to a node of b:
//                                      exact from current edge statistics,
//                                      else the label-pair cache, else the
//                                      bounded probe; a name that does not
//                                      exist or a probe that runs out of
//                                      budget gives Undecided, never No
//   has_property_index(stats, label, property)
//                                      the node property index of the label
//                                      and property holds at least one entry
//   vector_exact_path(stats, label, properties, k)
//                                      whether the vector search of that
//                                      filter ranks the admitted nodes
//                                      exactly
//   predicate_selectivity(stats, predicate)
//                                      the fraction of rows passing a
//                                      comparison between a property and a
//                                      literal, from the histograms
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graph/stats/stats_pairs.h"
#include "plan/optimize/passes.h"

namespace quilfen::optimize {

using stats::PairAnswer;

uint64_t estimate_rows(const LogicalPlan& plan, Stats stats, const LabelBindings& bindings);

// The estimates of subtrees by node, for a caller that estimates nested
// subtrees in turn (a chain of joins) and changes none it has asked about:
// each subtree is then estimated once.
using EstimateCache = std::unordered_map<const LogicalPlan*, uint64_t>;
uint64_t estimate_rows(const LogicalPlan& plan, Stats stats, const LabelBindings& bindings,
                       EstimateCache& cache);

// The label of the scan in `plan` that binds `variable`, else the first
// label the bindings record for it.
std::optional<std::string> variable_label(const LogicalPlan& plan, std::string_view variable,
                                          const LabelBindings& bindings);
// The optional label of the LabelScan or NodeByIdSeek (the label of the
// NodeIndexScan or NodeRangeScan) of `variable`, looking through the inputs
// of every operator but a CorrelatedIndexSeek or an ExpandIntersect (the
// left side of a join first); Filters are not read.
std::optional<std::string> plan_variable_label(const LogicalPlan& plan, std::string_view variable);

std::optional<uint64_t> label_count(Stats stats, std::string_view label);
std::optional<uint64_t> type_edge_count(Stats stats, std::string_view type);
std::optional<uint64_t> node_count(Stats stats);
std::optional<double> label_expand_ratio(Stats stats, std::string_view label, std::string_view type,
                                         bool is_incoming);
std::optional<double> label_pair_edge_count(Stats stats, std::string_view start_label,
                                            std::string_view type, std::string_view other_label,
                                            bool is_incoming);
PairAnswer label_pair_exists(Stats stats, std::string_view label_a, std::string_view type,
                             std::string_view label_b);
bool has_property_index(Stats stats, std::string_view label, std::string_view property);
// Whether a vector search over the label with these property values takes
// the exact path (graph/vector/exact_search.h); none without statistics.
std::optional<bool> vector_exact_path(Stats stats, const std::optional<std::string>& label,
                                      const ValueMap& properties, uint64_t k);
// The value of a Str, Int, Float or Bool literal; none for anything else.
std::optional<Value> scalar_literal(const parser::Expr& e);
std::optional<double> predicate_selectivity(Stats stats, const logical::FilterPredicate& predicate);

}  // namespace quilfen::optimize
