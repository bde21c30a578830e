/*
 * Makes and recognises the marker maps of non-finite doubles, and writes the key texts that group
 * values and row slots. The append functions add to the caller's string without clearing it, so a
 * composite key grows in one buffer. Value keys start with N, F or J and id-based slot keys with
 * '@', which keeps the two families apart.
 */
#include "exec/expr/value_model.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/writer.h"

namespace quilfen::expr {

namespace {

Value marker(const char* type) {
  ValueMap m;
  m.push_back_sorted("__type__", Value::string(type));
  return Value::map(std::move(m));
}

// Built on first use and kept for the life of the program; the two infinity markers work the same
// way.
const Value& nan_marker() {
  static const Value v = marker("__NaN__");
  return v;
}
const Value& infinity_marker() {
  static const Value v = marker("__Infinity__");
  return v;
}
const Value& negative_infinity_marker() {
  static const Value v = marker("__-Infinity__");
  return v;
}

// The result points into `v` and is valid only as long as `v` is. A "__type__" that is not a
// string counts as none.
const std::string* type_of(const Value& v) {
  const Value* t = v.find("__type__");
  return t && t->is_string() ? &t->as_string() : nullptr;
}

}  // namespace

Value float_to_value(double d) {
  if (std::isnan(d)) return nan_marker();
  if (std::isinf(d)) return d > 0 ? infinity_marker() : negative_infinity_marker();
  return Value::real(d);
}

std::optional<int64_t> saturating_double_to_i64(double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exactly representable; everything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strict, because -2^63 is itself an int64_t and needs no capping.
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // in range: truncates toward zero
}

Value nan_value() { return nan_marker(); }
Value positive_infinity_value() { return infinity_marker(); }
Value negative_infinity_value() { return negative_infinity_marker(); }

bool is_nan_marker(const Value& v) {
  const std::string* t = type_of(v);
  return t && *t == "__NaN__";
}

int infinity_marker_sign(const Value& v) {
  const std::string* t = type_of(v);
  if (!t) return 0;
  if (*t == "__Infinity__") return 1;
  if (*t == "__-Infinity__") return -1;
  return 0;
}

const Value* get_object_key(const ValueMap& map, std::string_view key) { return map.find(key); }

std::optional<int64_t> integer_group_key(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      // No signed integer can hold it; append_value_group_key writes such a value from its
      // unsigned digits instead.
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::Int: return v.as_negative_int();
    case Value::Kind::Double: {
      // Integral doubles that a signed 64-bit integer holds exactly share the
      // key of that integer. Larger ones keep their digits under "F" (so no
      // double is ever keyed like an integer it does not equal).
      const double d = v.as_double();
      constexpr double kTwo63 = 9223372036854775808.0;
      if (d == 0.0) return 0;
      // 2.0 gives 2. 2.5 fails the trunc test, and 2^63 fails the range test although it is whole,
      // which also keeps the cast defined. NaN fails every comparison.
      if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) return static_cast<int64_t>(d);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

void append_value_group_key(const Value& v, std::string& out) {
  // 3 and 3.0 both leave here as "N3"; what goes on has no signed integer equal to it.
  if (std::optional<int64_t> i = integer_group_key(v)) {
    out.push_back('N');
    json::write_int(*i, out);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::UInt:  // above the signed range
      out.push_back('N');
      // Shares the prefix "N" with smaller integers without a clash, since these digits are all
      // above the signed maximum.
      json::write_uint(v.as_uint(), out);
      return;
    case Value::Kind::Double:
      out.push_back('F');
      json::write_double_positional(v.as_double(), out);
      return;
    default:
      // Strings are quoted in JSON, so the string "1" does not meet the integer 1. The NaN marker
      // is a map and lands here as well, so its copies fall in one group although NaN is unequal
      // to itself.
      out.push_back('J');
      json::write(v, out);
      return;
  }
}

std::string value_group_key(const Value& v) {
  std::string out;
  append_value_group_key(v, out);
  return out;
}

void append_node_group_key(uint64_t id, std::string& out) { append_entity_key(true, id, out); }

void append_relationship_group_key(uint64_t id, std::string& out) {
  append_entity_key(false, id, out);
}

void append_entity_key(bool node, uint64_t id, std::string& out) {
  // Two prefix bytes and at most 20 digits for a 64-bit id make 22, so to_chars cannot run out of
  // room.
  char buf[23] = {'@', node ? 'n' : 'e'};
  auto end = std::to_chars(buf + 2, buf + sizeof buf, id).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_group_key(const RowSlot* slot, std::string& out) {
  // An unbound name and an empty slot share this key, which differs from that of a null value,
  // written as JSON under "J".
  if (!slot) {
    out.append("@_");
    return;
  }
  struct Visitor {
    std::string& out;
    void operator()(const RowSlot::Empty&) { out.append("@_"); }
    void operator()(const Value& v) { append_value_group_key(v, out); }
    void operator()(const RowSlot::NodeId& n) { append_entity_key(true, n.id, out); }
    void operator()(const RowSlot::RelId& r) { append_entity_key(false, r.id, out); }
    void operator()(const RowSlot::RelIds&) {
      // The 'l' keeps a list apart from a single relationship, whose "@e" is followed by a digit.
      // The separators keep ids apart: 1, 23 gives "@el_1_23" and 12, 3 gives "@el_12_3". The
      // order of the ids counts, and an empty list is just "@el".
      out.append("@el");
      for (uint64_t id : *slot.relationship_ids()) {
        out.push_back('_');
        json::write_uint(id, out);
      }
    }
    // Keyed as the path map it stands for. A path whose links name their
    // entities by id and whose map was not built is keyed by those ids: in
    // one statement they name one path.
    void operator()(const RowSlot::Path& p) {
      if (const Value* v = slot.value()) {
        append_value_group_key(*v, out);
        return;
      }
      out.append("@p");
      // Links are followed from the last one back through their parents, so the ids stand in
      // reverse path order. That serves equality, as every path keyed by ids is written this way.
      for (const row::PathLink* at = p.last.get(); at; at = at->parent.get()) {
        out.push_back('_');
        json::write_uint(at->node_id(), out);
        out.push_back('_');
        json::write_uint(at->relationship_id(), out);
      }
    }
    // The whole slot is needed beside the visited alternative, because relationship_ids() and
    // value() are asked of the slot.
    const RowSlot& slot;
  };
  std::visit(Visitor{out, *slot}, slot->v);
}

std::string group_key(const RowSlot* slot) {
  std::string out;
  append_group_key(slot, out);
  return out;
}

std::string row_key_string(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    // Marks where each value starts, so that neighbours cannot run together: 1, 23 and 12, 3 get
    // different keys. A record without values has the empty key.
    out.push_back('\x01');
    append_value_group_key(v, out);
  }
  return out;
}

std::unexpected<std::string> type_error(std::string_view message) {
  return std::unexpected("TypeError: " + std::string(message));
}

std::unexpected<std::string> relationship_list_property_error(std::string_view key) {
  return type_error("property access '" + std::string(key) + "' on a list of relationships");
}

std::unexpected<std::string> arithmetic_error(std::string_view message) {
  return std::unexpected("ArithmeticError: " + std::string(message));
}

}  // namespace quilfen::expr
