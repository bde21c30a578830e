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
// key texts: the texts would be equal exactly when these keys are. The
// keys taken are held per aggregation for all its groups (DistinctInputs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/id_map.h"
#include "exec/read/distinct_pairs.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::read {

// The inputs the DISTINCT aggregation of every group has taken: one
// object per aggregation, holding the keys of all its groups, so that an
// ungrouped aggregation (everything in group 0) keys exactly as a grouped
// one. Keys are those of expr::value_group_key, so 1 and 1.0 are one input:
// nodes and relationships by id, integer-valued numbers by
// expr::integer_group_key, every other value by its key text.
//
// Numeric keys sit in (group, key) pair sets (DistinctPairs): a repeat
// costs a bit test in a bitmap over the keys while its group's rows come
// together, and a hashed probe where the groups interleave. Where the
// caller bounds its codes, that bitmap covers the bound from the start.
class DistinctInputs {
 public:
  // Without a bound, keys are unbounded 64-bit numbers.
  static constexpr uint64_t kWide = DistinctPairs::kWide;
  // `codes`: every code first_code is given mostly lies below it.
  explicit DistinctInputs(uint64_t codes = kWide)
      : nodes_(kWide),
        relationships_(kWide),
        integers_(kWide),
        fed_nodes_(kWide),
        fed_relationships_(kWide),
        codes_(std::max<uint64_t>(codes, 1)) {}

  // True (and remembered) when the value's key is new in the group.
  bool first_value(uint64_t group, const Value& v);
  // The same for an entity held by id: its map is the same input.
  bool first_entity(uint64_t group, bool node, uint64_t id) {
    return (node ? nodes_ : relationships_).first(group, id);
  }
  // For an argument that is a function of one entity alone (id(v), v.k,
  // ...): true (and remembered) when no row holding this entity has fed
  // the group yet; a false answer means the row's value is one taken.
  bool first_argument(uint64_t group, bool node, uint64_t id) {
    return (node ? fed_nodes_ : fed_relationships_).first(group, id);
  }
  // For an input already coded by its caller (equal keys, equal codes).
  bool first_code(uint64_t group, uint64_t code) { return codes_.first(group, code); }

 private:
  DistinctPairs nodes_, relationships_, integers_, fed_nodes_, fed_relationships_, codes_;
  std::unordered_set<std::string> texts_;  // the group's 8 bytes, then the key text
};

// The canonical codes of values (DistinctInputs' keys): equal keys, equal
// codes, numbered from 0 in order of first appearance; `count` gets the
// number of codes.
std::vector<uint32_t> distinct_codes(const std::vector<Value>& values, uint32_t& count);

// The same, one value at a time, for values met as they come.
class DistinctCodes {
 public:
  uint32_t code(const Value& v);
  uint32_t size() const { return next_; }

 private:
  expr::IdMap<uint32_t> nodes_, relationships_, integers_;
  std::unordered_map<std::string, uint32_t> texts_;
  uint32_t next_ = 0;
};

struct AggregateState {
  std::vector<Value> collected;  // Collect
  std::vector<double> numbers;   // StDev, StDevP, the percentiles
  std::optional<Value> extreme;  // Min, Max: the least or greatest value met
  int64_t count = 0;             // Count, Avg
  double float_sum = 0.0;        // Sum in float mode, Avg
  int64_t int_sum = 0;           // Sum in integer mode
  bool sum_is_float = false;
};

// Feeds one evaluated argument. A DISTINCT aggregation's caller asks its
// DistinctInputs first and feeds only the inputs new to the group. count(*)
// does not come here: its caller adds one to `count` per row. A value held
// elsewhere is copied only where the state keeps it (collect, min, max).
void update_aggregate(AggregateState& state, parser::AggFunc::Kind kind, Value&& value);
void update_aggregate(AggregateState& state, parser::AggFunc::Kind kind, const Value& value);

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
