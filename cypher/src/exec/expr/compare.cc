#include "exec/expr/compare.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "exec/expr/value_model.h"
#include "temporal/values.h"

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

// Equality of two maps whose own rule does not look inside their values:
// typed maps (temporal values by sort key, else structural identity).
// Returns nothing for two untyped maps, whose values are compared pairwise.
std::optional<Tri> typed_maps_equal(const Value& a, const Value& b) {
  const ValueMap& ma = a.as_map();
  const ValueMap& mb = b.as_map();
  const Value* type_a = ma.find("__type__");
  const Value* type_b = mb.find("__type__");
  if (!type_a && !type_b) return std::nullopt;
  const std::string* ta = type_a && type_a->is_string() ? &type_a->as_string() : nullptr;
  const std::string* tb = type_b && type_b->is_string() ? &type_b->as_string() : nullptr;
  bool same_type = (!ta && !tb) || (ta && tb && *ta == *tb);
  const std::string* ka = string_entry(a, "__sort_key__");
  const std::string* kb = string_entry(b, "__sort_key__");
  if (same_type && ka && kb) {
    // Temporal values of one type: dates by their decoded keys, durations
    // by their signed components.
    if (auto o = temporal::compare_temporal(a, b))
      return *o == Order::Equal ? Tri::True : Tri::False;
    return *ka == *kb ? Tri::True : Tri::False;
  }
  return a == b ? Tri::True : Tri::False;
}

// Three-valued equality. Lists and untyped maps are compared pairwise; a
// false pair anywhere makes the whole false, else a null pair makes it null
// (every level combines its pairs that way), so the pairs are visited from
// a work list in any order, never by recursion.
Tri equal3(const Value& a0, const Value& b0) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* a = &a0;
  const Value* b = &b0;
  bool saw_null = false;
  for (;;) {
    if (a->is_null() || b->is_null()) {
      saw_null = true;
    } else if (is_nan_marker(*a) || is_nan_marker(*b)) {
      return Tri::False;
    } else if (a->is_list() && b->is_list()) {
      const ValueList& la = a->as_list();
      const ValueList& lb = b->as_list();
      if (la.size() != lb.size()) return Tri::False;
      for (size_t i = la.size(); i-- > 0;) work.emplace_back(&la[i], &lb[i]);
    } else if (a->is_map() && b->is_map()) {
      if (auto typed = typed_maps_equal(*a, *b)) {
        if (*typed == Tri::False) return Tri::False;
      } else {
        // Unique ordered keys: equal key sets match position by position.
        const auto& ea = a->as_map().entries();
        const auto& eb = b->as_map().entries();
        if (ea.size() != eb.size()) return Tri::False;
        for (size_t i = 0; i < ea.size(); ++i) {
          if (ea[i].first != eb[i].first) return Tri::False;
        }
        for (size_t i = ea.size(); i-- > 0;) work.emplace_back(&ea[i].second, &eb[i].second);
      }
    } else if (a->is_number() && b->is_number()) {
      if (compare_numbers(*a, *b) != Order::Equal) return Tri::False;
    } else if (!(*a == *b)) {
      return Tri::False;
    }
    if (work.empty()) return saw_null ? Tri::Null : Tri::True;
    std::tie(a, b) = work.back();
    work.pop_back();
  }
}

Value tri_value(Tri t) { return t == Tri::Null ? Value::null() : Value::boolean(t == Tri::True); }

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
    case Value::Kind::Map: return is_nan_marker(v) || infinity_marker_sign(v) != 0 ? 4 : 0;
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

// The order of two values that are not both lists (maps by sort keys,
// which never looks inside them).
template <bool kRefined>
Order order_pair(const Value& a, const Value& b, int ra) {
  switch (ra) {
    case 5: return Order::Equal;
    case 3: return three_way(a.as_bool(), b.as_bool());
    case 4: return order_numbers(a, b);
    case 2: return compare_bytes(a.as_string(), b.as_string());
    default: {
      SortKeyed ka(a);
      SortKeyed kb(b);
      if constexpr (kRefined) {
        if (ka.valid() != kb.valid()) return ka.valid() ? Order::Greater : Order::Less;
        if (!ka.valid()) return Order::Equal;
        Order o = compare_bytes(*ka.type, *kb.type);
        if (o != Order::Equal) return o;
        return *temporal::compare_temporal(a, b);
      } else {
        if (ka.valid() && kb.valid() && *ka.type == *kb.type)
          return *temporal::compare_temporal(a, b);
        return Order::Equal;
      }
    }
  }
}

