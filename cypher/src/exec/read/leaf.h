// Leaf evaluation: the operators that take no input rows, computed whole.
//
// SingleRow gives one empty row; the id seek, the equality index scan and
// the range index scan bind their variable to node ids. Every expression a
// leaf carries is constant for the query: it is evaluated with no variables
// bound (a variable reference fails with the evaluator's unbound-variable
// message), parameters allowed. Index candidates are re-checked against the
// exact value, so 1 finds a stored 1.0 but never "1". The vector top-k leaf
// binds the k nodes nearest to its query vector, nearest first, from one
// search of the vector index; a graph without stored embeddings gives no
// rows, a null query none either.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/read/pipeline.h"
#include "graph/index/index.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

std::expected<std::vector<Row>, std::string> eval_leaf(const PipelineContext& ctx,
                                                       const logical::LogicalPlan& plan);

// The node ids an index leaf (equality or range) binds, in the order
// eval_leaf binds them; none for any other operator.
std::expected<std::optional<std::vector<uint64_t>>, std::string> index_leaf_ids(
    const PipelineContext& ctx, const logical::LogicalPlan& plan);

// The exact re-check of index candidates, by the query language's own = and
// ordering (expr::values_equal, expr::compare_values): numbers by exact
// value (9007199254740993 > 9007199254740992.0, -0.0 = 0), everything else
// by kind and content ("1" is not 1). The index only narrows: values that
// share an encoding, or a bound's double, are told apart here.
bool key_values_equal(const Value& a, const Value& b);
// -1, 0, 1, or 2 when incomparable (NaN, different kinds).
int key_values_compare(const Value& a, const Value& b);

// The candidates of a range over an indexed property: a superset of the
// label's nodes whose value lies in the range, to be re-checked exactly
// (key_values_compare).
std::expected<std::vector<uint64_t>, std::string> range_candidates(
    const PipelineContext& ctx, const std::string& label, const std::string& property,
    const std::optional<index::LookupValue>& lower, const std::optional<index::LookupValue>& upper,
    bool lower_inclusive, bool upper_inclusive);

// (id, property value) for each id whose node has the property, in id order.
std::expected<std::vector<std::pair<uint64_t, Value>>, std::string> property_pairs(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& property);

}  // namespace quilfen::read
