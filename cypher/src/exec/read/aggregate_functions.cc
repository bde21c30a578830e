#include "exec/read/aggregate_functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/value_model.h"
#include "exec/expr/var_map.h"
#include "exec/row/entity_maps.h"

namespace quilfen::read {

using Kind = parser::AggFunc::Kind;

namespace {

DistinctKeys& seen_keys(AggregateState& state) {
  if (!state.seen) state.seen = std::make_unique<DistinctKeys>();
  return *state.seen;
}

// True when the key of v was not seen before (and remembers it).
bool first_time(AggregateState& state, const Value& v) {
  if (std::optional<std::pair<bool, uint64_t>> entity = row::entity_id(v)) {
    return first_time_entity(state, entity->first, entity->second);
  }
  if (std::optional<int64_t> i = expr::integer_group_key(v)) {
    return seen_keys(state).integers.insert(static_cast<uint64_t>(*i));
  }
  return seen_keys(state).texts.insert(expr::value_group_key(v)).second;
}

void add_to_sum(AggregateState& state, const Value& v) {
  if (state.sum_is_float) {
    state.float_sum += v.number_as_double();
    return;
  }
  if (std::optional<int64_t> i = v.as_i64()) {
    int64_t out;
    if (!__builtin_add_overflow(state.int_sum, *i, &out)) {
      state.int_sum = out;
      return;
    }
    state.sum_is_float = true;
    state.float_sum = static_cast<double>(*i) + static_cast<double>(state.int_sum);
    return;
  }
  // A float, or an integer beyond the signed range.
  state.sum_is_float = true;
  state.float_sum = static_cast<double>(state.int_sum);
  state.float_sum += v.number_as_double();
}

// Mean and sum of squared deviations, in list order.
double squared_deviations(const std::vector<double>& xs) {
  double sum = 0.0;
  for (double x : xs) sum += x;
  double mean = sum / static_cast<double>(xs.size());
  double s = 0.0;
  for (double x : xs) s += (x - mean) * (x - mean);
  return s;
}

std::expected<double, std::string> percentile_argument(const parser::AggFunc& func,
                                                       const expr::EvalContext& ctx) {
  if (!func.percentile) return std::unexpected(std::string("percentile argument missing"));
  expr::VarMap none;
  QF_ASSIGN_OR_RETURN(Value p, expr::eval(ctx, none, *func.percentile));
  if (!p.is_number()) {
    return std::unexpected(std::string(func.kind == Kind::PercentileDisc
                                           ? "percentileDisc(): percentile must be a number"
                                           : "percentileCont(): percentile must be a number"));
  }
  double d = p.number_as_double();
  if (d < 0.0 || d > 1.0) {
    return std::unexpected(
        std::string("ArgumentError(NumberOutOfRange): percentile must be in [0.0, 1.0]"));
  }
  return d;
}

}  // namespace

bool first_time_entity(AggregateState& state, bool node, uint64_t id) {
  DistinctKeys& seen = seen_keys(state);
  return (node ? seen.nodes : seen.relationships).insert(id);
}

bool first_argument_of(AggregateState& state, bool node, uint64_t id) {
  DistinctKeys& seen = seen_keys(state);
  return (node ? seen.fed_nodes : seen.fed_relationships).insert(id);
}

bool first_input_from(AggregateState& state, uint64_t combination) {
  return seen_keys(state).fed_combinations.insert(combination);
}

void update_aggregate(AggregateState& state, Kind kind, bool distinct, Value value) {
  switch (kind) {
    case Kind::Count:
      if (value.is_null() || (distinct && !first_time(state, value))) return;
      state.count += 1;
      return;
    case Kind::Sum:
    case Kind::Avg:
      if (value.is_null() || (distinct && !first_time(state, value))) return;
      if (!value.is_number()) return;
      if (kind == Kind::Sum) {
        add_to_sum(state, value);
      } else {
        state.float_sum += value.number_as_double();
        state.count += 1;
      }
      return;
    case Kind::Min:
      if (value.is_null()) return;
      if (!state.min || expr::order_values(value, *state.min) == expr::Order::Less) {
        state.min = std::move(value);
      }
      return;
    case Kind::Max:
      if (value.is_null()) return;
      if (!state.max || expr::order_values(value, *state.max) == expr::Order::Greater) {
        state.max = std::move(value);
      }
      return;
    case Kind::Collect:
      if (value.is_null() || (distinct && !first_time(state, value))) return;
      state.collected.push_back(std::move(value));
      return;
    case Kind::StDev:
    case Kind::StDevP:
      if (!value.is_number() || (distinct && !first_time(state, value))) return;
      state.numbers.push_back(value.number_as_double());
      return;
    case Kind::PercentileDisc:
    case Kind::PercentileCont:
      if (value.is_number()) state.numbers.push_back(value.number_as_double());
      return;
  }
}

Value percentile_disc(std::vector<double> numbers, double p) {
  if (numbers.empty()) return Value::null();
  std::stable_sort(numbers.begin(), numbers.end());
  const size_t n = numbers.size();
  double r = std::ceil(p * static_cast<double>(n));
  size_t rank = r <= 0.0 ? 0 : static_cast<size_t>(r);
  size_t index = rank >= 1 ? rank - 1 : 0;
  index = std::min(index, n - 1);
  return expr::float_to_value(numbers[index]);
}

Value percentile_cont(std::vector<double> numbers, double p) {
  if (numbers.empty()) return Value::null();
  std::stable_sort(numbers.begin(), numbers.end());
  const size_t n = numbers.size();
  double pos = p * static_cast<double>(n - 1);
  size_t lo = static_cast<size_t>(std::floor(pos));
  size_t hi = std::min(static_cast<size_t>(std::ceil(pos)), n - 1);
  lo = std::min(lo, n - 1);
  double frac = pos - static_cast<double>(lo);
  return expr::float_to_value(numbers[lo] + frac * (numbers[hi] - numbers[lo]));
}

std::expected<Value, std::string> finalize_aggregate(const AggregateState& state,
                                                     const parser::AggFunc& func,
                                                     const expr::EvalContext& ctx) {
  switch (func.kind) {
    case Kind::Count: return Value::integer(state.count);
    case Kind::Sum:
      return state.sum_is_float ? expr::float_to_value(state.float_sum)
                                : Value::integer(state.int_sum);
    case Kind::Avg:
      if (state.count == 0) return Value::null();
      return expr::float_to_value(state.float_sum / static_cast<double>(state.count));
    case Kind::Min: return state.min ? *state.min : Value::null();
    case Kind::Max: return state.max ? *state.max : Value::null();
    case Kind::Collect: return Value::list(state.collected);
    case Kind::StDev: {
      const size_t n = state.numbers.size();
      if (n < 2) return expr::float_to_value(0.0);
      return expr::float_to_value(
          std::sqrt(squared_deviations(state.numbers) / static_cast<double>(n - 1)));
    }
    case Kind::StDevP: {
      const size_t n = state.numbers.size();
      if (n == 0) return expr::float_to_value(0.0);
      return expr::float_to_value(
          std::sqrt(squared_deviations(state.numbers) / static_cast<double>(n)));
    }
    case Kind::PercentileDisc:
    case Kind::PercentileCont: {
      QF_ASSIGN_OR_RETURN(double p, percentile_argument(func, ctx));
      return func.kind == Kind::PercentileDisc ? percentile_disc(state.numbers, p)
                                               : percentile_cont(state.numbers, p);
    }
  }
  return Value::null();
}

std::expected<Value, std::string> finalize_aggregate(AggregateState&& state,
                                                     const parser::AggFunc& func,
                                                     const expr::EvalContext& ctx) {
  if (func.kind == Kind::Collect) return Value::list(std::move(state.collected));
  return finalize_aggregate(std::as_const(state), func, ctx);
}

}  // namespace quilfen::read
