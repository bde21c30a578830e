#include "exec/expr/compare.h"

#include <cmath>
#include <string_view>

#include "exec/expr/temporal_values.h"
#include "exec/expr/value_model.h"

namespace quilfen::expr {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

template <class T>
Order three_way(const T& a, const T& b) {
  if (a < b) return Order::Less;
  if (b < a) return Order::Greater;
  return Order::Equal;
}

Order reverse(Order o) {
  switch (o) {
    case Order::Less: return Order::Greater;
    case Order::Greater: return Order::Less;
    default: return o;
  }
}

// Exact comparison of a non-negative integer with a finite double.
Order compare_uint_double(uint64_t u, double d) {
  if (d < 0.0) return Order::Greater;
  if (d >= kTwo64) return Order::Less;
  double whole = std::trunc(d);
  uint64_t t = static_cast<uint64_t>(whole);
  if (u != t) return u < t ? Order::Less : Order::Greater;
  return d > whole ? Order::Less : Order::Equal;
}

// Exact comparison of a negative integer with a finite double.
Order compare_int_double(int64_t i, double d) {
  if (d >= 0.0) return Order::Less;
  if (d < -kTwo63) return Order::Greater;
  double whole = std::trunc(d);
  int64_t t = static_cast<int64_t>(whole);
  if (i != t) return i < t ? Order::Less : Order::Greater;
  return d < whole ? Order::Greater : Order::Equal;
}

Order compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // unsigned bytes, then length
  return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Equal);
}

const std::string* string_entry(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

enum class Tri { False, True, Null };

Tri equal3(const Value& a, const Value& b);

Tri maps_equal(const Value& a, const Value& b) {
  const ValueMap& ma = a.as_map();
  const ValueMap& mb = b.as_map();
  const Value* type_a = ma.find("__type__");
  const Value* type_b = mb.find("__type__");
  if (type_a || type_b) {
    const std::string* ta = type_a && type_a->is_string() ? &type_a->as_string() : nullptr;
    const std::string* tb = type_b && type_b->is_string() ? &type_b->as_string() : nullptr;
    bool same_type = (!ta && !tb) || (ta && tb && *ta == *tb);
    const std::string* ka = string_entry(a, "__sort_key__");
    const std::string* kb = string_entry(b, "__sort_key__");
    if (same_type && ka && kb) {
      // Temporal values of one type: dates by their decoded keys, durations
      // by their signed components.
      if (auto o = compare_temporal(a, b)) return *o == Order::Equal ? Tri::True : Tri::False;
      return *ka == *kb ? Tri::True : Tri::False;
    }
    return a == b ? Tri::True : Tri::False;
  }
  // Both maps keep unique keys in order, so with equal sizes the key sets
  // are equal exactly when the keys match position by position.
  if (ma.size() != mb.size()) return Tri::False;
  const auto& ea = ma.entries();
  const auto& eb = mb.entries();
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].first != eb[i].first) return Tri::False;
  }
  bool saw_null = false;
  for (size_t i = 0; i < ea.size(); ++i) {
    Tri t = equal3(ea[i].second, eb[i].second);
    if (t == Tri::False) return Tri::False;
    if (t == Tri::Null) saw_null = true;
  }
  return saw_null ? Tri::Null : Tri::True;
}

Tri equal3(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Tri::Null;
  if (is_nan_marker(a) || is_nan_marker(b)) return Tri::False;
  if (a.is_list() && b.is_list()) {
    const ValueList& la = a.as_list();
    const ValueList& lb = b.as_list();
    if (la.size() != lb.size()) return Tri::False;
    bool saw_null = false;
    for (size_t i = 0; i < la.size(); ++i) {
      Tri t = equal3(la[i], lb[i]);
      if (t == Tri::False) return Tri::False;
      if (t == Tri::Null) saw_null = true;
    }
    return saw_null ? Tri::Null : Tri::True;
  }
  if (a.is_map() && b.is_map()) return maps_equal(a, b);
  if (a.is_number() && b.is_number()) {
    return compare_numbers(a, b) == Order::Equal ? Tri::True : Tri::False;
  }
  return a == b ? Tri::True : Tri::False;
}

Value tri_value(Tri t) {
  return t == Tri::Null ? Value::null() : Value::boolean(t == Tri::True);
}

// The temporal identity of a map: its "__type__" and "__sort_key__" strings,
// or nulls when it has no such pair.
struct SortKeyed {
  const std::string* type = nullptr;
  const std::string* key = nullptr;
  explicit SortKeyed(const Value& map)
      : type(string_entry(map, "__type__")), key(string_entry(map, "__sort_key__")) {
    if (!type || !key) type = key = nullptr;
  }
  bool valid() const { return type != nullptr; }
};

// Rank in the ORDER BY order: map 0, list 1, string 2, boolean 3,
// number 4 (with the NaN and infinity markers), null 5.
int order_rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Map:
      return is_nan_marker(v) || infinity_marker_sign(v) != 0 ? 4 : 0;
    case Value::Kind::List: return 1;
    case Value::Kind::String: return 2;
    case Value::Kind::Bool: return 3;
    case Value::Kind::Null: return 5;
    default: return 4;
  }
}

// Numbers of rank 4 that are not the NaN marker: -inf, finite, +inf.
Order order_numbers(const Value& a, const Value& b) {
  int ia = a.is_map() ? infinity_marker_sign(a) : 0;
  int ib = b.is_map() ? infinity_marker_sign(b) : 0;
  if (ia != 0 || ib != 0) return three_way(ia, ib);
  return compare_numbers(a, b);
}

