// Selectivity of node-property predicates, from the histograms of the node
// column set.
//
// eq_fraction / range_fraction answer for a set the caller holds; the
// selectivity entry points bring the graph's node set up to date first
// (without ever building one: no set, no answer) and hold its write lock
// while they read, since a histogram is built on first request. Range
// bounds are plain values: whether a bound is inclusive is not considered.
#pragma once

#include <optional>
#include <string_view>

#include "columns/column_set.h"
#include "graph/error.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::graph {
struct Graph;
}

namespace quilfen::histogram {

// Fraction of rows equal to v; nullopt when the property has no histogram.
std::optional<double> eq_fraction(columns::ColumnSet& set, std::string_view name, const Value& v);
// Fraction of rows between lo and hi (either may be absent).
std::optional<double> range_fraction(columns::ColumnSet& set, std::string_view name,
                                     const std::optional<Value>& lo,
                                     const std::optional<Value>& hi);

// `txn`: the caller's read transaction, whose state the set must show (when
// null or a writer's, a read transaction begun for the call).
graph::Result<std::optional<double>> eq_selectivity(const graph::Graph& graph, const lmdb::Txn* txn,
                                                    std::string_view name, const Value& v);
graph::Result<std::optional<double>> range_selectivity(const graph::Graph& graph,
                                                       const lmdb::Txn* txn, std::string_view name,
                                                       const std::optional<Value>& lo,
                                                       const std::optional<Value>& hi);

}  // namespace quilfen::histogram
