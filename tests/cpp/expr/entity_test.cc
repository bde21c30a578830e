// Entity reads of the evaluator through the entity and property caches, on
// a real store: nodes and relationships held by id or as maps, label
// predicates, missing entities, nested entity-cache scopes and the property
// cache of read-only statements.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/expr/entity_cache.h"
#include "exec/expr/id_map.h"
#include "exec/expr/var_map.h"
#include "exec/row/row.h"
#include "expr/eval_test_util.h"
#include "graph/graph.h"
#include "graph/store.h"
#include "graph/txn/txn.h"

namespace quilfen::expr {
namespace {

using testing::eval_text;
using testing::J;

class EntityEval : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf_expr_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = graph::open_store(dir_, uint64_t{1} << 28);
    ASSERT_TRUE(s) << s.error().to_string();
    mdb_env_set_flags((*s)->env(), MDB_NOSYNC, 1);
    graph_ = std::make_unique<graph::Graph>(graph::Graph::over(*s));
    ctx_.graph = graph_.get();
    ctx_.caches = &caches_;

    auto txn = store().begin_write();
    ASSERT_TRUE(txn);
    std::vector<std::string> person{"Person", "Admin"};
    ann_ = *txn::create_node(store(), *txn, person, J(R"({"name": "Ann", "age": 30})"));
    bare_ = *txn::create_node(store(), *txn, {}, J(R"({"x": 1})"));
    knows_ = *txn::create_edge(store(), *txn, ann_, bare_, "KNOWS", J(R"({"since": 2020})"));
    ASSERT_TRUE(txn->commit());

    vars_.bind("n", RowSlot::node(ann_));
    vars_.bind("b", RowSlot::node(bare_));
    vars_.bind("r", RowSlot::relationship(knows_));
    vars_.bind("rs", RowSlot::relationships({knows_, knows_}));
    vars_.bind("ghost", RowSlot::node(999));
    vars_.bind("lost", RowSlot::relationship(999));
    // A node map carrying a stale copy of the properties.
    vars_.bind("p", RowSlot(J(R"({"__type__": "__Node__", "id": )" + std::to_string(ann_) +
                              R"(, "properties": {"name": "Old"}})")));
    vars_.bind("pr", RowSlot(J(R"({"__type__": "__Edge__", "id": )" + std::to_string(knows_) +
                               R"(, "properties": {}})")));
    vars_.bind("neg", RowSlot(J(R"({"__type__": "__Node__", "id": -3})")));
    layout_ = std::make_shared<binding::SlotLayout>();
    layout_->add("n");
  }

  void TearDown() override {
    graph_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const graph::GraphStore& store() const { return *graph_->store; }

  // Evaluates over the VarMap and over a Row with the same bindings.
  std::string both(const char* text) {
    row::Row row(layout_);
    vars_.for_each([&](std::string_view name, const RowSlot& slot) { row.set(name, slot); });
    std::string a = eval_text(ctx_, vars_, text);
    EXPECT_EQ(eval_text(ctx_, row, text), a) << "Row and VarMap differ: " << text;
    return a;
  }

  void update(uint64_t id, const char* props) {
    auto txn = store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn::update_node(store(), *txn, id, J(props)));
    ASSERT_TRUE(txn->commit());
  }

  std::string dir_;
  std::unique_ptr<graph::Graph> graph_;
  StatementCaches caches_;
  EvalContext ctx_;
  VarMap vars_;
  std::shared_ptr<binding::SlotLayout> layout_;
  uint64_t ann_ = 0, bare_ = 0, knows_ = 0;
};