template <bool kRefined>
Order total_order(const Value& a, const Value& b) {
  bool nan_a = a.is_map() && is_nan_marker(a);
  bool nan_b = b.is_map() && is_nan_marker(b);
  int ra = order_rank(a);
  int rb = order_rank(b);
  if (ra != rb) return ra < rb ? Order::Less : Order::Greater;
  if (nan_a || nan_b) {
    if (nan_a && nan_b) return Order::Equal;
    return nan_a ? Order::Greater : Order::Less;
  }
  switch (ra) {
    case 5: return Order::Equal;
    case 3: return three_way(a.as_bool(), b.as_bool());
    case 4: return order_numbers(a, b);
    case 2: return compare_bytes(a.as_string(), b.as_string());
    case 1: {
      const ValueList& la = a.as_list();
      const ValueList& lb = b.as_list();
      size_t n = std::min(la.size(), lb.size());
      for (size_t i = 0; i < n; ++i) {
        Order o = total_order<kRefined>(la[i], lb[i]);
        if (o != Order::Equal) return o;
      }
      return three_way(la.size(), lb.size());
    }
    default: {
      SortKeyed ka(a);
      SortKeyed kb(b);
      if constexpr (kRefined) {
        if (ka.valid() != kb.valid()) return ka.valid() ? Order::Greater : Order::Less;
        if (!ka.valid()) return Order::Equal;
        Order o = compare_bytes(*ka.type, *kb.type);
        if (o != Order::Equal) return o;
        return *compare_temporal(a, b);
      } else {
        if (ka.valid() && kb.valid() && *ka.type == *kb.type) return *compare_temporal(a, b);
        return Order::Equal;
      }
    }
  }
}

}  // namespace

Order compare_numbers(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind();
  K kb = b.kind();
  if (ka == K::Double && kb == K::Double) return three_way(a.as_double(), b.as_double());
  if (ka == K::Double) return reverse(compare_numbers(b, a));
  // a is an integer from here on.
  if (kb == K::Double) {
    return ka == K::UInt ? compare_uint_double(a.as_uint(), b.as_double())
                         : compare_int_double(a.as_negative_int(), b.as_double());
  }
  if (ka == K::UInt && kb == K::UInt) return three_way(a.as_uint(), b.as_uint());
  if (ka == K::Int && kb == K::Int) return three_way(a.as_negative_int(), b.as_negative_int());
  return ka == K::Int ? Order::Less : Order::Greater;
}

Order compare_values(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::Null: return Order::Incomparable;
    case Value::Kind::Bool:
      return b.is_bool() ? three_way(a.as_bool(), b.as_bool()) : Order::Incomparable;
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Double:
      return b.is_number() ? compare_numbers(a, b) : Order::Incomparable;
    case Value::Kind::String:
      return b.is_string() ? compare_bytes(a.as_string(), b.as_string()) : Order::Incomparable;
    case Value::Kind::List: {
      if (!b.is_list()) return Order::Incomparable;
      const ValueList& la = a.as_list();
      const ValueList& lb = b.as_list();
      for (size_t i = 0;; ++i) {
        if (i >= la.size()) return i < lb.size() ? Order::Less : Order::Equal;
        if (i >= lb.size()) return Order::Greater;
        Tri e = equal3(la[i], lb[i]);
        if (e == Tri::True) continue;
        if (e == Tri::Null) return Order::Incomparable;
        return compare_values(la[i], lb[i]);
      }
    }
    case Value::Kind::Map: {
      if (!b.is_map()) return Order::Incomparable;
      SortKeyed ka(a);
      SortKeyed kb(b);
      if (ka.valid() && kb.valid() && *ka.type == *kb.type) return *compare_temporal(a, b);
      return Order::Incomparable;
    }
  }
  return Order::Incomparable;
}

Value values_equal(const Value& a, const Value& b) { return tri_value(equal3(a, b)); }

Value eval_comparison(const Value& a, const Value& b, ComparisonOp op) {
  if (a.is_null() || b.is_null()) return Value::null();
  switch (op) {
    case ComparisonOp::Eq: return tri_value(equal3(a, b));
    case ComparisonOp::Ne: {
      Tri t = equal3(a, b);
      if (t == Tri::Null) return Value::null();
      return Value::boolean(t == Tri::False);
    }
    default: break;
  }
  bool nan_a = is_nan_marker(a);
  if (nan_a || is_nan_marker(b)) {
    const Value& other = nan_a ? b : a;
    if (other.is_number() || is_nan_marker(other)) return Value::boolean(false);
    return Value::null();
  }
  Order c = compare_values(a, b);
  if (c == Order::Incomparable) return Value::null();
  switch (op) {
    case ComparisonOp::Lt: return Value::boolean(c == Order::Less);
    case ComparisonOp::Gt: return Value::boolean(c == Order::Greater);
    case ComparisonOp::Le: return Value::boolean(c != Order::Greater);
    case ComparisonOp::Ge: return Value::boolean(c != Order::Less);
    default: return Value::null();
  }
}

Order order_values(const Value& a, const Value& b) { return total_order<false>(a, b); }

Order sort_order(const Value& a, const Value& b) { return total_order<true>(a, b); }

}  // namespace quilfen::expr
