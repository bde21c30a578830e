// Property index encoding, maintenance, constraints, lookups and listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/graph.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/node_indexes.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using graph::Result;
using index::LookupValue;
using testing::hex;
using testing::J;

// The first byte orders the kinds: null, booleans, numbers, strings. A number then has its double
// in big-endian bytes, with the sign bit flipped for positive values and all bits flipped for
// negative ones, so plain byte order is numeric order: 1.0 is 3f f0 and becomes bf f0, -1.0 is bf
// f0 and becomes 40 0f ff. The next eight bytes are the integer with its sign bit flipped, or
// zeros when there is a fraction, as for 1.5. Strings end in a zero byte.
TEST(IndexEncoding, WorkedExamplesAndOrder) {
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {"null", "00"},
      {"true", "02"},
      {"\"\"", "04 00"},
      {"\"ab\"", "04 61 62 00"},
      {"0", "03 80 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00"},
      {"0.0", "03 80 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00"},
      {"1", "03 bf f0 00 00 00 00 00 00 80 00 00 00 00 00 00 01"},
      {"-1", "03 40 0f ff ff ff ff ff ff 7f ff ff ff ff ff ff ff"},
      {"1.5", "03 bf f8 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"-0.0", "03 7f ff ff ff ff ff ff ff 80 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(*index::encode_value(J(c.json))), c.hex) << c.json;
  EXPECT_EQ(*index::encode_value(J("3")), *index::encode_value(J("3.0")));
  // 2^63 - 1 and 2^63 share one encoding, since both round to the same double and the integer part
  // does not separate them. Equal encodings therefore do not prove equal values, which the
  // uniqueness check has to allow for.
  EXPECT_EQ(*index::encode_value(J("9223372036854775807")),
            *index::encode_value(J("9223372036854775808")));
  std::vector<std::string> order;
  for (const char* j :
       {"null", "false", "true", "-1", "-0.0", "0", "1.5", "3", "3.5", "\"\"", "\"a\""})
    order.push_back(*index::encode_value(J(j)));
  // std::string compares bytes as unsigned, like LMDB's default key order, so a sorted list here
  // means sorted index keys.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // 480 characters plus the kind byte and the closing zero make 482. With 16 bytes of ids the
  // index key has 498, below LMDB's default limit of 511. One character more is refused.
  EXPECT_EQ(index::encode_value(Value::string(std::string(480, 'x')))->size(), 482u);
  EXPECT_FALSE(index::encode_value(Value::string(std::string(481, 'x'))));
  EXPECT_FALSE(index::encode_value(J("[]")));
  EXPECT_FALSE(index::encode_value(J("{}")));
  // The key is label id, property key id, encoded value and node id, with big-endian ids. All
  // entries of one label and property are thus adjacent, sorted by value and then by node id.
  EXPECT_EQ(hex(graph::node_prop_index_key(1, 2, *index::encode_value(J("true")), 5)),
            "00 00 00 01 00 00 00 02 02 00 00 00 00 00 00 00 05");
}

class IndexTest : public testing::StoreTest {
 protected:
  // Each helper call is a complete write of its own, so a refused call leaves the results of
  // earlier calls in place.
  Result<uint64_t> node(std::vector<std::string> labels, const char* props) {
    return write([&](lmdb::WriteTxn& t) { return txn::create_node(store(), t, labels, J(props)); });
  }
  // Takes a built value, for properties such as a 600-character string that would be awkward as
  // JSON text.
  Result<uint64_t> node(std::vector<std::string> labels, Value props) {
    return write([&](lmdb::WriteTxn& t) { return txn::create_node(store(), t, labels, props); });
  }
  Result<uint64_t> edge(uint64_t s, uint64_t d, const char* type, const char* props) {
    return write(
        [&](lmdb::WriteTxn& t) { return txn::create_edge(store(), t, s, d, type, J(props)); });
  }
  // Kind 1 refuses duplicate values, kind 2 refuses missing or null ones, and kind 0 only indexes.
  Result<void> declare(bool on_node, const char* name, const char* prop, uint8_t kind) {
    return write([&](lmdb::WriteTxn& t) {
      return on_node ? index::create_node_index(store(), t, name, prop, kind)
                     : index::create_edge_index(store(), t, name, prop, kind);
    });
  }
  Result<void> drop(bool on_node, const char* name, const char* prop, uint8_t kind) {
    return write([&](lmdb::WriteTxn& t) {
      return on_node ? index::drop_node_index(store(), t, name, prop, kind)
                     : index::drop_edge_index(store(), t, name, prop, kind);
    });
  }
  // Opens a fresh read transaction, so it counts committed entries only. It must not be used to
  // look at a write that is still open.
  size_t count(lmdb::Dbi db) {
    auto t = store().begin_read();
    MDB_stat st;
    mdb_stat(t->raw(), db.dbi, &st);
    return st.ms_entries;
  }
  bool has_meta(const std::string& key) {
    auto t = store().begin_read();
    return t->get(store().meta, key)->has_value();
  }
};

