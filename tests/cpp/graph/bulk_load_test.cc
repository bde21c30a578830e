// BulkLoader writes exactly what create_node / create_edge write: the same
// records, index and adjacency entries, counters and statistics, whatever
// the chunk size, so a store loaded in bulk is byte for byte the store the
// single creates give.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/try.h"
#include "graph/graph.h"
#include "graph/txn/bulk_load.h"
#include "graph/txn/txn.h"
#include "graph/write.h"
#include "test_util.h"

namespace quilfen {
namespace {

using testing::J;

struct Plan {
  std::vector<std::vector<std::string>> nodes;
  std::vector<Value> node_props;
  struct Edge {
    uint64_t src, dst;
    std::string type;
    Value props;
  };
  std::vector<Edge> edges;
};

Plan random_plan(uint32_t seed) {
  static const char* kTypes[] = {"T", "U", "V"};
  std::mt19937 rng(seed);
  Plan p;
  // B carries a unique constraint (its nodes take create_node), the others
  // nothing: rows mix both paths, several labels, repeated labels and none.
  const std::vector<std::vector<std::string>> labels = {
      {"A"}, {"B"}, {"C"}, {"A", "C"}, {"C", "A", "C"}, {"A", "B"}, {}};
  const char* props[] = {
      R"({"name":"x","age":3,"score":1.5,"ok":true})",
      R"({"name":"y","gone":null,"tags":["a","b"],"n":-7})",
      R"({})",
      R"({"age":18446744073709551615,"ok":false,"name":""})",
  };
  for (int i = 0; i < 40; ++i) {
    p.nodes.push_back(labels[rng() % labels.size()]);
    std::string text = props[rng() % 4];
    // A unique key for every node, and now and then a string too long to index.
    text.insert(1, "\"k\":" + std::to_string(i) + (text.size() > 2 ? "," : ""));
    if (rng() % 5 == 0) text.insert(1, "\"long\":\"" + std::string(600, 'z') + "\",");
    p.node_props.push_back(J(text.c_str()));
  }
  for (int i = 0; i < 200; ++i) {
    Value props = rng() % 2 ? J("{}") : J(("{\"w\":" + std::to_string(rng() % 5) + "}").c_str());
    p.edges.push_back({rng() % 40, rng() % 40, kTypes[rng() % 3], props});
  }
  // Far apart endpoints too: a chunk whose keys span a range much wider
  // than their number is sorted without the counting placement.
  for (int i = 0; i < 3000; ++i) {
    p.nodes.push_back({});
    p.node_props.push_back(J("{}"));
  }
  for (int i = 0; i < 20; ++i) p.edges.push_back({3039, rng() % 40, kTypes[i % 3], J("{}")});
  // Keys with hundreds of entries, put in several pieces: out of node 7,
  // into node 9.
  for (int i = 0; i < 600; ++i)
    p.edges.push_back(i % 2 ? Plan::Edge{7, rng() % 40, kTypes[i % 3], J("{}")}
                            : Plan::Edge{rng() % 40, 9, kTypes[i % 3], J("{}")});
  return p;
}

std::vector<std::pair<std::string, std::string>> dump(const graph::GraphStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  auto txn = store.begin_read();
  EXPECT_TRUE(txn);
  for (lmdb::Dbi db : {store.nodes, store.edges, store.out_adj, store.in_adj, store.label_idx,
                       store.type_idx, store.node_prop_idx, store.edge_prop_idx, store.meta}) {
    auto cur = lmdb::Cursor::open(*txn, db);
    for (auto e = cur->first(); e && *e; e = cur->next())
      out.emplace_back(std::string((*e)->first), std::string((*e)->second));
    out.emplace_back("--", "--");
  }
  return out;
}

class BulkLoadTest : public testing::StoreTest {};

TEST_F(BulkLoadTest, SameBytesAsSingleCreatesForEveryChunkSize) {
  Plan plan = random_plan(11);
  // The reference: one create per entity, with an edge property index and
  // a unique constraint on B.k.
  ASSERT_TRUE(graph::Graph::over(store_).create_edge_index("U", "w", 0));
  ASSERT_TRUE(graph::Graph::over(store_).create_node_index("B", "k", 1));
  auto ref = write([&](lmdb::WriteTxn& t) -> graph::Result<void> {
    for (size_t i = 0; i < plan.nodes.size(); ++i)
      QF_TRY(txn::create_node(store(), t, plan.nodes[i], plan.node_props[i]));
    for (const auto& e : plan.edges)
      QF_TRY(txn::create_edge(store(), t, e.src, e.dst, e.type, e.props));
    return {};
  });
  ASSERT_TRUE(ref) << ref.error().to_string();
  auto want = dump(store());

  // Chunk sizes, and the least chunk whose rows are sorted on helper threads.
  const std::pair<size_t, size_t> runs[] = {{1, txn::BulkLoader::kSortBesideMin},
                                            {7, 1},
                                            {1000, txn::BulkLoader::kSortBesideMin},
                                            {1000, 1}};
  for (auto [chunk, beside] : runs) {
    std::string dir = testing::make_temp_dir();
    auto other = graph::open_store(dir, uint64_t{1} << 30);
    ASSERT_TRUE(other);
    graph::Graph g = graph::Graph::over(*other);
    ASSERT_TRUE(g.create_edge_index("U", "w", 0));
    ASSERT_TRUE(g.create_node_index("B", "k", 1));
    auto loaded = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
      txn::BulkLoader loader(scope, nullptr, chunk, beside);
      for (size_t i = 0; i < plan.nodes.size(); ++i)
        QF_TRY(loader.add_node(plan.nodes[i], plan.node_props[i]));
      for (const auto& e : plan.edges) QF_TRY(loader.add_edge(e.src, e.dst, e.type, e.props));
      QF_TRY(loader.finish());
      EXPECT_TRUE(scope.full_invalidation());
      EXPECT_EQ(scope.change_count, plan.nodes.size() + plan.edges.size());
      return {};
    });
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(dump(**other), want) << "chunk " << chunk << ", sorted beside from " << beside;
    g = graph::Graph{};
    other->reset();
    std::filesystem::remove_all(dir);
  }
}

