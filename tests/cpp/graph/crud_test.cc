// Creating, reading, updating and deleting nodes, edges and labels.
#include <gtest/gtest.h>

#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/stats/stats.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using graph::AdjEntry;
using graph::Result;
using testing::hex;
using testing::J;

// The tests create, change and delete entities in write transactions, then read the store back,
// checking the entities along with the raw index keys, adjacency lists and label and type counts
// that must move with them. The node and edge helpers use one transaction per entity, so ids, and
// the ids given to label and type names, count up from 0 in order of first use; many expected
// values rely on this. Tests that look at failing or uncommitted writes open a write transaction
// themselves and mostly let it go without a commit.
class CrudTest : public testing::StoreTest {
 protected:
  // A failed create is reported and yields 0, which is also the id of the first node, so later
  // expectations in the same test may fail as a consequence.
  uint64_t node(std::vector<std::string> labels, const char* props = "{}") {
    auto id =
        write([&](lmdb::WriteTxn& t) { return txn::create_node(store(), t, labels, J(props)); });
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }
  uint64_t edge(uint64_t s, uint64_t d, const char* type, const char* props = "{}") {
    auto id = write(
        [&](lmdb::WriteTxn& t) { return txn::create_edge(store(), t, s, d, type, J(props)); });
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }
  // Keys come out in the table's own order, so tests can check sorting as well as presence and
  // number.
  std::vector<std::string> keys(lmdb::Dbi db) {
    std::vector<std::string> out;
    auto txn = store().begin_read();
    EXPECT_TRUE(txn) << txn.error().to_string();
    auto cur = lmdb::Cursor::open(*txn, db);
    for (auto e = cur->first(); e && *e; e = cur->next()) out.emplace_back((*e)->first);
    return out;
  }
  // The result holds an optional id: a label name that was never stored has no id and counts as 0,
  // while a known label goes to the statistics.
  uint64_t label_count(const char* label) {
    auto txn = store().begin_read();
    auto id = store().label_id(*txn, label);
    return *id ? *stats::label_count(store(), *txn, **id) : 0;
  }
  uint64_t type_count(const char* type) {
    auto txn = store().begin_read();
    auto id = store().type_id(*txn, type);
    return *id ? *stats::type_count(store(), *txn, **id) : 0;
  }
};

TEST_F(CrudTest, RepeatedLabelsStoredOnce) {
  uint64_t n = node({"A", "B", "A"});
  auto rec = node::get_node(store(), n);
  // A takes id 0 and B id 1; the second A adds neither a label to the record nor an index entry
  // nor a count.
  EXPECT_EQ((*rec)->labels, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(keys(store().label_idx).size(), 2u);
  EXPECT_EQ(label_count("A"), 1u);
  EXPECT_EQ(label_count("B"), 1u);
  EXPECT_EQ(*node::node_labels(store(), n), (std::vector<std::string>{"A", "B"}));
  // An absent node reads as having no labels, and an absent record as an empty optional, not as an
  // error.
  EXPECT_TRUE(node::node_labels(store(), 99)->empty());
  EXPECT_FALSE(*node::get_node(store(), 99));
  EXPECT_FALSE(*node::get_edge(store(), 99));
}

TEST_F(CrudTest, UnlabelledNodeWritesOnlyRecordAndCounter) {
  uint64_t n = node({}, "{\"a\":1}");
  EXPECT_EQ(keys(store().meta), std::vector<std::string>{"next_node_id"});
  // Property index entries are made per label, so the property a of a node without labels gets
  // none.
  EXPECT_TRUE(keys(store().node_prop_idx).empty());
  EXPECT_EQ(keys(store().nodes).size(), 1u);
  // Deleting a node also drops its stored embedding.
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // The embedding is put straight into the table under the node's id key, which is the key the
    // deletion has to clear.
    t.put(store().vectors, graph::id_key(n), "embedding");
    return {};
  });
  ASSERT_TRUE(write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, n); }));
  EXPECT_TRUE(keys(store().vectors).empty());
  EXPECT_TRUE(keys(store().nodes).empty());
}

TEST_F(CrudTest, NodeKeysSortNumericallyAcrossByteBoundary) {
  std::vector<std::string> none;
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    for (int i = 0; i < 300; ++i) txn::create_node(store(), t, none, J("{}"));
    return {};
  });
  auto k = keys(store().nodes);
  ASSERT_EQ(k.size(), 300u);
  // Ids are stored big-endian so that byte order equals numeric order. With the low byte first,
  // 256 (00 01 ...) would sort before 1 (01 00 ...), and the 300 nodes are enough to show it.
  for (size_t i = 0; i < k.size(); ++i) EXPECT_EQ(graph::get_be64(k[i].data()), i);
  EXPECT_EQ(hex(k[255]), "00 00 00 00 00 00 00 ff");
  EXPECT_EQ(hex(k[256]), "00 00 00 00 00 00 01 00");
}