TEST_F(IndexTest, AutomaticNodeEntries) {
  ASSERT_TRUE(node({"L"}, "{\"a\":null,\"b\":[1],\"c\":5}"));
  // Only c gets an entry: a is null, which is not indexed for an undeclared pair, and a list has
  // no encoding.
  EXPECT_EQ(count(store().node_prop_idx), 1u);
  ASSERT_TRUE(node({"L"}, "{\"b\":{\"x\":1}}"));
  EXPECT_FALSE(*index::has_node_index_entries(store(), "L", "b"));
  EXPECT_TRUE(*index::has_node_index_entries(store(), "L", "c"));
  // An unknown label is an ordinary false, not an error.
  EXPECT_FALSE(*index::has_node_index_entries(store(), "Nope", "c"));
  ASSERT_TRUE(node({}, "{\"z\":1}"));
  EXPECT_EQ(count(store().node_prop_idx), 1u);  // no label, no entries
}

TEST_F(IndexTest, UniqueViolationsOnNodes) {
  ASSERT_TRUE(declare(true, "Person", "code", 1));
  ASSERT_TRUE(node({"Person"}, "{\"code\":\"x1\"}"));
  EXPECT_EQ(node({"Person"}, "{\"code\":\"x1\"}").error().to_string(),
            "unique constraint violation: node/edge with label/type Person already has property "
            "'code' with value \"x1\"");
  ASSERT_TRUE(node({"Other"}, "{\"code\":\"x1\"}"));  // other label: no conflict
  ASSERT_TRUE(declare(true, "Person", "score", 1));
  ASSERT_TRUE(node({"Person"}, "{\"score\":1}"));
  // 1 and 1.0 are the same number, so they conflict although they are written differently.
  EXPECT_EQ(node({"Person"}, "{\"score\":1.0}").error().kind(),
            graph::GraphError::Kind::UniqueViolation);
  // Null and missing never conflict.
  ASSERT_TRUE(node({"Person"}, "{\"code\":null}"));
  ASSERT_TRUE(node({"Person"}, "{\"code\":null}"));
  // A batch whose second node conflicts leaves nothing behind.
  auto before = count(store().nodes);
  {
    // Both creations share one transaction, so the second conflicts with a value that is not yet
    // committed. Leaving the block without a commit discards the first node too.
    auto t = store_->begin_write();
    std::vector<std::string> person = {"Person"};
    ASSERT_TRUE(txn::create_node(store(), *t, person, J("{\"code\":\"y\"}")));
    EXPECT_FALSE(txn::create_node(store(), *t, person, J("{\"code\":\"y\"}")));
  }
  EXPECT_EQ(count(store().nodes), before);
  // Node 0 still has its first content. Person has label id 0 because the declaration above
  // interned it first.
  EXPECT_EQ(**node::get_node(store(), 0),
            (graph::NodeRecord{{0}, *txn::encode_props(J("{\"code\":\"x1\"}"))}));
  // Writing an unchanged unique value back succeeds; adding the label to a
  // conflicting node fails.
  ASSERT_TRUE(write(
      [&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, 0, J("{\"code\":\"x1\"}")); }));
  // This value is allowed while the node is only Other. Adding Person would bring it under the
  // constraint, where node 0 already holds x1.
  uint64_t other = *node({"Other"}, "{\"code\":\"x1\"}");
  EXPECT_FALSE(
      write([&](lmdb::WriteTxn& t) { return node::add_label(store(), t, other, "Person"); }));
  // The refused write must not leave the label attached.
  EXPECT_EQ(*node::node_labels(store(), other), std::vector<std::string>{"Other"});
}

