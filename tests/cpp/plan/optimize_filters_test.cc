// Filter extraction, conjunct splitting, trivially-true removal and
// predicate push-down, through the optimizer entry and the passes alone.
#include <gtest/gtest.h>

#include <cmath>

#include "binding/expr_text.h"
#include "plan/optimize/filters.h"
#include "plan/optimize/optimize.h"
#include "plan/optimize/push_down.h"
#include "plan_test_util.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;
using logical::FilterPredicate;
using parser::Expr;
using parser::Literal;
using plan_testing::plan_of;

// EXPLAIN text, except that a Filter on a general expression shows the
// expression instead of "expr".
std::string render(const LogicalPlan& plan, int depth = 0) {
  std::string line = explain::render_plan(plan);
  line.resize(line.find('\n'));
  if (const auto* f = plan.as<L::Filter>()) {
    if (const auto* e = f->expression.as<FilterPredicate::Expr>()) {
      line = "Filter " + binding::expr_to_text(e->expr);
    }
  }
  std::string out = std::string(2 * depth, ' ') + line + "\n";
  for (const LogicalPlan* child : plan.inputs()) out += render(*child, depth + 1);
  return out;
}

// The driver's filter steps alone (extraction, splitting, dropping,
// push-down, re-wrapping), so that join ordering does not move the sides.
LogicalPlan optimized(LogicalPlan plan) {
  const bool read_only = !logical::has_write_part(plan);
  PredicateList extracted, loose;
  LabelBindings labels;
  plan = extract_filters(std::move(plan), nullptr, read_only, false, extracted, labels);
  for (const ExtractedPredicate& p : extracted) split_conjuncts(p, loose);
  std::erase_if(loose, [](const ExtractedPredicate& p) { return !is_not_trivially_true(p); });
  plan = push_down_filters(std::move(plan), loose);
  for (ExtractedPredicate& p : loose) plan = L::Filter{std::move(plan), std::move(p.predicate)};
  return plan;
}

// The WHERE of `MATCH (a)-[r]->(b), (c) WHERE <text>` as a predicate.
FilterPredicate where(const std::string& text) {
  LogicalPlan plan = plan_of("MATCH (a)-[r]->(b), (c) WHERE " + text + " RETURN 1");
  for (const LogicalPlan* p = &plan; p;) {
    if (const auto* f = p->as<L::Filter>()) return f->expression;
    auto inputs = p->inputs();
    p = inputs.empty() ? nullptr : inputs.front();
  }
  ADD_FAILURE() << "no filter in the plan of " << text;
  return {};
}

LogicalPlan filter(LogicalPlan input, const std::string& text) {
  return L::Filter{std::move(input), where(text)};
}

LogicalPlan scan(const std::string& var) { return L::LabelScan{var, std::nullopt}; }

