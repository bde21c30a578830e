// The aggregate functions: running state per (group, aggregation), the step
// that feeds one argument value in, and the final value.
//
// Both read pipelines use these unchanged. Inputs an aggregate does not take
// (nulls, values of the wrong type) are dropped silently; only finalising a
// percentile can fail (its percentile argument is evaluated then, once per
// group, with no variables bound).
//
// Sum counts in a signed 64-bit integer until an input would overflow it or
// is a float or an integer above 2^63 - 1; from then on it adds doubles.
// DISTINCT compares canonical keys, so 1 and 1.0 are the same input, and
// a node or relationship is keyed by its id (expr::append_entity_key).
// Entity ids and integer-valued numbers are kept as 64-bit keys, never as
// key texts: the texts would be equal exactly when these keys are.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/id_map.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::read {

// The inputs a DISTINCT aggregation has taken, by canonical key: nodes and
// relationships by id, integer-valued numbers by expr::integer_group_key,
// every other value by its key text.
struct DistinctKeys {
  expr::IdSet nodes;
  expr::IdSet relationships;
  expr::IdSet integers;
  std::unordered_set<std::string> texts;
  // The entities whose argument value was already fed, for an argument
  // that reads one entity alone (first_argument_of): a later row holding
  // the same entity gives the same value, so it need not be evaluated.
  expr::IdSet fed_nodes;
  expr::IdSet fed_relationships;
  // The same for an argument read from a column pipeline's combination of
  // property values, by the combination's position (first_input_from).
  expr::IdSet fed_combinations;
};

struct AggregateState {
  std::vector<Value> collected;  // Collect
  std::vector<double> numbers;   // StDev, StDevP, the percentiles
  std::optional<Value> min;
  std::optional<Value> max;
  // DISTINCT; made at the first input, so that a group's states stay small.
  std::unique_ptr<DistinctKeys> seen;
  int64_t count = 0;       // Count, Avg
  double float_sum = 0.0;  // Sum in float mode, Avg
  int64_t int_sum = 0;     // Sum in integer mode
  bool sum_is_float = false;
};

// DISTINCT's test of an entity held by id: true (and remembered) when it
// was not seen before. A node's or relationship's map is the same input as
// its id (expr::append_entity_key).
bool first_time_entity(AggregateState& state, bool node, uint64_t id);

// For a DISTINCT argument that is a function of one entity alone (id(v),
// v.k, ...): true (and remembered) when no row holding this entity has fed
// the state yet. A false answer means the row's value is one already taken.
bool first_argument_of(AggregateState& state, bool node, uint64_t id);
// The same for an argument that is a function of the property values a
// combination (numbered by its caller) holds.
bool first_input_from(AggregateState& state, uint64_t combination);

// Feeds one evaluated argument; `distinct` is ignored by the percentiles.
// count(*) does not come here: its caller adds one to `count` per row.
void update_aggregate(AggregateState& state, parser::AggFunc::Kind kind, bool distinct,
                      Value value);

// The final value; the state is left unchanged.
std::expected<Value, std::string> finalize_aggregate(const AggregateState& state,
                                                     const parser::AggFunc& func,
                                                     const expr::EvalContext& ctx);
// The same for a state that is dropped next: collect() hands over its list
// instead of copying it (the answer's largest part, held once).
std::expected<Value, std::string> finalize_aggregate(AggregateState&& state,
                                                     const parser::AggFunc& func,
                                                     const expr::EvalContext& ctx);

// The percentile step on its own: `numbers` and p already checked to lie
// in [0, 1]; null when there are no numbers.
Value percentile_disc(std::vector<double> numbers, double p);
Value percentile_cont(std::vector<double> numbers, double p);

}  // namespace quilfen::read