TEST_F(IndexTest, UniqueComparesExactNumbers) {
  ASSERT_TRUE(declare(true, "N", "v", 1));
  ASSERT_TRUE(node({"N"}, "{\"v\":9223372036854775807}"));
  // Finding the same encoding in the index is not enough for a conflict; the stored numbers have
  // to be compared as well.
  EXPECT_TRUE(node({"N"}, "{\"v\":9223372036854775808}"));  // same encoding, other number
  EXPECT_FALSE(node({"N"}, "{\"v\":9223372036854775808}"));
  // The double equals 2^63, which the node created two lines up already holds, so integer and
  // double are compared by exact value.
  EXPECT_FALSE(node({"N"}, "{\"v\":9223372036854775808.0}"));  // 2^63 exactly
  ASSERT_TRUE(node({"N"}, "{\"v\":18446744073709551615}"));
  // 2^64 - 1 and 2^64 - 2 both round to 2^64 as doubles but remain different numbers.
  EXPECT_TRUE(node({"N"}, "{\"v\":18446744073709551614}"));  // same double
  ASSERT_TRUE(node({"N"}, "{\"v\":0.0}"));
  // The reverse case: -0.0 and 0.0 have different encodings yet are equal, so looking only under
  // the new value's own encoding would miss this duplicate.
  EXPECT_FALSE(node({"N"}, "{\"v\":-0.0}"));  // -0.0 = 0.0
  // Declaring afterwards agrees with the per-write checks.
  ASSERT_TRUE(node({"M"}, "{\"v\":9223372036854775807}"));
  ASSERT_TRUE(node({"M"}, "{\"v\":9223372036854775808}"));
  ASSERT_TRUE(node({"M"}, "{\"v\":0}"));
  ASSERT_TRUE(node({"M"}, "{\"v\":[0.0]}"));
  ASSERT_TRUE(node({"M"}, "{\"v\":[-0.0]}"));
  // No two of these values are equal: the integers differ by one, a list never equals a number,
  // and [0.0] and [-0.0] differ as JSON text.
  EXPECT_TRUE(declare(true, "M", "v", 1));
  ASSERT_TRUE(node({"K"}, "{\"v\":3}"));
  ASSERT_TRUE(node({"K"}, "{\"v\":3.0}"));
  // The message shows the value of the second node as it was written, 3.0 and not 3.
  EXPECT_EQ(declare(true, "K", "v", 1).error().to_string(),
            "unique constraint violation: node/edge with label/type K already has property 'v' "
            "with value 3.0");
}

TEST_F(IndexTest, RequiredConstraint) {
  ASSERT_TRUE(declare(true, "Person", "name", 2));
  const char* text =
      "required constraint violation: node/edge with label/type Person is missing required "
      "property 'name'";
  // A null value counts as missing, with the same message as an absent property.
  EXPECT_EQ(node({"Person"}, "{\"name\":null}").error().to_string(), text);
  EXPECT_EQ(node({"Person"}, "{}").error().to_string(), text);
  // An empty string is a value, so it satisfies the constraint.
  ASSERT_TRUE(node({"Person"}, "{\"name\":\"\"}"));
  // An update replaces the whole property map, so an empty map removes the name. Node 0 is the
  // first accepted node; the two refused creations above used up no id.
  EXPECT_EQ(write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, 0, J("{}")); })
                .error()
                .to_string(),
            text);
  EXPECT_TRUE(node({"Other"}, "{}"));
}