TEST_F(CrudTest, AdjacencyInLittleEndianByteOrder) {
  uint64_t a = node({}), b = node({});
  // Intern types T0..T256 so that T1 has id 1 and T256 id 256.
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    for (int i = 0; i <= 256; ++i) store().get_or_create_type_id(t, "T" + std::to_string(i));
    return {};
  });
  uint64_t e1 = edge(a, b, "T1");
  uint64_t e256 = edge(a, b, "T256");
  uint64_t self = edge(a, a, "T1");
  auto out = *store().out_adjacency(a);
  ASSERT_EQ(out.size(), 3u);
  // Entries sort by type, then by the other node, with the bytes of each number low byte first.
  // Type 256 starts 00 01 and so precedes type 1, which starts 01 00. Within type 1 the loop to a
  // (id 0) precedes the edge to b (id 1), although it was created later.
  EXPECT_EQ(out[0], (AdjEntry{256, b, e256}));
  EXPECT_EQ(out[1], (AdjEntry{1, a, self}));
  EXPECT_EQ(out[2], (AdjEntry{1, b, e1}));
  auto in = *store().in_adjacency(a);
  // A self-loop is listed in both directions of its node; the two edges to b do not enter a.
  EXPECT_EQ(in, (std::vector<AdjEntry>{{1, a, self}}));
  EXPECT_TRUE(store().in_adjacency(99)->empty());
}

TEST_F(CrudTest, EdgeToMissingNodeLeavesNoTrace) {
  uint64_t a = node({});
  {
    // The block drops this transaction uncommitted before edge() below starts its own, since LMDB
    // admits one writer at a time.
    auto t = store_->begin_write();
    EXPECT_EQ(txn::create_edge(store(), *t, a, 42, "R", J("{}")).error().to_string(),
              "node 42 not found");
    // With both ends missing, the source is the one reported.
    EXPECT_EQ(txn::create_edge(store(), *t, 41, 42, "R", J("{}")).error().to_string(),
              "node 41 not found");
  }
  EXPECT_TRUE(keys(store().edges).empty());
  // The refused creates used up no id, so the first stored edge is 0.
  EXPECT_EQ(edge(a, a, "R"), 0u);
}

TEST_F(CrudTest, DeleteNodeWithSelfLoopAndParallelEdges) {
  uint64_t a = node({"L"}), b = node({"L"}), c = node({});
  edge(a, a, "Loop");
  edge(a, b, "R");
  edge(a, b, "R");
  edge(b, a, "R");
  uint64_t keep = edge(b, c, "R");
  ASSERT_EQ(type_count("R"), 4u);
  ASSERT_TRUE(write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, a); }));
  // The loop sits in both adjacency lists of a, yet it must be deleted and counted down once, from
  // 1 to 0.
  EXPECT_EQ(type_count("Loop"), 0u);
  // Of the four R edges, the two parallel ones and the one back from b go with a; only the edge
  // from b to c stays.
  EXPECT_EQ(type_count("R"), 1u);
  EXPECT_EQ(label_count("L"), 1u);
  EXPECT_EQ(keys(store().edges).size(), 1u);
  EXPECT_EQ(keys(store().type_idx).size(), 1u);
  // Loop was the first type name and has id 0, so R has id 1.
  EXPECT_EQ(*store().out_adjacency(b), (std::vector<AdjEntry>{{0 + 1, c, keep}}));
  EXPECT_TRUE(store().in_adjacency(b)->empty());
  EXPECT_TRUE(store().out_adjacency(a)->empty());
  EXPECT_FALSE(*node::get_node(store(), a));
  // Deleting again, or deleting an absent edge, writes nothing.
  EXPECT_TRUE(write([&](lmdb::WriteTxn& t) { return node::delete_node(store(), t, a); }));
  auto gone = write([&](lmdb::WriteTxn& t) { return node::delete_edge(store(), t, 0); });
  // Edge 0 was the loop, already deleted with a: the call succeeds with an empty optional.
  EXPECT_FALSE(*gone);
  auto ends = write([&](lmdb::WriteTxn& t) { return node::delete_edge(store(), t, keep); });
  // Deleting an edge that exists returns its source and target.
  EXPECT_EQ(**ends, std::make_pair(b, c));
  EXPECT_EQ(type_count("R"), 0u);
  EXPECT_TRUE(store().out_adjacency(b)->empty());
  EXPECT_TRUE(store().in_adjacency(c)->empty());
}