// Lists compare element by element, a prefix first. The first unequal
// element pair decides everything, so nested lists are entered from a work
// list of open list pairs rather than by recursion.
template <bool kRefined>
Order total_order(const Value& a0, const Value& b0) {
  struct Open {
    const ValueList* a;
    const ValueList* b;
    size_t next;
  };
  std::vector<Open> open;
  const Value* a = &a0;
  const Value* b = &b0;
  for (;;) {
    if (a) {
      bool nan_a = a->is_map() && is_nan_marker(*a);
      bool nan_b = b->is_map() && is_nan_marker(*b);
      int ra = order_rank(*a);
      int rb = order_rank(*b);
      if (ra != rb) return ra < rb ? Order::Less : Order::Greater;
      if (nan_a || nan_b) {
        if (!(nan_a && nan_b)) return nan_a ? Order::Greater : Order::Less;
      } else if (ra == 1) {
        open.push_back({&a->as_list(), &b->as_list(), 0});
      } else {
        Order o = order_pair<kRefined>(*a, *b, ra);
        if (o != Order::Equal) return o;
      }
      a = b = nullptr;
    }
    if (open.empty()) return Order::Equal;
    Open& top = open.back();
    if (top.next == top.a->size() || top.next == top.b->size()) {
      Order o = three_way(top.a->size(), top.b->size());
      if (o != Order::Equal) return o;
      open.pop_back();
      continue;
    }
    a = &(*top.a)[top.next];
    b = &(*top.b)[top.next];
    ++top.next;
    // The last pair of two equally long lists decides them alone: close the
    // pair now, so a chain of one-element lists needs no growing work list.
    if (top.next == top.a->size() && top.next == top.b->size()) open.pop_back();
  }
}

// compare_values of two lists. Position by position, the first element
// pair that is not equal decides: a null equality makes the lists
// incomparable, a false one hands over to the comparison of that pair. A
// pair of lists there is compared the same way, so each open list pair
// computes its equality and its comparison together in one pass (the
// comparison of an unequal pair is then already known, and nothing is
// walked twice) from a work list, without recursion.
Order compare_lists(const ValueList& a0, const ValueList& b0) {
  struct Open {
    const ValueList* a;
    const ValueList* b;
    size_t next = 0;
    bool same_length;
    bool saw_null = false;  // equality so far: null
    bool unequal = false;   // equality: false
    bool decided = false;   // the comparison is known
    Order order = Order::Equal;
  };
  auto finish = [](const Open& f, Tri& eq, Order& cmp) {
    eq = !f.same_length || f.unequal ? Tri::False : (f.saw_null ? Tri::Null : Tri::True);
    cmp = f.decided ? f.order : three_way(f.a->size(), f.b->size());
  };
  auto take = [](Open& f, Tri eq, Order cmp) {
    if (!f.decided && eq != Tri::True) {
      f.decided = true;
      f.order = eq == Tri::Null ? Order::Incomparable : cmp;
    }
    if (eq == Tri::False) f.unequal = true;
    if (eq == Tri::Null) f.saw_null = true;
  };
  std::vector<Open> open;
  open.push_back({&a0, &b0, 0, a0.size() == b0.size()});
  for (;;) {
    Open& f = open.back();
    size_t common = std::min(f.a->size(), f.b->size());
    // Done when both answers are known, or no pairs remain.
    if (f.next == common || (f.decided && (!f.same_length || f.unequal))) {
      Tri eq;
      Order cmp;
      finish(f, eq, cmp);
      open.pop_back();
      if (open.empty()) return cmp;
      take(open.back(), eq, cmp);
      continue;
    }
    const Value& x = (*f.a)[f.next];
    const Value& y = (*f.b)[f.next];
    ++f.next;
    if (x.is_list() && y.is_list()) {
      // The last pair of two equally long lists with nothing decided yet
      // decides both answers alone: it takes the open pair's place.
      if (f.next == common && f.same_length && !f.decided && !f.saw_null) open.pop_back();
      open.push_back({&x.as_list(), &y.as_list(), 0, x.as_list().size() == y.as_list().size()});
      continue;
    }
    Tri eq = equal3(x, y);
    take(f, eq, eq == Tri::False && !f.decided ? compare_values(x, y) : Order::Equal);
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
    case Value::Kind::Double: return b.is_number() ? compare_numbers(a, b) : Order::Incomparable;
    case Value::Kind::String:
      return b.is_string() ? compare_bytes(a.as_string(), b.as_string()) : Order::Incomparable;
    case Value::Kind::List:
      return b.is_list() ? compare_lists(a.as_list(), b.as_list()) : Order::Incomparable;
    case Value::Kind::Map: {
      if (!b.is_map()) return Order::Incomparable;
      SortKeyed ka(a);
      SortKeyed kb(b);
      if (ka.valid() && kb.valid() && *ka.type == *kb.type)
        return *temporal::compare_temporal(a, b);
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
