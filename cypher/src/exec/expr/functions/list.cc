// List functions, the scalar max() and min(), IN, the list and map literals,
// the parenthesis marker and the null tests.
#include <limits>

#include "exec/expr/compare.h"
#include "exec/expr/functions/internal.h"
#include "exec/expr/member_sets.h"
#include "json/writer.h"

namespace quilfen::expr {

namespace fn {

namespace {

EvalResult list_end(Call& c, bool first) {
  QF_ASSIGN_OR_RETURN(Value l, c.arg(0));
  if (l.is_null()) return Value::null();
  if (!l.is_list()) return fail(std::string(c.name) + "() requires a list argument");
  const ValueList& items = l.as_list();
  if (items.empty()) return Value::null();
  return first ? items.front() : items.back();
}

// max() and min(): the first non-null value wins ties and incomparable pairs.
EvalResult extreme(Call& c, Order wanted) {
  Value best;
  for (size_t i = 0; i < c.count(); ++i) {
    QF_ASSIGN_OR_RETURN(Value v, c.arg(i));
    if (v.is_null()) continue;
    if (best.is_null() || compare_values(v, best) == wanted) best = std::move(v);
  }
  return best;
}

}  // namespace

// The evaluator reads head(), last(), nodes() and relationships() of a
// walk's list or a named path in place, without building the list
// (`walk_list` and `walk_at` in exec/expr/eval.cc, which know these names
// case-insensitively as every function name is): what these functions
// answer, that reading answers too.
EvalResult head(Call& c) { return list_end(c, true); }
EvalResult last(Call& c) { return list_end(c, false); }

EvalResult tail(Call& c) {
  QF_ASSIGN_OR_RETURN(Value l, c.arg(0));
  if (l.is_null()) return Value::null();
  if (!l.is_list()) return fail("tail() requires a list argument");
  const ValueList& items = l.as_list();
  if (items.size() <= 1) return Value::list({});
  return Value::list(ValueList(items.begin() + 1, items.end()));
}

EvalResult range(Call& c) {
  QF_ASSIGN_OR_RETURN(Value start_value, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value end_value, c.arg(1));
  if (start_value.is_null() || end_value.is_null()) return Value::null();
  std::optional<int64_t> start = start_value.as_i64();
  if (!start) return fail("range() start must be an integer");
  std::optional<int64_t> end = end_value.as_i64();
  if (!end) return fail("range() end must be an integer");
  int64_t step = 1;
  if (c.count() == 3) {
    QF_ASSIGN_OR_RETURN(Value step_value, c.arg(2));
    if (step_value.is_null()) return Value::null();
    std::optional<int64_t> s = step_value.as_i64();
    if (!s) return fail("range() step must be an integer");
    if (*s == 0) return fail("range() step must not be zero");
    step = *s;
  }
  // The number of values, computed in unsigned arithmetic: the span between
  // two signed 64-bit values always fits. Every value produced lies between
  // start and end, so stepping never overflows.
  uint64_t count = 0;
  bool ascending = step > 0;
  if (ascending ? *start <= *end : *start >= *end) {
    uint64_t span = ascending ? static_cast<uint64_t>(*end) - static_cast<uint64_t>(*start)
                              : static_cast<uint64_t>(*start) - static_cast<uint64_t>(*end);
    // |step| without negating INT64_MIN.
    uint64_t magnitude =
        ascending ? static_cast<uint64_t>(step) : static_cast<uint64_t>(-(step + 1)) + 1;
    uint64_t steps = span / magnitude;
    if (steps >= kRangeLimit)
      return fail("range() result would have more than " + std::to_string(kRangeLimit) +
                  " elements");
    count = steps + 1;
  }
  ValueList out;
  out.reserve(count);
  int64_t v = *start;
  for (uint64_t i = 0; i < count; ++i) {
    if (base::interrupted_at(c.interrupt(), i)) return base::interrupted_error();
    out.push_back(Value::integer(v));
    if (i + 1 < count) v += step;
  }
  return Value::list(std::move(out));
}

EvalResult max(Call& c) { return extreme(c, Order::Greater); }
EvalResult min(Call& c) { return extreme(c, Order::Less); }

namespace {

// The node or relationship a bound variable operand holds, by id.
std::optional<std::pair<bool, uint64_t>> bound_entity(Call& c, size_t i) {
  const RowSlot* slot = c.args.bound_variable(i);
  if (slot == nullptr) return std::nullopt;
  if (const uint64_t* n = slot->node_id()) return std::pair{true, *n};
  if (const uint64_t* r = slot->relationship_id()) return std::pair{false, *r};
  return std::nullopt;
}

}  // namespace

EvalResult in(Call& c) {
  // A bound node or relationship of a statement that only reads is looked
  // up in a long list's set by its id, without making its map (reading the
  // bound variable cannot fail, so the operands' order does not show).
  const std::optional<std::pair<bool, uint64_t>> entity =
      c.args.reads_only() ? bound_entity(c, 0) : std::nullopt;
  Value x;
  if (!entity) {
    QF_ASSIGN_OR_RETURN(x, c.arg(0));
  }
  QF_ASSIGN_OR_RETURN(Value l, c.arg(1));
  if (l.is_null()) return Value::null();
  if (!l.is_list())
    return type_error("IN requires a list as its right operand, got " + json::to_string(l));
  if (l.as_list().size() >= MemberSets::kMinItems) {
    if (MemberSets* sets = c.args.member_sets()) {
      if (const MemberSet* set = sets->find(l)) {
        return entity ? set->contains_entity(entity->first, entity->second) : set->contains(x);
      }
    }
  }
  if (entity) {
    QF_ASSIGN_OR_RETURN(x, c.arg(0));
  }
  bool saw_null = false;
  for (const Value& item : l.as_list()) {
    Value eq = values_equal(x, item);
    if (eq.is_bool() && eq.as_bool()) return Value::boolean(true);
    saw_null = saw_null || eq.is_null();
  }
  return saw_null ? Value::null() : Value::boolean(false);
}

EvalResult list_literal(Call& c) {
  ValueList out;
  out.reserve(c.count());
  for (size_t i = 0; i < c.count(); ++i) {
    QF_ASSIGN_OR_RETURN(Value v, c.arg(i));
    out.push_back(std::move(v));
  }
  return Value::list(std::move(out));
}

EvalResult map_literal(Call& c) {
  std::vector<ValueMap::Entry> entries;
  entries.reserve(c.count() / 2);
  for (size_t i = 0; i + 1 < c.count(); i += 2) {
    QF_ASSIGN_OR_RETURN(Value key, c.arg(i));
    QF_ASSIGN_OR_RETURN(Value value, c.arg(i + 1));
    if (key.is_string()) entries.emplace_back(key.as_string(), std::move(value));
  }
  // from_entries keeps the last of repeated keys.
  return Value::map(ValueMap::from_entries(std::move(entries)));
}

EvalResult grouped(Call& c) { return c.arg(0); }

EvalResult coalesce(Call& c) {
  for (size_t i = 0; i < c.count(); ++i) {
    QF_ASSIGN_OR_RETURN(Value v, c.arg(i));
    if (!v.is_null()) return v;
  }
  return Value::null();
}

EvalResult is_null(Call& c) {
  QF_ASSIGN_OR_RETURN(Value v, c.arg(0));
  return Value::boolean(v.is_null());
}

EvalResult is_not_null(Call& c) {
  QF_ASSIGN_OR_RETURN(Value v, c.arg(0));
  return Value::boolean(!v.is_null());
}

}  // namespace fn

std::optional<Value> dedup_values(const Value& v) {
  if (!v.is_list()) return std::nullopt;
  ValueList out;
  for (const Value& item : v.as_list()) {
    bool seen = false;
    for (const Value& kept : out) {
      if (kept == item) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(item);
  }
  return Value::list(std::move(out));
}

}  // namespace quilfen::expr