TEST_F(IndexTest, EdgeIndexesOnlyForDeclaredPairs) {
  uint64_t a = *node({}, "{}");
  ASSERT_TRUE(edge(a, a, "R", "{\"w\":1}"));
  // Unlike nodes, edges get no entries until their type and property are declared.
  EXPECT_EQ(count(store().edge_prop_idx), 0u);
  ASSERT_TRUE(declare(false, "R", "w", 1));
  EXPECT_EQ(count(store().edge_prop_idx), 1u);  // back-filled
  EXPECT_EQ(edge(a, a, "R", "{\"w\":1}").error().to_string(),
            "unique constraint violation: node/edge with label/type R already has property 'w' "
            "with value 1");
  ASSERT_TRUE(declare(false, "S", "list", 1));
  ASSERT_TRUE(edge(a, a, "S", "{\"list\":[1]}"));
  // Lists are compared by JSON text, so [1] and [1.0] differ although the numbers 1 and 1.0 would
  // conflict.
  ASSERT_TRUE(edge(a, a, "S", "{\"list\":[1.0]}"));
  ASSERT_TRUE(edge(a, a, "S", "{\"list\":[1,2]}"));
  EXPECT_FALSE(edge(a, a, "S", "{\"list\":[1,2]}"));
  // Updating to its own value passes, to another edge's fails.
  uint64_t e2 = *edge(a, a, "R", "{\"w\":2}");
  // The edge's own stored value must be left out of the search, or writing back an unchanged value
  // would fail.
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return txn::update_edge(store(), t, e2, J("{\"w\":2}")); }));
  EXPECT_FALSE(
      write([&](lmdb::WriteTxn& t) { return txn::update_edge(store(), t, e2, J("{\"w\":1}")); }));
  // Two entries, for w = 1 and w = 2: the lists on S have no encoding and the refused update
  // changed nothing.
  EXPECT_EQ(count(store().edge_prop_idx), 2u);
  // Dropping the relationship index removes every entry of the pair.
  ASSERT_TRUE(drop(false, "R", "w", 1));
  EXPECT_EQ(count(store().edge_prop_idx), 0u);
  // The node still carries self-loops of both types, one with its index dropped and one still
  // declared, and deletion has to cope with both.
  ASSERT_TRUE(write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, a); }));
}

TEST_F(IndexTest, DeclarationLifecycle) {
  ASSERT_TRUE(node({"Person"}, "{\"code\":1}"));
  ASSERT_TRUE(node({"Person"}, "{\"code\":1}"));
  ASSERT_TRUE(node({"Person"}, "{}"));
  // Interned names live in the same table as declarations, so an unchanged count shows that a
  // failed declaration left neither, not even the new name "fresh".
  auto meta_before = count(store().meta);
  EXPECT_EQ(declare(true, "Person", "code", 1).error().to_string(),
            "unique constraint violation: node/edge with label/type Person already has property "
            "'code' with value 1");
  EXPECT_EQ(declare(true, "Person", "fresh", 2).error().kind(),
            graph::GraphError::Kind::RequiredViolation);
  EXPECT_EQ(count(store().meta), meta_before);  // nothing interned either
  // Node 1 moves from 1 to 2, which removes the only duplicate; node 2 has no code and does not
  // matter to uniqueness.
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, 1, J("{\"code\":2}")); }));
  ASSERT_TRUE(declare(true, "Person", "code", 1));
  // The key holds the kind of element, the label id and the property key id. Both ids are 0
  // because these names were the first interned.
  std::string key = "idx_meta:node:l:0:p:0";
  EXPECT_TRUE(has_meta(key));
  // Repeating the same declaration succeeds.
  ASSERT_TRUE(declare(true, "Person", "code", 1));
  // A required declaration replaces the unique one (node 2 lacks code).
  EXPECT_FALSE(declare(true, "Person", "code", 2));
  ASSERT_TRUE(write(
      [&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, 2, J("{\"code\":null}")); }));
  // Setting the property to null is not enough, as null counts as missing here too.
  EXPECT_FALSE(declare(true, "Person", "code", 2));
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, 2, J("{\"code\":3}")); }));
  ASSERT_TRUE(declare(true, "Person", "code", 2));
  // Node 0 already has code 1, so this passes only because the required declaration took the place
  // of the unique one and did not add to it.
  ASSERT_TRUE(node({"Person"}, "{\"code\":1}"));  // duplicates now allowed
  ASSERT_TRUE(drop(true, "Person", "code", 1));   // wrong kind: nothing dropped
  EXPECT_TRUE(has_meta(key));
  ASSERT_TRUE(drop(true, "Person", "code", 2));
  EXPECT_FALSE(has_meta(key));
  // Values without an encoding are duplicates by their JSON text.
  ASSERT_TRUE(node({"Arr"}, "{\"v\":[1]}"));
  ASSERT_TRUE(node({"Arr"}, "{\"v\":[1.0]}"));
  ASSERT_TRUE(node({"Arr"}, "{\"v\":{\"a\":1,\"b\":2}}"));
  ASSERT_TRUE(declare(true, "Arr", "v", 1));
  // The order of map keys makes no difference: both spellings have the text {"a":1,"b":2}, which
  // is also what the message prints.
  EXPECT_EQ(node({"Arr"}, "{\"v\":{\"b\":2,\"a\":1}}").error().to_string(),
            "unique constraint violation: node/edge with label/type Arr already has property 'v' "
            "with value {\"a\":1,\"b\":2}");
  ASSERT_TRUE(node({"Arr2"}, "{\"v\":[1,2]}"));
  ASSERT_TRUE(node({"Arr2"}, "{\"v\":[1,2]}"));
  EXPECT_EQ(declare(true, "Arr2", "v", 1).error().to_string(),
            "unique constraint violation: node/edge with label/type Arr2 already has property 'v' "
            "with value [1,2]");
  // Declaring on an empty label interns its names.
  ASSERT_TRUE(declare(true, "Empty", "p", 1));
  auto t = store().begin_read();
  // The inner value is an optional id, so this asks whether the name has an id at all; id 0 would
  // pass as well.
  EXPECT_TRUE(*store().label_id(*t, "Empty"));
}

