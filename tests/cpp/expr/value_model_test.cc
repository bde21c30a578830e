/*
 * Fixes the maps and texts by which query values are told apart: markers for doubles JSON cannot
 * hold, reserved maps for nodes, relationships and paths, and grouping keys for values, row slots
 * and whole rows. Markers and entities are ordinary maps with a __type__ entry, so the recognisers
 * are fed both the builders' own maps and near misses parsed from JSON. The grouping keys build on
 * each other: a slot holding a value gives that value's key, and a row key strings value keys
 * together.
 */
#include "exec/expr/value_model.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "expr/value_test_util.h"

namespace quilfen::expr {
namespace {

using testing::J;
using testing::V;

TEST(ValueModelTest, FloatToValueMarksNonFiniteDoubles) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(J(float_to_value(inf)), R"({"__type__":"__Infinity__"})");
  EXPECT_EQ(J(float_to_value(-inf)), R"({"__type__":"__-Infinity__"})");
  EXPECT_EQ(J(float_to_value(std::nan(""))), R"({"__type__":"__NaN__"})");
  EXPECT_EQ(J(nan_value()), R"({"__type__":"__NaN__"})");
  Value neg_zero = float_to_value(-0.0);
  ASSERT_TRUE(neg_zero.is_double());
  // -0.0 == 0.0 is true, so the sign has to be checked by its bit.
  EXPECT_TRUE(std::signbit(neg_zero.as_double()));
  EXPECT_EQ(J(float_to_value(1.0)), "1.0");
  EXPECT_EQ(infinity_marker_sign(float_to_value(inf)), 1);
  EXPECT_EQ(infinity_marker_sign(float_to_value(-inf)), -1);
  EXPECT_EQ(infinity_marker_sign(nan_value()), 0);
}

// The reserved maps come out with exactly their entries, and are told
// apart by their "__type__" text alone.
TEST(ValueModelTest, ReservedEntityAndPathMaps) {
  EXPECT_EQ(J(node_map(3, V(R"({"a":1})"))),
            R"({"__type__":"__Node__","id":3,"properties":{"a":1}})");
  // The arguments are id, start and end; the text lists the entries in key order, which is why
  // endNode comes before id.
  EXPECT_EQ(J(edge_map(9, 1, 2, V("{}"))),
            R"({"__type__":"__Edge__","endNode":2,"id":9,"properties":{},"startNode":1})");
  EXPECT_EQ(J(path_map({node_map(1, V("{}"))}, {})),
            R"({"__type__":"__Path__","nodes":[{"__type__":"__Node__","id":1,"properties":{}}],)"
            R"("relationships":[]})");
  // The tag must be a string, match with its underscores and sit under __type__ of a map; the
  // other entries play no part, so a bare tag without id or properties still counts.
  const std::pair<const char*, Reserved> cases[] = {
      {R"({"__type__":"__Node__"})", Reserved::Node},
      {R"({"__type__":"__Edge__","id":1})", Reserved::Edge},
      {R"({"__type__":"__Path__"})", Reserved::Path},
      {R"({"__type__":"Node"})", Reserved::None},
      {R"({"__type__":["__Node__"]})", Reserved::None},
      {R"({"type":"__Node__"})", Reserved::None},
      {R"("__Node__")", Reserved::None},
      {"null", Reserved::None},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(reserved_kind(V(text)), kind) << text;
  EXPECT_TRUE(is_node_map(node_map(0, V("{}"))));
  EXPECT_TRUE(is_edge_map(edge_map(0, 0, 0, V("{}"))));
  EXPECT_TRUE(is_path_map(path_map({}, {})));
  EXPECT_EQ(type_error("x").error(), "TypeError: x");
  EXPECT_EQ(arithmetic_error("y").error(), "ArithmeticError: y");
}

TEST(ValueModelTest, NanMarkerAndEntityIds) {
  EXPECT_TRUE(is_nan_marker(V(R"({"__type__":"__NaN__","x":1})")));
  EXPECT_FALSE(is_nan_marker(V(R"({"__type__":"NaN"})")));
  EXPECT_FALSE(is_nan_marker(V(R"("__NaN__")")));

  // The pair's first member is true for a node and false for a relationship, and the second is the
  // id. The id has to be a non-negative integer: 5.0 and -5 yield nothing, and neither does a path
  // or an untagged map.
  auto node = entity_id(V(R"({"__type__":"__Node__","id":5,"properties":{}})"));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->first);
  EXPECT_EQ(node->second, 5u);
  auto edge = entity_id(V(R"({"__type__":"__Edge__","id":7,"startNode":1,"endNode":2})"));
  ASSERT_TRUE(edge);
  EXPECT_FALSE(edge->first);
  EXPECT_EQ(edge->second, 7u);
  EXPECT_FALSE(entity_id(V(R"({"__type__":"__Node__","id":5.0})")));
  EXPECT_FALSE(entity_id(V(R"({"__type__":"__Node__","id":-5})")));
  EXPECT_FALSE(entity_id(V(R"({"__type__":"__Path__","id":5})")));
  EXPECT_FALSE(entity_id(V(R"({"id":5})")));

  Value m = V(R"({"a":1,"A":2})");
  ASSERT_NE(get_object_key(m.as_map(), "A"), nullptr);
  EXPECT_EQ(*get_object_key(m.as_map(), "A"), Value::integer(2));
  EXPECT_EQ(get_object_key(m.as_map(), "b"), nullptr);
}

TEST(ValueModelTest, ValueGroupKeys) {
  struct Case {
    Value value;
    const char* key;
  };
  // N marks a number held as an integer, F another double, J the JSON text of anything else. A
  // whole double within the signed 64-bit range takes the integer form, so 3 and 3.0 group
  // together and -0.0 joins 0; 1e19 lies outside it and stays F. Inside a list the JSON text
  // decides, so [1] and [1.0] are different groups.
  const Case cases[] = {
      {Value::integer(3), "N3"},
      {Value::real(3.0), "N3"},
      {Value::integer(-3), "N-3"},
      {Value::real(-3.0), "N-3"},
      {Value::real(0.0), "N0"},
      {Value::real(-0.0), "N0"},
      {Value::real(2.5), "F2.5"},
      {Value::real(-1e-7), "F-0.0000001"},
      {Value::boolean(true), "Jtrue"},
      {Value::null(), "Jnull"},
      {Value::uint(UINT64_MAX), "N18446744073709551615"},
      {Value::string("a"), "J\"a\""},
      {Value::real(1e19), "F10000000000000000000"},
      {Value::uint(10000000000000000000u), "N10000000000000000000"},
      {Value::real(-9223372036854775808.0), "N-9223372036854775808"},
      // Not saturated to 2^63 - 1, which it does not equal.
      {Value::real(9223372036854775808.0), "F9223372036854776000"},
      {V("[1]"), "J[1]"},
      {V("[1.0]"), "J[1.0]"},
      {V(R"({"b":1,"a":2})"), R"(J{"a":2,"b":1})"},
      {nan_value(), R"(J{"__type__":"__NaN__"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_group_key(c.value), c.key) << J(c.value);
  EXPECT_EQ(value_group_key(V(R"({"b":1,"a":2})")), value_group_key(V(R"({"a":2,"b":1})")));

  // Built entry by entry in either order: one value, one key.
  ValueMap ba, ab;
  // Insertion order must not show, or equal maps would fall into different groups.
  ba.set("b", Value::integer(1));
  ba.set("a", Value::integer(2));
  ab.set("a", Value::integer(2));
  ab.set("b", Value::integer(1));
  EXPECT_EQ(Value::map(ba), Value::map(ab));
  EXPECT_EQ(value_group_key(Value::map(ba)), R"(J{"a":2,"b":1})");
}

TEST(ValueModelTest, SlotGroupKeys) {
  // A null slot pointer and an empty slot share one key, so unbound names group together.
  EXPECT_EQ(group_key(nullptr), "@_");
  EXPECT_EQ(group_key(RowSlot()), "@_");
  EXPECT_EQ(group_key(RowSlot::node(5)), "@n5");
  EXPECT_EQ(group_key(RowSlot::relationship(7)), "@e7");
  // A list of relationships joins its ids with underscores after @el, which keeps a one-element
  // list apart from the single relationship @e7.
  EXPECT_EQ(group_key(RowSlot::relationships({3, 7})), "@el_3_7");
  EXPECT_EQ(group_key(RowSlot::relationships({})), "@el");
  EXPECT_EQ(group_key(RowSlot(Value::real(1.0))), "N1");
  // A node's map bound to a name binds the node itself: one group.
  EXPECT_EQ(group_key(RowSlot::node(5)),
            group_key(RowSlot(V(R"({"__type__":"__Node__","id":5,"properties":{}})"))));
  EXPECT_EQ(group_key(RowSlot::relationship(7)),
            group_key(RowSlot(V(R"({"__type__":"__Edge__","endNode":1,"id":7,)"
                                R"("properties":{},"startNode":2})"))));
  // An entity's grouping key is never an integer's.
  std::string node, number;
  // Both functions append to the string passed in, so each key gets a fresh string of its own.
  append_node_group_key(5, node);
  append_value_group_key(Value::integer(5), number);
  EXPECT_NE(node, number);
}

TEST(RowKeyString, Records) {
  EXPECT_EQ(row_key_string({}), "");
  // Each value's key is preceded by the byte 0x01, which keeps neighbouring keys apart. The hex
  // escape ends there because N and J are not hex digits. 1 and 1.0 give the same record, as in
  // the single keys.
  EXPECT_EQ(row_key_string({Value::uint(1), Value::real(1.0)}), "\x01N1\x01N1");
  EXPECT_EQ(row_key_string({Value::string("a"), Value::null()}), "\x01J\"a\"\x01Jnull");
}

}  // namespace
}  // namespace quilfen::expr