TEST(PushDown, PlannedQueries) {
  const std::pair<const char*, const char*> cases[] = {
      // Each conjunct lands directly above the lowest operator binding its
      // variables; at one operator the first in the list is innermost.
      {"MATCH (a)-[r]->(b) WHERE a.x = 1 AND b.y = 2 AND r.w > 3 RETURN a",
       "Project [a]\n"
       "  Filter r.w > 3\n"
       "    Filter b.y = 2\n"
       "      Expand a-[r:*]->b\n"
       "        Filter a.x = 1\n"
       "          LabelScan a:*\n"},
      // Neither side of the join binds both variables.
      {"MATCH (a), (b) WHERE a.id = b.ref RETURN a",
       "Project [a]\n"
       "  Filter a.id = b.ref\n"
       "    HashJoin\n"
       "      LabelScan a:*\n"
       "      LabelScan b:*\n"},
      // No variables: the first leaf on the left; a shared variable: left.
      {"MATCH (a)-->(b), (a)-->(c) WHERE $flag AND 1 = 2 AND a.x = 1 RETURN a",
       "Project [a]\n"
       "  HashJoin\n"
       "    Expand a-[_rel_0_0:*]->b\n"
       "      Filter a.x = 1\n"
       "        Filter 1 = 2\n"
       "          Filter $flag\n"
       "            LabelScan a:*\n"
       "    Expand a-[_rel_1_0:*]->c\n"
       "      LabelScan a:*\n"},
      // Pattern comprehensions count their outer references only.
      {"MATCH (a), (b) WHERE size([(a)-->(c) WHERE c.v > b.v | c]) > 0 "
       "AND size([(b)-->(c) | c.v]) > 1 RETURN a",
       "Project [a]\n"
       "  Filter size([(a)-->(c) WHERE c.v > b.v | c]) > 0\n"
       "    HashJoin\n"
       "      LabelScan a:*\n"
       "      Filter size([(b)-->(c) | c.v]) > 1\n"
       "        LabelScan b:*\n"},
      // Below a barrier everything is optimized on its own; above it the
      // barrier's names are all a predicate can be placed on.
      {"MATCH (a) WHERE a.x > 1 WITH a MATCH (a)-->(b) WHERE a.y > 2 RETURN b",
       "Project [b]\n"
       "  HashJoin\n"
       "    Filter a.y > 2\n"
       "      Project [a] [barrier]\n"
       "        Filter a.x > 1\n"
       "          LabelScan a:*\n"
       "    Expand a-[_rel_1_0:*]->b\n"
       "      LabelScan a:*\n"},
      // A projection alias that shadows a variable of its input is never
      // read below the projection.
      {"MATCH (x) WITH x.v AS x WHERE x > 1 RETURN x",
       "Project [x]\n"
       "  Project [x AS x] [barrier]\n"
       "    Filter x > 1\n"
       "      Project [x.v AS x]\n"
       "        LabelScan x:*\n"},
      // A write part's input is a region of its own.
      {"MATCH (a) WHERE a.x > 1 CREATE (b) RETURN b",
       "Project [b]\n"
       "  WritePart(Create)\n"
       "    Filter a.x > 1\n"
       "      LabelScan a:*\n"},
      // The optional side keeps its own filter.
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a",
       "Project [a]\n"
       "  HashJoin\n"
       "    LabelScan a:*\n"
       "    OptionalMatch null_vars=[a, b]\n"
       "      Filter b.x = 1\n"
       "        Expand a-[_rel_1_0:*]->b\n"
       "          LabelScan a:*\n"},
      // Written after the LIMIT, under the RETURN: filtered between them.
      {"MATCH (a) WITH a ORDER BY a.i SKIP 1 LIMIT 3 WHERE a.y = 2 RETURN a.i",
       "Project [a.i]\n"
       "  Filter a.y = 2\n"
       "    Limit skip=1 count=3\n"
       "      Sort [a.i ASC]\n"
       "        Project [a] [barrier]\n"
       "          LabelScan a:*\n"},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(render(optimized(plan_of(query))), expected) << query;
  }
}