TEST_F(IndexTest, DropNodeConstraintKeepsAutomaticEntries) {
  ASSERT_TRUE(node({"L"}, "{\"p\":null}"));
  ASSERT_TRUE(node({"L"}, "{\"p\":7}"));
  ASSERT_TRUE(declare(true, "L", "p", 1));
  // Before the declaration only the 7 had an entry. Declaring also walks the existing nodes and
  // adds an entry for a null.
  EXPECT_EQ(count(store().node_prop_idx), 2u);  // the null was back-filled
  auto all = index::range_lookup_nodes_by_property(store(), "L", "p", std::nullopt, std::nullopt,
                                                   true, true);
  // Without bounds the range covers every kind, and null sorts before numbers, so node 0 comes
  // first.
  EXPECT_EQ(*all, (std::vector<uint64_t>{0, 1}));
  ASSERT_TRUE(drop(true, "L", "p", 1));
  // The drop removes the entry for null, which exists only through the declaration, and keeps the
  // one for 7, which any labelled node gets.
  EXPECT_EQ(count(store().node_prop_idx), 1u);
  EXPECT_EQ(*index::lookup_nodes_by_property(store(), "L", "p", LookupValue(int64_t{7})),
            std::vector<uint64_t>{1});
}

TEST_F(IndexTest, Lookups) {
  // The nodes get ids 0 to 7 in this order, and the expected lists below refer to them.
  for (const char* p : {"{\"v\":1}", "{\"v\":1.5}", "{\"v\":2}", "{\"v\":true}", "{\"v\":\"1\"}",
                        "{\"v\":false}", "{\"v\":3.0}", "{\"v\":3}"})
    ASSERT_TRUE(node({"L"}, p));
  // 600 characters exceed the 480 that can be encoded, so node 8 has no index entry and lookups
  // have to find it another way.
  std::string longa = "a" + std::string(599, 'z');
  ValueMap m;
  m.set("v", Value::string(longa));
  ASSERT_TRUE(node({"L"}, Value::map(m)));    // id 8
  ASSERT_TRUE(node({"L"}, "{\"v\":\"b\"}"));  // id 9
  auto range = [&](std::optional<LookupValue> lo, std::optional<LookupValue> hi, bool li,
                   bool hi_inc) {
    return *index::range_lookup_nodes_by_property(store(), "L", "v", lo, hi, li, hi_inc);
  };
  using V = std::vector<uint64_t>;
  // The upper bound is excluded, which leaves 1 and 1.5 and drops 2.
  EXPECT_EQ(range(int64_t{1}, int64_t{2}, true, false), (V{0, 1}));
  // With one bound missing the range stays within the kind of the other, here booleans. The result
  // is in value order, false before true, not in id order.
  EXPECT_EQ(range(std::nullopt, true, true, true), (V{5, 3}));
  // Bounds of different kinds give an empty result, not everything in between.
  EXPECT_EQ(range(false, int64_t{5}, true, true), V{});
  EXPECT_EQ(range(std::string("a"), std::string("b"), true, false), V{8});
  // An open upper end stops at the last string. Node 8 appears in its place by value, between "1"
  // and "b", although it has no entry.
  EXPECT_EQ(range(std::string("1"), std::nullopt, true, true), (V{4, 8, 9}));
  double inf = std::numeric_limits<double>::infinity();
  // Infinite bounds cover all numbers and nothing else. Nodes 6 and 7 hold equal values, 3.0 and
  // 3, and are ordered by id.
  EXPECT_EQ(range(-inf, inf, true, true), (V{0, 1, 2, 6, 7}));
  EXPECT_EQ(range(2.5, inf, false, false), (V{6, 7}));
  // NaN has no place in the order, so it matches nothing as a bound and, below, nothing as a
  // value.
  EXPECT_EQ(range(std::nan(""), std::nullopt, true, true), V{});
  auto eq = [&](LookupValue v) { return *index::lookup_nodes_by_property(store(), "L", "v", v); };
  EXPECT_EQ(eq(int64_t{3}), (V{6, 7}));
  EXPECT_EQ(eq(3.5), V{});
  EXPECT_EQ(eq(std::nan("")), V{});
  EXPECT_EQ(eq(inf), V{});
  EXPECT_EQ(eq(longa), V{8});
  EXPECT_EQ(eq(std::string("1")), V{4});
  // An unknown label or property gives an empty list, not an error.
  EXPECT_EQ(*index::lookup_nodes_by_property(store(), "Nope", "v", int64_t{1}), V{});
  EXPECT_EQ(*index::lookup_nodes_by_property(store(), "L", "nope", int64_t{1}), V{});
}