TEST_F(CrudTest, LabelAddRemoveIdempotent) {
  uint64_t n = node({"C"}, "{\"x\":1}");
  auto add = [&](const char* l) {
    return write([&](lmdb::WriteTxn& t) { return node::add_label(store(), t, n, l); });
  };
  auto remove = [&](const char* l) {
    return write([&](lmdb::WriteTxn& t) { return node::remove_label(store(), t, n, l); });
  };
  ASSERT_TRUE(add("B"));
  ASSERT_TRUE(add("A"));
  EXPECT_EQ(*node::node_labels(store(), n), (std::vector<std::string>{"C", "B", "A"}));
  // Adding a label the node already has must leave all four unchanged; a second count or a
  // repeated label in the record would show up here.
  auto before = std::make_tuple(keys(store().label_idx), keys(store().node_prop_idx),
                                label_count("A"), *node::get_node(store(), n));
  ASSERT_TRUE(add("A"));
  EXPECT_EQ(before, std::make_tuple(keys(store().label_idx), keys(store().node_prop_idx),
                                    label_count("A"), *node::get_node(store(), n)));
  ASSERT_TRUE(remove("B"));
  ASSERT_TRUE(remove("B"));
  ASSERT_TRUE(remove("NeverSeen"));
  EXPECT_EQ(label_count("B"), 0u);
  EXPECT_EQ(*node::node_labels(store(), n), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(keys(store().node_prop_idx).size(), 2u);  // x under C and A
  ASSERT_TRUE(add("B"));
  // Labels keep the order in which they were added, so B comes back at the end and not in its
  // former place.
  EXPECT_EQ(*node::node_labels(store(), n), (std::vector<std::string>{"C", "A", "B"}));
  // Missing node: add fails without interning, remove succeeds.
  auto t = store_->begin_write();
  EXPECT_EQ(node::add_label(store(), *t, 42, "Fresh").error().to_string(), "node 42 not found");
  // The lookup uses the same uncommitted transaction, so a name stored by the failed add would be
  // visible here.
  EXPECT_FALSE(*store().label_id(*t, "Fresh"));
  EXPECT_TRUE(node::remove_label(store(), *t, 42, "C"));
}

TEST_F(CrudTest, UpdateReplacesPropertiesAndReindexes) {
  uint64_t n = node({"L", "M"}, "{\"a\":1,\"b\":2,\"c\":[1]}");
  // The numbers a and b are indexed under both labels, making four entries; the list c is not
  // indexed.
  EXPECT_EQ(keys(store().node_prop_idx).size(), 4u);
  auto before_labels = keys(store().label_idx);
  ASSERT_TRUE(
      write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, n, J("{\"b\":3}")); }));
  {
    auto r = store().begin_read();
    EXPECT_EQ(**node::read_node_props(store(), *r, n), J("{\"b\":3}"));
  }
  auto idx = keys(store().node_prop_idx);
  ASSERT_EQ(idx.size(), 2u);
  // The first key belongs to L, label id 0, and to b, property id 1 because a was seen first. The
  // new value 3 has replaced the old 2, and the entry under M follows.
  EXPECT_EQ(idx[0], graph::node_prop_index_key(0, 1, *index::encode_value(J("3")), n));
  EXPECT_EQ(keys(store().label_idx), before_labels);
  ASSERT_TRUE(write([&](lmdb::WriteTxn& t) { return txn::update_node(store(), t, n, J("{}")); }));
  EXPECT_TRUE(keys(store().node_prop_idx).empty());
  auto t = store_->begin_write();
  EXPECT_EQ(txn::update_node(store(), *t, 7, J("{}")).error().to_string(), "node 7 not found");
  EXPECT_EQ(txn::update_edge(store(), *t, 7, J("{}")).error().to_string(), "edge 7 not found");
}

TEST_F(CrudTest, UpdateEdgeWithoutTypeName) {
  uint64_t a = node({});
  uint64_t e = edge(a, a, "R", "{\"w\":1}");
  write([&](lmdb::WriteTxn& t) -> Result<bool> {
    auto r = t.del(store().meta, "type:R");
    return r ? Result<bool>(*r) : Result<bool>(false);
  });
  // Creating the edge may have left the name in the cache, and the update could then succeed
  // without noticing that the stored name is gone.
  store().clear_name_cache();
  auto t = store_->begin_write();
  EXPECT_EQ(txn::update_edge(store(), *t, e, J("{}")).error().to_string(),
            "corrupt storage: edge type name missing");
}

// Wraps a number in the given count of lists and puts them in a map, so the whole value is depth +
// 1 levels deep.
Value nested(int depth) {
  Value v = Value::uint(1);
  for (int i = 0; i < depth; ++i) v = Value::list({v});
  ValueMap m;
  m.set("deep", v);
  return Value::map(std::move(m));
}