TEST(PushDown, HandBuiltShapes) {
  auto expand = [](LogicalPlan input) {
    L::Expand e;
    e.input = std::move(input);
    e.src_var = "a";
    e.rel_var = "r";
    e.dst_var = "b";
    return LogicalPlan(std::move(e));
  };
  auto limit = [](LogicalPlan input) { return LogicalPlan(L::Limit{std::move(input), 0, 5}); };
  auto count_c = [](LogicalPlan input) {
    return LogicalPlan(
        L::Aggregate{std::move(input), {}, {{parser::AggFunc{}, Expr::CountStar{}, "c"}}});
  };
  const std::pair<LogicalPlan, const char*> cases[] = {
      // Each predicate stays on its side of the Limit.
      {filter(limit(filter(expand(scan("a")), "a.x = 1")), "b.y = 2"),
       "Filter b.y = 2\n"
       "  Limit skip=0 count=5\n"
       "    Expand a-[r:*]->b\n"
       "      Filter a.x = 1\n"
       "        LabelScan a:*\n"},
      // Two Limits deep, and back under both.
      {limit(filter(limit(filter(scan("a"), "a.x = 1")), "a.y = 2")),
       "Limit skip=0 count=5\n"
       "  Filter a.y = 2\n"
       "    Limit skip=0 count=5\n"
       "      Filter a.x = 1\n"
       "        LabelScan a:*\n"},
      // An aggregate places nothing; under a Limit its filter still stays
      // under the Limit.
      {limit(filter(count_c(scan("a")), "c > 1")),
       "Limit skip=0 count=5\n"
       "  Filter c > 1\n"
       "    Aggregate group=[] agg=[count(count(*)) AS c]\n"
       "      LabelScan a:*\n"},
      {filter(filter(count_c(scan("a")), "c > 1"), "a.x = 1"),
       "Filter c > 1\n"
       "  Aggregate group=[] agg=[count(count(*)) AS c]\n"
       "    Filter a.x = 1\n"
       "      LabelScan a:*\n"},
      // Nothing enters a procedure call or an optional side: leftovers are
      // stacked at the root in list order.
      {filter(L::Filter{L::ProcedureCall{scan("a"), {"label"}, {}},
                        FilterPredicate::Eq{Expr::variable("label"),
                                            Expr::Literal{Literal::Str{"A"}}}},
              "a.x = 1"),
       "Filter a.x = 1\n"
       "  Filter label = 'A'\n"
       "    ProcedureCall(label)\n"
       "      LabelScan a:*\n"},
      {filter(L::HashJoin{scan("a"), L::OptionalMatch{expand(scan("a")), {"r", "b"}, std::nullopt}},
              "b.y = 2"),
       "Filter b.y = 2\n"
       "  HashJoin\n"
       "    LabelScan a:*\n"
       "    OptionalMatch null_vars=[r, b]\n"
       "      Expand a-[r:*]->b\n"
       "        LabelScan a:*\n"},
  };
  for (const auto& [plan, expected] : cases) {
    std::string before = render(plan);
    EXPECT_EQ(render(optimized(plan)), expected) << before;
  }
}

TEST(PushDown, MeetingAFilterIsAnInternalError) {
  PredicateList list;
  try {
    push_down_filters(filter(scan("a"), "a.x = 1"), list);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: Filter operators must be extracted "
                 "prior to pushdown optimization");
  }
}

TEST(Extraction, OrderAndLimitDepth) {
  // Bottom-up along each input, left before right, one depth per Limit.
  LogicalPlan join = L::HashJoin{filter(scan("a"), "a.l = 1"), filter(scan("b"), "b.r = 1")};
  LogicalPlan plan = filter(
      L::Limit{filter(filter(std::move(join), "a.one = 1"), "a.two = 1"), 0, 1}, "a.top = 1");
  PredicateList out;
  LabelBindings labels;
  LogicalPlan rest = extract_filters(std::move(plan), nullptr, true, false, out, labels);
  EXPECT_EQ(render(rest),
            "Limit skip=0 count=1\n  HashJoin\n    LabelScan a:*\n    LabelScan b:*\n");
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const ExtractedPredicate& p : out) {
    got.emplace_back(render(L::Filter{scan("x"), p.predicate}).substr(7), p.limit_depth);
    got.back().first.resize(got.back().first.find('\n'));
  }
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"a.l = 1", 1}, {"b.r = 1", 1}, {"a.one = 1", 1}, {"a.two = 1", 1}, {"a.top = 1", 0}};
  EXPECT_EQ(got, expected);
}

TEST(Extraction, SplitConjuncts) {
  PredicateList out;
  split_conjuncts({where("a.x = 1 AND (b.y = 2 AND c.z = 3)"), 2}, out);
  split_conjuncts({where("a.x = 1 OR b.y = 2"), 0}, out);
  split_conjuncts({where("a.q = 5"), 0}, out);
  ASSERT_EQ(out.size(), 5u);
  const char* texts[] = {"a.x = 1", "b.y = 2", "c.z = 3", "a.x = 1 OR b.y = 2"};
  for (size_t i = 0; i < 4; ++i) {
    const auto* e = out[i].predicate.as<FilterPredicate::Expr>();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(binding::expr_to_text(e->expr), texts[i]);
    EXPECT_EQ(out[i].limit_depth, i < 3 ? 2u : 0u);
  }
  EXPECT_TRUE(out[4].predicate.is<FilterPredicate::Eq>());
}