// Entries are written with empty values; a walk that meets another value
// fails, while the entry test only asks whether the pair has a first key.
TEST_F(IndexTest, IndexEntryWithValueFailsWalks) {
  ASSERT_TRUE(node({"L"}, "{\"v\":1}"));
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // Label, property and node all have id 0, so this is the very key the node above created, now
    // overwritten with a value.
    t.put(store().node_prop_idx, graph::node_prop_index_key(0, 0, *index::encode_value(J("1")), 0),
          "x");
    return {};
  });
  const char* text = "storage: error while decoding: index entry value is not empty";
  EXPECT_EQ(index::lookup_nodes_by_property(store(), "L", "v", int64_t{1}).error().to_string(),
            text);
  EXPECT_EQ(index::range_lookup_nodes_by_property(store(), "L", "v", std::nullopt, std::nullopt,
                                                  true, true)
                .error()
                .to_string(),
            text);
  EXPECT_TRUE(*index::has_node_index_entries(store(), "L", "v"));
}

TEST_F(IndexTest, ListingsInMetaKeyOrder) {
  // Label ids 0..10; declarations on labels 2 and 10.
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // Eleven labels are interned so that id 10 exists beside id 2, giving ids of different lengths
    // in decimal.
    for (int i = 0; i <= 10; ++i) store().get_or_create_label_id(t, "L" + std::to_string(i));
    return {};
  });
  ASSERT_TRUE(declare(true, "L2", "p", 1));
  ASSERT_TRUE(declare(true, "L10", "q", 2));
  ASSERT_TRUE(declare(false, "T", "w", 0));
  using LI = index::ListedIndex;
  // Meta keys are text: "l:10:" sorts before "l:2:" because '1' is less than '2', so L10 is listed
  // first.
  EXPECT_EQ(*index::list_node_indexes(store()), (std::vector<LI>{{"L10", "q", 2}, {"L2", "p", 1}}));
  EXPECT_EQ(*index::list_edge_indexes(store()), (std::vector<LI>{{"T", "w", 0}}));
}