TEST_F(CrudTest, OverDeepValuesRefusedAtWrite) {
  uint64_t a = node({});
  uint64_t e = edge(a, a, "R");
  auto t = store_->begin_write();
  std::vector<std::string> none;
  // The map holding the property is one level: 1023 lists inside fit.
  EXPECT_TRUE(txn::create_node(store(), *t, none, nested(1023)));
  const char* text = "decode: depth limit exceeded";
  // The map and 1024 lists make 1025 levels, one more than is accepted. Creates and updates of
  // nodes and edges must all refuse it.
  EXPECT_EQ(txn::create_node(store(), *t, none, nested(1024)).error().to_string(), text);
  EXPECT_EQ(txn::create_edge(store(), *t, a, a, "R", nested(1024)).error().to_string(), text);
  EXPECT_EQ(txn::update_edge(store(), *t, e, nested(1024)).error().to_string(), text);
  EXPECT_EQ(txn::update_node(store(), *t, a, nested(1024)).error().to_string(), text);
}

TEST_F(CrudTest, WriterSeesItsOwnChangesReadersDoNot) {
  auto t = store_->begin_write();
  std::vector<std::string> labels = {"L"};
  uint64_t n = *txn::create_node(store(), *t, labels, J("{\"k\":\"v\"}"));
  EXPECT_TRUE(*node::get_node_in_txn(store(), *t, n));
  EXPECT_EQ(*node::node_label_names(store(), *t, n), labels);
  // This read is given no transaction and sees only committed data, while the two reads above go
  // through the writer's own.
  EXPECT_FALSE(*node::get_node(store(), n));
  ASSERT_TRUE(t->commit());
  EXPECT_TRUE(*node::get_node(store(), n));
}

TEST_F(CrudTest, LabelAndTypeIndexReads) {
  uint64_t a = node({"L"}), b = node({"M"}), c = node({"L"});
  edge(a, b, "R");
  edge(c, b, "R");
  {
    auto t = store().begin_read();
    EXPECT_EQ(*index::label_node_ids(store(), *t, "L"), (std::vector<uint64_t>{a, c}));
    EXPECT_TRUE(index::label_node_ids(store(), *t, "Nope")->empty());
    EXPECT_EQ(*index::type_edge_ids(store(), *t, "R"), (std::vector<uint64_t>{0, 1}));
  }
  // The filter keeps the order and the repeats of its input: c stays twice, b lacks the label, and
  // the absent node 77 is dropped without an error.
  EXPECT_EQ(*index::filter_nodes_with_label(store(), {c, b, c, 77}, "L"),
            (std::vector<uint64_t>{c, c}));
}

TEST_F(CrudTest, CorruptIndexKeys) {
  node({"L"});
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // The leading zero bytes place the key under label id 0, which is L, so the scan for L meets
    // it. The length is passed explicitly because the literal contains zero bytes.
    t.put(store().label_idx, std::string("\0\0\0\0\0\0\0\0\0\0\1", 11), "");
    return {};
  });
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // R has to be a known type, here with id 0, for the read to reach the bad key.
    store().get_or_create_type_id(t, "R");
    t.put(store().type_idx, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\1", 13), "");
    return {};
  });
  auto t = store().begin_read();
  EXPECT_EQ(index::label_node_ids(store(), *t, "L").error().to_string(),
            "corrupt storage: label_idx key has wrong length");
  EXPECT_EQ(index::type_edge_ids(store(), *t, "R").error().to_string(),
            "corrupt storage: type_idx key has wrong length");
}

// One adjacency value of the wrong size fails the whole read, and the
// deletion of the node that owns it.
TEST_F(CrudTest, CorruptAdjacencyValueFailsWholeRead) {
  uint64_t a = node({}), b = node({});
  edge(a, b, "R");
  edge(a, b, "R");
  uint64_t c = node({});
  write([&](lmdb::WriteTxn& t) -> Result<void> {
    // This value is one byte short of an entry and is the only one under c, which has no edges of
    // its own.
    t.put(store().out_adj, graph::id_key(c), std::string(19, '\1'));
    return {};
  });
  const char* text = "corrupt storage: AdjEntry value is not exactly 20 bytes";
  EXPECT_EQ(store().out_adjacency(c).error().to_string(), text);
  auto t = store_->begin_write();
  // Deletion reads the node's adjacency to find its edges, so it stops with the same error.
  EXPECT_EQ(node::delete_node(store(), *t, c).error().to_string(), text);
  // The damage is confined to c: both parallel edges of a still read within the same transaction.
  EXPECT_EQ(store().adjacency(*t, a, graph::Direction::Outgoing)->size(), 2u);
}

}  // namespace
}  // namespace quilfen
