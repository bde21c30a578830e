// Join ordering and expand-chain reseeding on hand-built plans, with the
// statistics of small databases.
#include <gtest/gtest.h>

#include "plan/estimate_fixture.h"
#include "plan/explain.h"
#include "plan/optimize/join_order.h"

namespace quilfen {
namespace {

using namespace testing::plans;
using optimize::ExtractedPredicate;
using optimize::PredicateList;

std::string text(const LP& plan) { return explain::render_plan(plan); }

// Each entry ends in a space, so an empty list gives an empty text. Only label tests are spelt
// out; other predicates show as "cmp" with their limit depth.
std::string text(const PredicateList& list) {
  std::string out;
  for (const ExtractedPredicate& p : list) {
    if (const auto* has = p.predicate.as<FilterPredicate::HasLabel>()) {
      out += has->variable + ":" + has->label;
    } else {
      out += "cmp";
    }
    out += "@" + std::to_string(p.limit_depth) + " ";
  }
  return out;
}

ExtractedPredicate has_label(std::string var, std::string label, uint64_t depth = 0) {
  return {FilterPredicate::HasLabel{std::move(var), std::move(label)}, depth};
}

// Big holds 1000 nodes, Small 10 and Same 10, so a pair of labels gives either a clear difference
// (1000 against 10) or an exact tie (10 against 10).
class JoinOrderTest : public testing::StatsGraphTest {
 protected:
  void SetUp() override {
    StatsGraphTest::SetUp();
    add_nodes(1000, {"Big"});
    add_nodes(10, {"Small"});
    add_nodes(10, {"Same"});
  }
  optimize::Stats stats() const { return &graph_; }
};

TEST_F(JoinOrderTest, LargerEstimateGoesLeft) {
  LP small_left = LP::HashJoin{scan("a", "Small"), scan("b", "Big")};
  EXPECT_EQ(text(optimize::order_join_inputs(small_left, stats(), {})),
            "HashJoin\n  LabelScan b:Big\n  LabelScan a:Small\n");
  // At 10 against 10 the order stays, so a swap takes a strictly larger right side.
  LP equal = LP::HashJoin{scan("a", "Small"), scan("b", "Same")};
  EXPECT_EQ(text(optimize::order_join_inputs(equal, stats(), {})), text(equal));
  // Without statistics a labelled scan estimates 1, an unlabelled one 1000.
  EXPECT_EQ(text(optimize::order_join_inputs(small_left, nullptr, {})), text(small_left));
  // The estimates are 1 on the left and 1000 on the right: without statistics the label Big counts
  // for nothing, so b moves left.
  LP any_right = LP::HashJoin{scan("a", "Big"), scan("b")};
  EXPECT_EQ(text(optimize::order_join_inputs(any_right, nullptr, {})),
            "HashJoin\n  LabelScan b:*\n  LabelScan a:Big\n");
}

TEST_F(JoinOrderTest, NestedJoinsAreOrderedChildrenFirst) {
  // The inner join swaps; the outer then compares 10 x 1000 with 1000.
  LP inner = LP::HashJoin{scan("a", "Small"), scan("b", "Big")};
  // The last field of Project is its barrier flag. With false the pass goes through to the join
  // below; the same inner join under true, further down, keeps its order.
  LP outer = LP::Project{LP::HashJoin{scan("c", "Big"), inner}, {}, false};
  EXPECT_EQ(text(optimize::order_join_inputs(outer, stats(), {})),
            "Project []\n"
            "  HashJoin\n"
            "    HashJoin\n"
            "      LabelScan b:Big\n"
            "      LabelScan a:Small\n"
            "    LabelScan c:Big\n");
  // A barrier's subtree is left as it is.
  LP barrier = LP::Project{inner, {}, true};
  EXPECT_EQ(text(optimize::order_join_inputs(barrier, stats(), {})), text(barrier));
}

TEST_F(JoinOrderTest, OptionalSideMayMoveLeftButAWriteNeverMovesRight) {
  LP optional =
      LP::HashJoin{scan("a", "Small"), LP::OptionalMatch{scan("b", "Big"), {"b"}, std::nullopt}};
  EXPECT_EQ(text(optimize::order_join_inputs(optional, stats(), {})),
            "HashJoin\n  OptionalMatch null_vars=[b]\n    LabelScan b:Big\n  LabelScan a:Small\n");

  LP write = LP::WritePart{LP::SingleRow{}, parser::Clause{parser::Clause::Create{}}};
  // The right side holds 1000 nodes, but a swap would put the write on the right, so the plan
  // comes back unchanged.
  LP join = LP::HashJoin{write, scan("b", "Big")};
  EXPECT_EQ(text(optimize::order_join_inputs(join, stats(), {})), text(join));
}

class ReseedTest : public JoinOrderTest {
 protected:
  // A one-hop chain a -[:R]-> b under the given plan position.
  LP chain(std::string root_label = "Big") { return expand(scan("a", root_label), "a", "b", "R"); }
  // The plan is taken by value and the list by reference, so a test can compare with the plan it
  // passed in and see which label tests were removed or put back.
  std::string reseed(LP plan, PredicateList& list, optimize::Stats s) {
    return text(optimize::reseed_expand_chains(std::move(plan), list, s, 0));
  }
};

TEST_F(ReseedTest, FewerNodesAtTheFarEndReseeds) {
  PredicateList list{has_label("b", "Small"), has_label("a", "Big")};
  EXPECT_EQ(reseed(chain(), list, stats()),
            "Expand b<-[_r_a:R]-a\n"
            "  LabelScan b:Small\n");
  // The scan of b:Small now does the work of that label test, so it leaves the list. The old
  // root's label is no longer checked by a scan and comes back as a predicate; it is not merged
  // with the a:Big already listed, hence two.
  EXPECT_EQ(text(list), "a:Big@0 a:Big@0 ");
  // A root of every node reads at least what any label holds.
  PredicateList unlabelled{has_label("b", "Small")};
  EXPECT_EQ(reseed(expand(scan("a"), "a", "b", "R"), unlabelled, stats()),
            "Expand b<-[_r_a:R]-a\n"
            "  LabelScan b:Small\n");
  EXPECT_EQ(text(unlabelled), "");

  struct Case {
    const char* name;
    LP plan;
    PredicateList list;
    bool with_stats;
  };
  // Each case lacks one condition for reseeding. A far end of 10 nodes against a root of 10 is a
  // tie and stays, as does 1000 against 10. In the fourth case the only label test is on the root
  // a, so b has no label to scan.
  Case unchanged[] = {
      {"equal counts", chain("Same"), {has_label("b", "Small")}, true},
      {"more nodes at the far end", chain("Small"), {has_label("b", "Big")}, true},
      {"no statistics", chain(), {has_label("b", "Small")}, false},
      {"far end without a label", chain(), {has_label("a", "Small")}, true},
      {"root variable again",
       expand(scan("a", "Big"), "a", "a", "R"),
       {has_label("a", "Small")},
       true},
      {"under an Unwind", unwind(chain()), {has_label("b", "Small")}, true},
  };
  for (Case& c : unchanged) {
    std::string before = text(c.list);
    EXPECT_EQ(reseed(c.plan, c.list, c.with_stats ? stats() : nullptr), text(c.plan)) << c.name;
    EXPECT_EQ(text(c.list), before) << c.name;
  }
}

TEST_F(ReseedTest, HopsThatCannotBeReversed) {
  auto with = [&](auto change) {
    LP p = chain();
    change(p.get<LP::Expand>());
    return p;
  };
  // Counts alone would favour the 10 nodes of Small over the 1000 of Big, so it is the form of the
  // hops that holds these back. In the fourth plan both hops leave from a.
  LP cases[] = {
      with([](LP::Expand& e) { e.is_var_length = true; }),
      with([](LP::Expand& e) { e.max_hops = 2; }),
      with([](LP::Expand& e) { e.needs_path = true; }),
      // Two hops that do not form one path.
      expand(chain(), "a", "c", "R"),
      // Two hops ending at the same variable.
      expand(chain(), "b", "b", "R"),
  };
  for (const LP& c : cases) {
    PredicateList list{has_label("b", "Small"), has_label("c", "Small")};
    EXPECT_EQ(reseed(c, list, stats()), text(c));
  }
}

TEST_F(ReseedTest, LongChainReversesEveryHop) {
  // a -[:R]-> b <-[:S]- c -[:U]- d, d the far end.
  LP p = expand(expand(chain(), "b", "c", "S", true), "c", "d", "U");
  p.get<LP::Expand>().is_undirected = true;
  // The chain sits at depth 1, below the Limit, while these two tests are at 0 and 2; both are
  // dropped once the scan reads d:Small.
  PredicateList list{has_label("d", "Small", 0), has_label("d", "Small", 2)};
  LP out = optimize::reseed_expand_chains(LP::Limit{p, 0, 3}, list, stats(), 0);
  EXPECT_EQ(text(out),
            "Limit skip=0 count=3\n"
            "  Expand b<-[_r_a:R]-a\n"
            "    Expand c-[_r_b:S]->b\n"
            "      Expand d-[_r_c:U]->c\n"
            "        LabelScan d:Small\n");
  EXPECT_EQ(text(list), "a:Big@1 ");
  // The reversed hops keep each other's relationships apart; the undirected
  // hop stays undirected (EXPLAIN does not show it).
  const auto& top = out.get<LP::Limit>().input->get<LP::Expand>();
  // The hop between a and b now runs last, so it has to exclude both relationships bound beneath
  // it, listed from the lowest hop up.
  EXPECT_EQ(top.unique_rels, (std::vector<std::string>{"_r_c", "_r_b"}));
  const auto& bottom = top.input->get<LP::Expand>().input->get<LP::Expand>();
  EXPECT_TRUE(bottom.is_undirected);
  EXPECT_FALSE(bottom.is_incoming);
}

TEST_F(ReseedTest, IndexedEqualityDecidesBeforeCounts) {
  // Both ends are Person with 3 nodes, so the counts tie and only an index can tip the choice. No
  // node has the property "unused", which leaves that index empty.
  add_nodes(3, {"Person"}, [](size_t i) {
    ValueMap m;
    m.set("email", Value::string("p" + std::to_string(i)));
    return Value::map(std::move(m));
  });
  ASSERT_TRUE(graph_.create_node_index("Person", "email", 0));
  ASSERT_TRUE(graph_.create_node_index("Person", "unused", 0));
  auto eq = [](std::string var, std::string key, parser::Expr value) {
    return ExtractedPredicate{FilterPredicate::Eq{prop(std::move(var), std::move(key)), value}, 0};
  };
  parser::Expr param = parser::Expr::Param{"e"};
  LP knows = expand(scan("a", "Person"), "a", "b", "KNOWS");
  const std::string reversed = "Expand b<-[_r_a:KNOWS]-a\n  LabelScan b:Person\n";

  PredicateList far{has_label("b", "Person"), eq("b", "email", param)};
  EXPECT_EQ(reseed(knows, far, stats()), reversed);
  // The property may stand on either side of the equality, and the constant need not match an
  // entry: the emails are strings such as p0, yet 1 still reseeds.
  PredicateList flipped{has_label("b", "Person"),
                        {FilterPredicate::Eq{lit(1), prop("b", "email")}, 0}};
  EXPECT_EQ(reseed(knows, flipped, stats()), reversed);

  struct Case {
    const char* name;
    PredicateList list;
  };
  // With both ends indexed the counts decide, and 3 against 3 stays. An equality with a.email has
  // no value until a is bound, so it cannot start the chain at b. An equality wrapped in a general
  // expression is not taken as one.
  Case unchanged[] = {
      {"both ends indexed, equal counts",
       {has_label("b", "Person"), eq("b", "email", param), eq("a", "email", lit(2))}},
      {"start indexed", {has_label("b", "Person"), eq("a", "email", param)}},
      {"index without entries", {has_label("b", "Person"), eq("b", "unused", param)}},
      {"not a constant", {has_label("b", "Person"), eq("b", "email", prop("a", "email"))}},
      {"inside an expression",
       {has_label("b", "Person"),
        {FilterPredicate::Expr{
             parser::Expr::BinaryOp{parser::BinOp::Eq, prop("b", "email"), param}},
         0}}},
  };
  for (Case& c : unchanged) EXPECT_EQ(reseed(knows, c.list, stats()), text(knows)) << c.name;
}

}  // namespace
}  // namespace quilfen