TEST(Extraction, TriviallyTrue) {
  auto lit = [](Literal l) { return Expr(Expr::Literal{std::move(l)}); };
  auto list = [](std::vector<Literal> items) { return Literal(Literal::List{std::move(items)}); };
  const Literal one = Literal::Int{1}, null = Literal::Null{};
  const double nan = std::nan("");
  struct Case {
    FilterPredicate p;
    bool kept;
  };
  const Case cases[] = {
      {FilterPredicate::Expr{lit(Literal::Bool{true})}, false},
      {FilterPredicate::Expr{lit(Literal::Bool{false})}, true},
      {FilterPredicate::Ne{lit(Literal::Str{"a"}), lit(Literal::Str{"b"})}, false},
      {FilterPredicate::Ne{lit(Literal::Str{"a"}), lit(Literal::Str{"a"})}, true},
      {FilterPredicate::Ne{lit(Literal::Int{2}), lit(Literal::Float{3.5})}, false},
      {FilterPredicate::Ne{lit(one), lit(Literal::Float{1.0})}, true},
      {FilterPredicate::Ne{lit(Literal::Bool{true}), lit(Literal::Bool{false})}, false},
      {FilterPredicate::Ne{lit(Literal::Str{"a"}), lit(one)}, true},
      {FilterPredicate::Ne{lit(null), lit(one)}, true},
      {FilterPredicate::Ne{lit(list({one})), lit(list({}))}, true},
      {FilterPredicate::Ne{lit(Literal::Float{nan}), lit(Literal::Float{nan})}, false},
      {FilterPredicate::Eq{lit(one), lit(one)}, false},
      {FilterPredicate::Eq{lit(one), lit(Literal::Float{1.0})}, true},
      {FilterPredicate::Eq{lit(null), lit(null)}, true},
      {FilterPredicate::Eq{lit(Literal::Float{nan}), lit(Literal::Float{nan})}, true},
      {FilterPredicate::Eq{Expr::Param{"p"}, Expr::Param{"p"}}, true},
      {FilterPredicate::Eq{lit(list({one, list({one})})), lit(list({one, list({one})}))}, false},
      {FilterPredicate::Eq{lit(list({one})), lit(list({one, one}))}, true},
      // A null inside a list makes the equality null, never true.
      {FilterPredicate::Eq{lit(list({null})), lit(list({null}))}, true},
      {FilterPredicate::Eq{lit(list({one, list({null})})), lit(list({one, list({null})}))}, true},
      {FilterPredicate::Lt{lit(one), lit(Literal::Int{2})}, true},
      {FilterPredicate::HasLabel{"a", "A"}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_not_trivially_true({cases[i].p, 0}), cases[i].kept) << "case " << i;
  }
  EXPECT_TRUE(literals_equal(list({null}), list({null})));
  EXPECT_FALSE(literals_equal(Literal::Str{"ab"}, Literal::Str{"a"}));
}

TEST(Extraction, TriviallyTrueConjunctsLeaveThePlan) {
  EXPECT_EQ(render(optimized(plan_of("MATCH (a) WHERE true AND a.x = 1 AND 1 = 1 RETURN a"))),
            "Project [a]\n  Filter 1 = 1\n    Filter a.x = 1\n      LabelScan a:*\n");
  EXPECT_EQ(render(optimized(plan_of("MATCH (a) WHERE 'x' <> 'y' RETURN a"))),
            "Project [a]\n  LabelScan a:*\n");
}

// The walk starts at the root: a label test above a scan comes first.
TEST(LabelBindings, ScansSeeksAndLabelTests) {
  LogicalPlan plan = plan_of("MATCH (a:A:B)-->(b:C:A:C), (c), (d:D) RETURN a");
  plan = L::HashJoin{std::move(plan),
                     L::CorrelatedIndexSeek{L::NodeIndexScan{"e", "E", "k", Expr::Param{"v"}}, "f",
                                            std::string("F"), std::nullopt, Expr::Param{"w"}}};
  LabelBindings bindings;
  collect_label_bindings(plan, bindings);
  const LabelBindings expected = {
      {"a", {"B", "A"}}, {"b", {"C", "A"}}, {"d", {"D"}}, {"e", {"E"}}, {"f", {"F"}}};
  EXPECT_EQ(bindings, expected);
}

}  // namespace
}  // namespace quilfen::optimize
