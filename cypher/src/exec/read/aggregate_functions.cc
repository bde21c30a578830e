/*
 * Computes aggregates in three steps: a DISTINCT aggregation first asks whether an input is new to
 * its group, update_aggregate then folds it into the group's AggregateState, and
 * finalize_aggregate turns that state into a value. Which fields of the state hold data depends on
 * the kind, so one state must be fed and finalised with the same kind. DistinctInputs and
 * DistinctCodes sort values the same way: entities by id, then integer-valued numbers, then key
 * text for the rest.
 */
#include "exec/read/aggregate_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The sum changes from integer to float at most once and never goes back: 1, 2, 0.5 gives int_sum
// 3, then float_sum 3.5.
void add_to_sum(AggregateState& state, const Value& v) {
  if (state.sum_is_float) {
    state.float_sum += v.number_as_double();
    return;
  }
  if (std::optional<int64_t> i = v.as_i64()) {
    int64_t out;
    // The result goes to `out` first, so on overflow int_sum still holds the old total for the
    // float sum below: 9223372036854775807 plus 1 continues as about 9.22e18.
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
  // Needs at least one number, since it divides by the size; the callers return early on an empty
  // list. For 2, 4, 6 the mean is 4 and the result 4 + 0 + 4 = 8, so StDev gives sqrt(8 / 2) = 2.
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
  // Both ends are allowed: 0 picks the smallest number and 1 the largest.
  if (d < 0.0 || d > 1.0) {
    return std::unexpected(
        std::string("ArgumentError(NumberOutOfRange): percentile must be in [0.0, 1.0]"));
  }
  return d;
}

}  // namespace

bool DistinctInputs::first_value(uint64_t group, const Value& v) {
  if (std::optional<std::pair<bool, uint64_t>> entity = row::entity_id(v)) {
    return first_entity(group, entity->first, entity->second);
  }
  // The cast to unsigned is one to one, so -1 and 1 keep separate keys.
  if (std::optional<int64_t> i = expr::integer_group_key(v)) {
    return integers_.first(group, static_cast<uint64_t>(*i));
  }
  // The group's bytes have a fixed width and come first, so no two different pairs of group and
  // key text build the same string.
  std::string key(sizeof group, '\0');
  std::memcpy(key.data(), &group, sizeof group);
  expr::append_value_group_key(v, key);
  return texts_.insert(std::move(key)).second;
}

// All four maps draw from the one counter next_, so values of different sorts never share a code.
// It advances only when a key is new: 5, "a", 5.0 get 0, 1, 0, and size() is 2.
uint32_t DistinctCodes::code(const Value& v) {
  if (std::optional<std::pair<bool, uint64_t>> entity = row::entity_id(v)) {
    expr::IdMap<uint32_t>& ids = entity->first ? nodes_ : relationships_;
    if (ids.try_emplace(entity->second, next_)) return next_++;
    return *ids.find(entity->second);
  }
  if (std::optional<int64_t> i = expr::integer_group_key(v)) {
    if (integers_.try_emplace(static_cast<uint64_t>(*i), next_)) return next_++;
    return *integers_.find(static_cast<uint64_t>(*i));
  }
  auto [it, fresh] = texts_.try_emplace(expr::value_group_key(v), next_);
  if (fresh) ++next_;
  return it->second;
}

std::vector<uint32_t> distinct_codes(const std::vector<Value>& values, uint32_t& count) {
  DistinctCodes codes;
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(codes.code(v));
  count = codes.size();
  return out;
}

namespace {

// Both forms of update_aggregate: a value held elsewhere is copied only
// where the state keeps it.
template <class V>
void update(AggregateState& state, Kind kind, V&& value) {
  switch (kind) {
    case Kind::Count:
      if (value.is_null()) return;
      state.count += 1;
      return;
    case Kind::Sum:
    case Kind::Avg:
      if (value.is_null()) return;
      if (!value.is_number()) return;
      if (kind == Kind::Sum) {
        add_to_sum(state, value);
      } else {
        // The average adds doubles from the first input and keeps its own count, so it never
        // touches int_sum or the overflow switch.
        state.float_sum += value.number_as_double();
        state.count += 1;
      }
      return;
    case Kind::Min:
      if (value.is_null()) return;
      // Only a strictly smaller value replaces the held one, so among values that compare equal
      // the first met stays; Max works the same way.
      if (!state.extreme || expr::order_values(value, *state.extreme) == expr::Order::Less) {
        state.extreme = std::forward<V>(value);
      }
      return;
    case Kind::Max:
      if (value.is_null()) return;
      if (!state.extreme || expr::order_values(value, *state.extreme) == expr::Order::Greater) {
        state.extreme = std::forward<V>(value);
      }
      return;
    case Kind::Collect:
      if (value.is_null()) return;
      state.collected.push_back(std::forward<V>(value));
      return;
    case Kind::StDev:
    case Kind::StDevP:
      // This test drops nulls as well, since a null is not a number.
      if (!value.is_number()) return;
      state.numbers.push_back(value.number_as_double());
      return;
    case Kind::PercentileDisc:
    case Kind::PercentileCont:
      if (value.is_number()) state.numbers.push_back(value.number_as_double());
      return;
  }
}

}  // namespace

void update_aggregate(AggregateState& state, Kind kind, Value&& value) {
  // The named parameter is an lvalue, so without std::move the value would be copied into the
  // state.
  update(state, kind, std::move(value));
}

void update_aggregate(AggregateState& state, Kind kind, const Value& value) {
  update(state, kind, value);
}

// Takes the number at the 1-based rank ceil(p * n), with no interpolation. For 10, 20, 30, 40 and
// p = 0.5 the rank is 2 and the answer 20; p = 0.6 gives ceil(2.4) = 3, so 30. Rank 0, from p = 0,
// counts as the first number.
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

// With no inputs, count and sum give integer 0, avg, min and max null, collect an empty list, and
// both deviations 0.0.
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
    case Kind::Min:
    case Kind::Max: return state.extreme ? *state.extreme : Value::null();
    case Kind::Collect: return Value::list(state.collected);
    case Kind::StDev: {
      const size_t n = state.numbers.size();
      // One number would make the divisor n - 1 zero, and with none the unsigned n - 1 would wrap
      // around.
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
      // The argument is evaluated before the numbers are looked at, so a bad percentile fails even
      // for a group without numbers.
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
  // Only collect gains from the move; the other kinds go to the const overload, which copies the
  // numbers it has to sort.
  if (func.kind == Kind::Collect) return Value::list(std::move(state.collected));
  return finalize_aggregate(std::as_const(state), func, ctx);
}

}  // namespace quilfen::read
