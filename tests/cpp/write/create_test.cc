// create_pattern below the front end: what it reuses, what it binds, and
// the relationships the front end never lets CREATE write but MERGE does.
#include "exec/write/create.h"

#include <gtest/gtest.h>

#include "exec/read/pipeline.h"
#include "graph/graph.h"
#include "graph/node.h"
#include "graph/test_util.h"
#include "graph/write.h"
#include "own_query.h"
#include "parser/parse.h"

namespace quilfen::write {
namespace {

using expr::VarMap;
using row::RowSlot;

// Fixture that hands parsed patterns straight to create_pattern, so a test can choose the bindings
// or edit the pattern before it is written.
class CreatePatternTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }

  static parser::Pattern pattern(std::string_view create_text) {
    auto parsed = parser::parse_query(create_text);
    EXPECT_TRUE(parsed) << parsed.error();
    // Only the first pattern of the CREATE is taken; tests put everything they need into one.
    return parsed->statement.get<parser::Statement::CreatePattern>().patterns.at(0);
  }

  // Runs create_pattern inside a write scope and evaluates expressions against that scope's
  // transaction. Graph errors come back as strings.
  CreateResult create(const parser::Pattern& p, const VarMap& bindings) {
    return graph::write(
        g_,
        [&](graph::WriteScope& scope) {
          // Named rather than temporary because qc below refers into it.
          const testing::OwnQuery own(g_, params_);
          const exec::QueryContext& qc = own.query;
          return create_pattern(scope, p, bindings, qc.eval_context(&scope.txn));
        },
        [](const graph::GraphError& e) { return e.to_string(); });
  }

  // Gives nullopt both for an unbound name and for one bound to something other than a node id, so
  // neither can pass for node 0.
  static std::optional<uint64_t> node_of(const VarMap& m, std::string_view name) {
    const RowSlot* s = m.get(name);
    if (s == nullptr) return std::nullopt;
    if (const auto* id = std::get_if<RowSlot::NodeId>(&s->v)) return id->id;
    return std::nullopt;
  }

  graph::Graph g_;
  ValueMap params_;
};

TEST_F(CreatePatternTest, BoundNodeIsReusedWithoutEvaluatingItsMap) {
  ASSERT_TRUE(create(pattern("CREATE (a:Old {v: 1})"), {}));
  VarMap bindings;
  bindings.bind("a", RowSlot::node(0));
  // Present only to show that the result leaves out bindings the pattern does not name.
  bindings.bind("other", Value::integer(-1));
  // The reused node's labels and failing map are ignored.
  auto r = create(pattern("CREATE (a:New {x: 1 / 0})-[t:T]->(b)"), bindings);
  // Evaluating 1 / 0 would have failed the call, so success shows that the map was skipped.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);  // a (reused start), t and b; not the caller's other bindings
  EXPECT_EQ(node_of(*r, "a"), 0u);
  EXPECT_EQ(node_of(*r, "b"), 1u);
  EXPECT_TRUE(std::holds_alternative<RowSlot::RelId>(r->get("t")->v));
  EXPECT_EQ(*node::node_labels(*store_, 0), std::vector<std::string>{"Old"});
}

// A map that merely looks like a node is a value, not a NodeId slot, so a new node is created and
// a is rebound to it.
TEST_F(CreatePatternTest, NodeMapIsNotABoundNode) {
  VarMap bindings;
  bindings.bind("a", Value::map(ValueMap::from_entries({{"__type__", Value::string("Node")}})));
  auto r = create(pattern("CREATE (a:L)"), bindings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(node_of(*r, "a"), 0u);
  EXPECT_EQ(*node::node_labels(*store_, 0), std::vector<std::string>{"L"});
}

TEST_F(CreatePatternTest, UntypedAndUndirectedRelationships) {
  parser::Pattern p = pattern("CREATE (a)<-[:T]-(b)");
  p.rels[0].rel.rel_type.reset();
  p.rels[0].rel.is_incoming = false;
  p.rels[0].rel.is_undirected = true;  // as MERGE hands it over
  ASSERT_TRUE(create(p, {}));
  auto edge = node::get_edge(*store_, 0);
  ASSERT_TRUE(edge && edge->has_value());
  // The text's arrow pointed from b to a; with is_incoming cleared, the undirected relationship is
  // stored left to right, from node 0 to node 1.
  EXPECT_EQ((*edge)->src, 0u);
  EXPECT_EQ((*edge)->dst, 1u);
  auto rtxn = store_->begin_read();
  ASSERT_TRUE(rtxn);
  // The edge holds only a type id, so its name is looked up in a read transaction.
  auto name = store_->name_for_id(*rtxn, "type:", (*edge)->edge_type);
  ASSERT_TRUE(name && name->has_value());
  EXPECT_EQ(**name, "EDGE");
}

}  // namespace
}  // namespace quilfen::write