TEST_F(IndexTest, CorruptDeclarationKey) {
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    store().get_or_create_label_id(t, "L");
    // The property key id in this key should be a decimal number. The label part is 0, the id just
    // given to L.
    t.put(store().meta, "idx_meta:node:l:0:p:x", std::string(1, '\1'));
    return {};
  });
  // The new node has no properties at all, yet creating it reads the declarations of its label and
  // so meets the bad key.
  EXPECT_EQ(node({"L"}, "{}").error().to_string(),
            "corrupt storage: prop key id in meta must be integer");
}

// The handle-level declarations: each one complete write under the write
// lock, leaving nothing behind when it fails and publishing nothing.
TEST_F(IndexTest, GraphLevelDeclarations) {
  // The handle shares the fixture's store, so data written around it is visible to its own calls.
  graph::Graph g = graph::Graph::over(store_);
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    for (const char* p : {R"({"email":"a"})", R"({"email":"a"})"}) {
      auto labels = std::vector<std::string>{"Person"};
      if (auto id = txn::create_node(store(), t, labels, J(p)); !id)
        return std::unexpected(id.error());
    }
    return {};
  });
  // The call fails because both nodes hold the same email. The checks that follow show that
  // neither a declaration nor a held lock remains.
  auto failed = g.create_node_index("Person", "email", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "unique constraint violation: node/edge with label/type Person already has property "
            "'email' with value \"a\"");
  EXPECT_EQ(*index::list_node_indexes(store()), std::vector<index::ListedIndex>{});
  EXPECT_EQ(g.write_lock->count(), 0u);

  EXPECT_FALSE(g.create_node_index("Person", "name", 2));  // both nodes lack name
  ASSERT_TRUE(g.create_edge_index("KNOWS", "since", 0));
  EXPECT_EQ(*index::list_edge_indexes(store()),
            (std::vector<index::ListedIndex>{{"KNOWS", "since", 0}}));
  ASSERT_TRUE(g.drop_edge_index("KNOWS", "since", 0));
  EXPECT_EQ(*index::list_edge_indexes(store()), std::vector<index::ListedIndex>{});
  // The version is still its opening value, although two declaration calls succeeded.
  EXPECT_EQ(g.csr->data_version.load(), 1u);  // nothing published
}

// The per-label list of node index kinds: a label some kind declares an
// index for is not plain, and a node's deletion drops what a kind keeps by
// node id (its embedding) and nothing of another node.
TEST_F(IndexTest, NodeIndexKindsDeclareAndDropByNode) {
  ASSERT_TRUE(node({"Plain"}, "{\"a\":1}"));
  ASSERT_TRUE(node({"Person"}, "{\"code\":1}"));
  ASSERT_TRUE(declare(true, "Person", "code", 1));
  {
    // The block ends this read transaction before the write below; the later check opens a new one
    // and so sees the deletion.
    auto t = store().begin_read();
    ASSERT_TRUE(t);
    auto plain = store().label_id(*t, "Plain");
    auto person = store().label_id(*t, "Person");
    // Each result is tested twice, first for an error and then for an absent id, before the double
    // dereference below reads the id.
    ASSERT_TRUE(plain && *plain && person && *person);
    EXPECT_FALSE(*node_indexes::label_declares_any(store(), *t, **plain));
    EXPECT_TRUE(*node_indexes::label_declares_any(store(), *t, **person));
  }
  ASSERT_TRUE(write([&](lmdb::WriteTxn& t) -> Result<void> {
    // The embeddings are stored directly under ids 7 and 8, which no node has: drop_node goes by
    // the id alone.
    for (uint64_t id : {7, 8}) EXPECT_TRUE(t.put(store().vectors, graph::id_key(id), "abcd"));
    return node_indexes::drop_node(store(), t, 7);
  }));
  auto t = store().begin_read();
  EXPECT_FALSE(t->get(store().vectors, graph::id_key(7))->has_value());
  EXPECT_TRUE(t->get(store().vectors, graph::id_key(8))->has_value());
}

}  // namespace
}  // namespace quilfen