TEST_F(BulkLoadTest, MissingEndpointFailsAndStoresNothing) {
  graph::Graph g = graph::Graph::over(store_);
  auto r = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
    txn::BulkLoader loader(scope, nullptr, 2);
    QF_TRY(loader.add_node(std::vector<std::string>{"A"}, J("{}")));
    QF_TRY(loader.add_edge(0, 0, "T", J("{}")));
    QF_TRY(loader.add_edge(0, 0, "T", J("{}")));
    QF_TRY(loader.add_edge(0, 5, "T", J("{}")));
    return loader.finish();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "node 5 not found");
  auto txn = store().begin_read();
  auto cur = lmdb::Cursor::open(*txn, store().nodes);
  EXPECT_FALSE(*cur->first());
}

// One-column rows buffer a label key and an index key per node, so the
// label keys alone pass a chunk's worth well before the node entries are
// flushed: every buffer must still grow by doubling, a few times per load,
// not once per node past the chunk (each growth copies the whole buffer).
TEST_F(BulkLoadTest, BuffersGrowAFewTimesPerLoadNotPerRow) {
  graph::Graph g = graph::Graph::over(store_);
  constexpr size_t kChunk = 64;
  constexpr int kNodes = 20000;
  uint64_t growths = 0;
  auto r = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
    txn::BulkLoader loader(scope, nullptr, kChunk);
    for (int i = 0; i < kNodes; ++i) {
      Value props = J(("{\"name\":\"user" + std::to_string(i) + "\"}").c_str());
      QF_TRY(loader.add_node(std::vector<std::string>{"U"}, props));
    }
    for (uint64_t i = 0; i < kNodes; ++i)
      QF_TRY(loader.add_edge(i, (i * 7) % kNodes, "T", J("{}")));
    QF_TRY(loader.finish());
    growths = loader.buffer_growths();
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_LE(growths, 8u);
  auto txn = store().begin_read();
  auto cur = lmdb::Cursor::open(*txn, store().label_idx);
  size_t labelled = 0;
  for (auto e = cur->first(); e && *e; e = cur->next()) ++labelled;
  EXPECT_EQ(labelled, size_t{kNodes});
}

TEST(BulkLoadMapFull, FailsWithTheMapFullErrorAndStoresNothing) {
  std::string dir = testing::make_temp_dir();
  auto store = graph::open_store(dir, uint64_t{1} << 20);
  ASSERT_TRUE(store);
  graph::Graph g = graph::Graph::over(*store);
  auto r = graph::write(g, [&](graph::WriteScope& scope) -> graph::Result<void> {
    txn::BulkLoader loader(scope, nullptr, 1000);
    Value props = J(("{\"pad\":\"" + std::string(200, 'x') + "\"}").c_str());
    for (int i = 0; i < 20000; ++i) QF_TRY(loader.add_node(std::vector<std::string>{"A"}, props));
    for (uint64_t i = 0; i < 20000; ++i) QF_TRY(loader.add_edge(i, (i * 7) % 20000, "T", J("{}")));
    return loader.finish();
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("MDB_MAP_FULL"), std::string::npos) << r.error().to_string();
  {
    auto txn = (*store)->begin_read();
    auto cur = lmdb::Cursor::open(*txn, (*store)->nodes);
    EXPECT_FALSE(*cur->first());
  }
  g = graph::Graph{};
  store->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quilfen