TEST_F(EntityEval, PropertiesLabelsAndEntityMaps) {
  std::string ann = std::to_string(ann_), bare = std::to_string(bare_);
  std::string edge = R"({"__type__":"__Edge__","endNode":)" + bare + R"(,"id":)" +
                     std::to_string(knows_) + R"(,"properties":{"since":2020},"startNode":)" + ann +
                     "}";
  struct {
    const char* expr;
    std::string expected;
  } cases[] = {
      {"n.name", R"("Ann")"},
      {"n.missing", "null"},
      {"b", R"({"__type__":"__Node__","id":)" + bare + R"(,"properties":{"x":1}})"},
      {"r", edge},
      {"r.since", "2020"},
      {"rs", "[" + edge + "," + edge + "]"},
      {"rs.since", "error: TypeError: property access 'since' on a list of relationships"},
      {"n:Person", "true"},
      {"n:Admin", "true"},
      {"n:person", "false"},
      {"b:Person", "false"},
      {"r:KNOWS", "false"},
      {"rs:KNOWS", "false"},
      {"pr:KNOWS", "false"},
      {"p:Person", "true"},
      // A node's map bound to a name binds the node: property access and a
      // subscript both read its current properties.
      {"p.name", R"("Ann")"},
      {"p['name']", R"("Ann")"},
      {"pr.since", "2020"},
      {"ghost", "error: node not found: 999"},
      {"ghost.name", "error: node not found: 999"},
      {"ghost:Person", "false"},
      {"lost", "error: edge not found: 999"},
      {"lost.x", "error: edge not found: 999"},
      {"neg.name", "error: node not found: -3"},
      {"[x IN [n, b] | x.x]", "[null,1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(both(c.expr), c.expected) << c.expr;
}

TEST_F(EntityEval, ReadsWithoutGraphFail) {
  EvalContext bare;
  EXPECT_EQ(eval_text(bare, vars_, "n.name"), "error: no graph to read entities from");
  EXPECT_EQ(eval_text(bare, vars_, "n:Person"), "error: no graph to read entities from");
  EXPECT_EQ(eval_text(bare, vars_, "1 + 1"), "2");
  // The size of a walk's relationship list is known without reading one.
  EXPECT_EQ(eval_text(bare, vars_, "size(rs)"), "2");
  EXPECT_EQ(eval_text(bare, vars_, "rs[0]"), "error: no graph to read entities from");
}

// A statement that writes and then reads sees its own writes through its
// entity cache; a nested scope's entries vanish with it and leave the outer
// scope's intact; outside every scope nothing is cached.
TEST_F(EntityEval, NestedEntityCacheScopes) {
  ASSERT_FALSE(entity_cache_on(&caches_));
  cache_node(&caches_, ann_, {"Ignored"}, J(R"({"name": "Nobody"})"));
  EXPECT_EQ(both("n.name"), R"("Ann")");
  {
    EntityCacheGuard statement(&caches_);
    auto txn = store().begin_write();
    ASSERT_TRUE(txn);
    ctx_.txn = &*txn;
    // The write: a new node, entered into the cache as written.
    std::vector<std::string> labels{"New"};
    uint64_t id = *txn::create_node(store(), *txn, labels, J(R"({"k": 1})"));
    cache_node(&caches_, id, labels, J(R"({"k": 1})"));
    vars_.bind("fresh", RowSlot::node(id));
    EXPECT_EQ(both("fresh.k"), "1");
    EXPECT_EQ(both("fresh:New"), "true");
    // A property rewrite refreshes the entry, keeping its labels.
    ASSERT_TRUE(load_node(&caches_, store(), *txn, id, J(R"({"k": 2})")));
    EXPECT_EQ(both("fresh.k"), "2");
    EXPECT_EQ(both("fresh:New"), "true");
    // A node first met by the refresh takes its labels from the transaction.
    ASSERT_TRUE(load_node(&caches_, store(), *txn, ann_, J(R"({"name": "Anna"})")));
    EXPECT_EQ(both("[n.name, n:Person]"), R"(["Anna",true])");
    {
      EntityCacheGuard inner(&caches_);
      EXPECT_EQ(both("fresh.k"), "1");  // the store's state, not the outer cache
      cache_node(&caches_, id, {"Inner"}, J(R"({"k": 3})"));
      EXPECT_EQ(both("[fresh.k, fresh:Inner]"), "[3,true]");
    }
    EXPECT_EQ(both("[fresh.k, fresh:New, fresh:Inner]"), "[2,true,false]");
    auto loaded = load_node_properties(store(), *txn, id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(json::to_string(*loaded), R"({"k":1})");
    // A relationship refresh keeps type and endpoints from the record.
    ASSERT_TRUE(load_relationship(&caches_, store(), *txn, knows_, J(R"({"since": 1999})")));
    auto rel = cached_relationship(&caches_, knows_);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->type, "KNOWS");
    EXPECT_EQ(rel->source, ann_);
    EXPECT_EQ(both("r.since"), "1999");
    ASSERT_TRUE(load_relationship(&caches_, store(), *txn, 999, J("{}")));
    EXPECT_FALSE(cached_relationship(&caches_, 999));
    ctx_.txn = nullptr;
  }
  EXPECT_FALSE(entity_cache_on(&caches_));
  EXPECT_EQ(both("n.name"), R"("Ann")");
}

// A read-only statement decodes each record once: a change committed by
// someone else in between is not seen until the statement ends.
TEST_F(EntityEval, PropertyCacheServesOneStatement) {
  {
    PropertyCacheGuard statement(&caches_);
    EXPECT_EQ(both("n.name"), R"("Ann")");
    update(ann_, R"({"name": "Bob"})");
    EXPECT_EQ(both("[n.name, n.age]"), R"(["Ann",30])");
  }
  EXPECT_EQ(both("n.name"), R"("Bob")");
  update(ann_, R"({"name": "Cy"})");
  EXPECT_EQ(both("n.name"), R"("Cy")");  // caching off: every read goes to the store
}

// The statement caches' id map against std::map: ids at both ends of the
// range, clustered ids that share probe runs, replacement, growth.
TEST(IdMapTest, AgreesWithOrderedMap) {
  IdMap<uint64_t> flat;
  std::map<uint64_t, uint64_t> oracle;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ids = {0, 1, ~uint64_t{0}, uint64_t{1} << 63};
  for (uint64_t i = 0; i < 3000; ++i) ids.push_back(i % 3 == 0 ? rng() : 1000 + i / 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    flat.insert_or_assign(ids[i], i);
    oracle[ids[i]] = i;
  }
  EXPECT_EQ(flat.size(), oracle.size());
  for (const auto& [id, value] : oracle) {
    const uint64_t* found = flat.find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(*found, value) << id;
  }
  for (uint64_t id : {uint64_t{2}, uint64_t{999}, uint64_t{5000}})
    EXPECT_EQ(flat.find(id), nullptr);
  IdMap<uint64_t> empty;
  EXPECT_EQ(empty.find(0), nullptr);
}

// The distinct set against std::set: numbers far past the bitmap first (kept
// in the map), then enough small ones that the bitmap grows over them, so
// each is still taken once; the ends of the range; repeats.
TEST(IdSetTest, TakesEachNumberOnce) {
  IdSet set;
  std::set<uint64_t> oracle;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> numbers = {~uint64_t{0}, uint64_t{1} << 63, 5000, 5001, 70000, 0};
  for (uint64_t i = 0; i < 20000; ++i) {
    numbers.push_back(i % 5 == 0 ? rng() : rng() % (i + 64));
    if (i % 7 == 0) numbers.push_back(70000 - i);
  }
  for (uint64_t n : numbers) {
    EXPECT_EQ(set.insert(n), oracle.insert(n).second) << n;
    EXPECT_EQ(set.size(), oracle.size());
  }
  for (uint64_t n : numbers) EXPECT_FALSE(set.insert(n)) << n;
}

// Erasing against std::map and std::set, interleaved with inserts, so that
// erased entries leave gaps inside the probe runs of full tables and later
// lookups must still find what lies past them; in the set, numbers in the
// bitmap and in the map alike.
TEST(IdSetTest, EraseKeepsTheOthersFound) {
  IdMap<uint64_t> flat;
  std::map<uint64_t, uint64_t> map_oracle;
  IdSet set;
  std::set<uint64_t> oracle;
  std::mt19937_64 rng(13);
  for (uint64_t i = 0; i < 40000; ++i) {
    const uint64_t n = i % 3 == 0 ? rng() % 4096 : (rng() % 2 ? rng() % 3000 : rng() >> 8);
    if (rng() % 3 == 0) {
      EXPECT_EQ(flat.erase(n), map_oracle.erase(n) == 1) << n;
      EXPECT_EQ(set.erase(n), oracle.erase(n) == 1) << n;
    } else {
      flat.insert_or_assign(n, i);
      map_oracle[n] = i;
      EXPECT_EQ(set.insert(n), oracle.insert(n).second) << n;
    }
    ASSERT_EQ(flat.size(), map_oracle.size());
    ASSERT_EQ(set.size(), oracle.size());
  }
  for (const auto& [id, value] : map_oracle) {
    const uint64_t* found = flat.find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(*found, value) << id;
  }
  for (uint64_t n : oracle) EXPECT_TRUE(set.contains(n)) << n;
  for (uint64_t n = 0; n < 5000; ++n) {
    EXPECT_EQ(set.contains(n), oracle.count(n) == 1) << n;
    EXPECT_EQ(flat.find(n) != nullptr, map_oracle.count(n) == 1) << n;
  }
  for (uint64_t n : std::set<uint64_t>(oracle)) EXPECT_TRUE(set.erase(n)) << n;
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(0));
}

}  // namespace
}  // namespace quilfen::expr
