// EXPLAIN lines of every operator kind, built by hand: most of them come
// only from optimizer rewrites.
#include <gtest/gtest.h>

#include "plan/explain.h"

namespace quilfen::explain {
namespace {

using logical::LogicalPlan;
using logical::VertexCmp;
using logical::VertexPred;
using parser::Expr;
using parser::Literal;

// These helpers build expressions and plans without the parser, so each test controls exactly the
// fields the renderer sees.
Expr var(const char* name) { return Expr::variable(name); }
Expr prop(const char* v, const char* k) { return Expr::Prop{v, k}; }
Expr lit(Literal l) { return Expr::Literal{std::move(l)}; }
Expr num(int64_t i) { return lit(Literal::Int{i}); }
// A scan without a label, which prints as a:* and serves as the usual input below.
LogicalPlan scan(const char* v) { return LogicalPlan::LabelScan{v, std::nullopt}; }

// Renders the whole plan, inputs included, so expected texts also carry the child lines. Taking a
// LogicalPlan lets the tests pass an operator struct directly.
std::string line(LogicalPlan plan) { return render_plan(plan); }

TEST(ExplainRender, OperatorLines) {
  using L = LogicalPlan;
  // The inner braces fill the hop's fields by position: source, relationship, target, type,
  // incoming, undirected, minimum and maximum hops, then the rest. The input plan follows outside
  // them. Inserting a field in the struct shifts these values, here and in the other tests that
  // build an Expand.
  L::Expand expand{{"a", "r", "b", "T", false, false, 1, 1, {}, false, false, {}, {}, false},
                   scan("a")};
  // Each bound is followed by its own inclusive flag, so 18 with true and 65 with false print as
  // >=18 AND <65.
  L::NodeRangeScan range{"n", "P", "age", num(18), true, num(65), false};
  L::MultiwayJoin closing{{"a", "b", std::nullopt, "r", false, false, {}}, scan("a")};
  L::ExpandIntersect intersect{{"a", "r", "b", "T", false, {}, "c", std::nullopt, "s", true, {}},
                               scan("a")};
  // Three relationship types, three vertex labels and the output name. A missing type prints as *
  // and a missing label prints nothing; the letters a, b and c in the text come from the renderer,
  // since the plan holds no variables.
  L::TriangleCount triangles{{"T", std::nullopt, "U"}, {"A", std::nullopt, std::nullopt}, "n"};
  // The fields left unset matter too: with no counted label or property the other end prints as a
  // bare (c) and the aggregate as count(*).
  L::GroupedDegree degree;
  degree.rel_type = "FOLLOWS";
  degree.group_label = "Person";
  degree.group_var = "p";
  degree.group_by.push_back({prop("p", "name"), std::nullopt});
  degree.output = "cnt";
  L::VectorTopK topk{"n", "Doc", Expr::Param{"q"}, 5, {}, std::nullopt};

  // Each text is the complete rendering, with every input on its own line two spaces deeper than
  // its operator. Two rows pin less obvious choices: a correlated seek without a property compares
  // id(b:*), and a Remove clause prints under the generic name WritePart while Merge prints its
  // own.
  const std::pair<LogicalPlan, const char*> cases[] = {
      {L::SingleRow{}, "SingleRow\n"},
      {L::Unwind{L(L::SingleRow{}), var("xs"), "x"}, "Unwind xs AS x\n  SingleRow\n"},
      {L::LabelScan{"n", "Person"}, "LabelScan n:Person\n"},
      {L::NodeByIdSeek{"n", std::nullopt, num(7)}, "NodeByIdSeek n:* id=7\n"},
      {L::NodeIndexScan{"n", "P", "email", lit(Literal::Str{"x@y"})},
       "NodeIndexScan n:P.email = 'x@y'\n"},
      {L::CorrelatedIndexSeek{scan("a"), "b", "P", "k", prop("a", "k")},
       "CorrelatedIndexSeek b:P.k = a.k\n  LabelScan a:*\n"},
      {L::CorrelatedIndexSeek{scan("a"), "b", std::nullopt, std::nullopt, prop("a", "ref")},
       "CorrelatedIndexSeek id(b:*) = a.ref\n  LabelScan a:*\n"},
      {range, "NodeRangeScan n:P.age >=18 AND <65\n"},
      {expand, "Expand a-[r:T]->b\n  LabelScan a:*\n"},
      {L::Filter{scan("a"), logical::FilterPredicate::Ne{prop("a", "x"), Expr::Param{"p"}}},
       "Filter a.x <> $p\n  LabelScan a:*\n"},
      {L::Project{scan("a"), {{var("a"), std::nullopt}, {prop("a", "x"), "y"}}, true},
       "Project [a, a.x AS y] [barrier]\n  LabelScan a:*\n"},
      {L::HashJoin{scan("a"), scan("b")}, "HashJoin\n  LabelScan a:*\n  LabelScan b:*\n"},
      {L::Sort{scan("a"), {{prop("a", "x"), true}, {var("a"), false}}},
       "Sort [a.x ASC, a DESC]\n  LabelScan a:*\n"},
      {L::Limit{scan("a"), 2, 3}, "Limit skip=2 count=3\n  LabelScan a:*\n"},
      {L::OptionalMatch{scan("a"), {"a", "r"}, std::nullopt},
       "OptionalMatch null_vars=[a, r]\n  LabelScan a:*\n"},
      {L::OptionalMatch{scan("c"),
                        {"c"},
                        logical::FilterPredicate::Eq{parser::Expr::Prop{"c", "name"},
                                                     parser::Expr::Prop{"p", "city"}}},
       "OptionalMatch null_vars=[c] condition=c.name = p.city\n  LabelScan c:*\n"},
      {L::ProcedureCall{L(L::SingleRow{}), {"x", "y"}, {}}, "ProcedureCall(x, y)\n  SingleRow\n"},
      {L::WritePart{L(L::SingleRow{}), parser::Clause::Merge{}}, "WritePart(Merge)\n  SingleRow\n"},
      {L::WritePart{L(L::SingleRow{}), parser::Clause::Remove{}},
       "WritePart(WritePart)\n  SingleRow\n"},
      {closing, "MultiwayJoin (a->[r:*]->b)\n  LabelScan a:*\n"},
      {intersect, "ExpandIntersect (a-[r:T]->b<-[s:*]-c)\n  LabelScan a:*\n"},
      {triangles, "TriangleCount (a:A)-[:T]->(b)-[:*]->(c)-[:U]->(a) AS n\n"},
      {degree, "GroupedDegree (p:Person)-[:FOLLOWS]->(c) group=[p.name] count(*) AS cnt\n"},
      {topk, "VectorTopK n:Doc order=vector_dist(n, $q) k=5\n"},
  };
  // The expected text doubles as the label that identifies a failing row.
  for (const auto& [plan, text] : cases) EXPECT_EQ(render_plan(plan), text) << text;
}

TEST(ExplainRender, ExpandHopsAndArrows) {
  // One row of hop settings with the single line expected for it; the remaining fields of the
  // Expand are the same for all rows.
  struct Hops {
    uint64_t min, max;
    bool var_length, incoming, undirected;
    const char* text;
  };
  // The first star stands for the missing type and the second opens the hop range, so **1 is an
  // untyped hop of variable length 1. The range appears only when var_length is set. Equal bounds
  // collapse to one number, and an unbounded maximum leaves the end open, as in 2.. for the third
  // row.
  const Hops cases[] = {
      {1, 1, false, false, false, "Expand a-[r:*]->b\n"},
      {1, 1, true, false, false, "Expand a-[r:**1]->b\n"},
      {2, logical::kUnboundedHops, true, false, false, "Expand a-[r:**2..]->b\n"},
      {3, 3, true, true, false, "Expand a<-[r:**3]-b\n"},
      {1, 5, true, false, false, "Expand a-[r:**1..5]->b\n"},
      // Undirected is not shown: the arrows follow is_incoming.
      {1, 1, false, false, true, "Expand a-[r:*]->b\n"},
      {1, 1, false, true, true, "Expand a<-[r:*]-b\n"},
  };
  for (const Hops& h : cases) {
    LogicalPlan::Expand e{{"a",
                           "r",
                           "b",
                           std::nullopt,
                           h.incoming,
                           h.undirected,
                           h.min,
                           h.max,
                           {},
                           false,
                           h.var_length,
                           {},
                           {},
                           false},
                          LogicalPlan(LogicalPlan::SingleRow{})};
    // Keeps the text up to and including the first newline, which drops the SingleRow line of the
    // input.
    EXPECT_EQ(render_plan(e).substr(0, render_plan(e).find('\n') + 1), h.text);
  }
  // Both direction flags are set. Undirected wins here and the arrows disappear, unlike in Expand,
  // where the incoming flag still decides them.
  LogicalPlan::MultiwayJoin j{{"a", "b", "T", "r", true, true, {}},
                              LogicalPlan(LogicalPlan::SingleRow{})};
  EXPECT_EQ(line(j), "MultiwayJoin (a-[r:T]-b)\n  SingleRow\n");
  // Clearing only the undirected flag brings the incoming direction back into the text.
  j.closing_is_undirected = false;
  EXPECT_EQ(line(j), "MultiwayJoin (a<-[r:T]<-b)\n  SingleRow\n");
}

// One operator is changed step by step, so each expectation depends on the assignments before it.
// With no bound at all the range prints as *.
TEST(ExplainRender, Ranges) {
  LogicalPlan::NodeRangeScan r{"n", "P", "x", std::nullopt, false, std::nullopt, false};
  EXPECT_EQ(line(r), "NodeRangeScan n:P.x *\n");
  r.lo = num(5);
  EXPECT_EQ(line(r), "NodeRangeScan n:P.x >5\n");
  // The lower bound has to go first, or the next text would show both bounds joined by AND.
  r.lo.reset();
  r.hi = lit(Literal::Float{2.5});
  r.hi_inclusive = true;
  EXPECT_EQ(line(r), "NodeRangeScan n:P.x <=2.5\n");
}

TEST(ExplainRender, DistinctAndDepth) {
  using L = LogicalPlan;
  EXPECT_EQ(line(L::Distinct{scan("a"), std::nullopt}), "Distinct\n  LabelScan a:*\n");
  // An empty column list is not the same as an absent one: it prints as [], while the absent list
  // above prints nothing.
  EXPECT_EQ(line(L::Distinct{scan("a"), std::vector<std::string>{}}),
            "Distinct []\n  LabelScan a:*\n");
  EXPECT_EQ(line(L::Distinct{scan("a"), std::vector<std::string>{"a", "b"}}),
            "Distinct [a, b]\n  LabelScan a:*\n");
  // Depth adds two spaces per level; the left subtree comes whole before the right.
  L join = L::HashJoin{L(L::Limit{scan("a"), 0, 1}), scan("b")};
  // The second argument is the starting depth, so the root begins at 2 x 2 = 4 spaces and its
  // inputs at 6.
  EXPECT_EQ(render_plan(join, 2),
            "    HashJoin\n      Limit skip=0 count=1\n        LabelScan a:*\n"
            "      LabelScan b:*\n");
}

// Marks follow the line's body in the order of their kinds, each once,
// wherever the marked operator stands: under another, in an optional
// expansion's branch, at the root.
TEST(ExplainRender, Marks) {
  using L = LogicalPlan;
  // This hop sits on a SingleRow, but inside the branch of an optional expansion that leaf is
  // expected to print as Argument.
  L::Expand hop{{"a", "r", "b", "T", false, false, 1, 1, {}, false, false, {}, {}, false},
                L(L::SingleRow{})};
  L plan = L::Project{L(L::OptionalExpand{scan("a"), L(std::move(hop)), {"r", "b"}, "_o"}),
                      {{var("a"), std::nullopt}},
                      true};
  // Marks belong to a plan node's address. These references therefore point into plan itself;
  // marking a copy of a node would have no effect on the rendering, and plan must stay in place
  // until it has been rendered.
  const L& optional = *plan.get<L::Project>().input;
  const L& branch = *optional.get<L::OptionalExpand>().branch;
  const L& leaf = *optional.get<L::OptionalExpand>().input;
  PlanMarks marks;
  // Added in the opposite order to the expected text, and repeated two lines below, to show that
  // neither insertion order nor duplicates reach the output.
  add_mark(marks, &plan, Mark::KeysBeforeProjection);
  add_mark(marks, &plan, Mark::ColumnPipeline);
  add_mark(marks, &plan, Mark::KeysBeforeProjection);
  add_mark(marks, &optional, Mark::UnmatchedOnly);
  add_mark(marks, &branch, Mark::CountedPerSource);
  add_mark(marks, &leaf, Mark::OnUnmatchedRows);
  EXPECT_EQ(render_plan(plan, 0, &marks),
            "Project [a] [barrier] [column pipeline] [keys before projection]\n"
            "  OptionalExpand null_vars=[r, b] [unmatched only]\n"
            "    LabelScan a:* [on unmatched rows]\n"
            "    Expand a-[r:T]->b [counted per source]\n"
            "      Argument\n");
  // Without marks, or with marks of other plans, the plain plan.
  PlanMarks other;
  // Has the same content as the leaf inside plan but lives at another address, so its mark must
  // not show up there.
  const L elsewhere = scan("a");
  add_mark(other, &elsewhere, Mark::MatchedOnly);
  EXPECT_EQ(render_plan(plan, 0, &other), render_plan(plan));
  EXPECT_EQ(render_plan(plan),
            "Project [a] [barrier]\n  OptionalExpand null_vars=[r, b]\n    LabelScan a:*\n"
            "    Expand a-[r:T]->b\n      Argument\n");
}

// The operator is extended and then stripped step by step, so every expected text includes
// whatever earlier steps left set.
TEST(ExplainRender, GroupedDegreeParts) {
  LogicalPlan::GroupedDegree d;
  // Puts the grouped vertex at the arrow's end, so the counted c is printed first; in the operator
  // table above the group comes first.
  d.group_is_dst = true;
  d.counted_label = "Post";
  // Naming a property turns count(*) into count(c.score).
  d.counted_nonnull_prop = "score";
  d.group_var = "u";
  d.output = "n";
  d.count_window = logical::CountWindow{10, true};
  EXPECT_EQ(line(d), "GroupedDegree (c:Post)-[:*]->(u) group=[] count(c.score) AS n top=10 DESC\n");
  // Filters on the counted vertex are not spelled out, only their number is: two of them print as
  // x2.
  d.counted_filters.push_back({"x", VertexCmp::Gt, num(1)});
  d.counted_filters.push_back({"y", VertexCmp::Eq, num(2)});
  d.count_window = logical::CountWindow{3, false};
  EXPECT_EQ(
      line(d),
      "GroupedDegree (c:Post)-[:*]->(u) group=[] count(c.score) AS n filter(c)x2 top=3 ASC\n");
  // With a counted leaf the filter part names the kind of that leaf and appends the number of
  // filters, giving scan+2.
  d.counted_leaf = scan("c");
  // The counted leaf is not an input: it is not printed.
  EXPECT_EQ(
      line(d),
      "GroupedDegree (c:Post)-[:*]->(u) group=[] count(c.score) AS n filter(c)=scan+2 top=3 ASC\n");
  // With no filters left the +N suffix disappears and only the leaf's kind remains.
  d.counted_filters.clear();
  d.count_window.reset();
  EXPECT_EQ(line(d),
            "GroupedDegree (c:Post)-[:*]->(u) group=[] count(c.score) AS n filter(c)=scan\n");
}

TEST(ExplainRender, PathCountAndVectorFilters) {
  LogicalPlan::PathCount p;
  // Two relationship types mean two hops and so three vertices, which the renderer names v0 to v2.
  p.rel_types = {"T", std::nullopt};
  p.labels = {"A"};  // shorter than the vertex count: the rest are absent
  // The lists go by vertex position. The empty list for v0 prints no braces, v1 shows its two
  // conditions in order, and v2 has no list at all.
  p.vertex_filters = {{}, {{"x", VertexCmp::Ge, num(3)}, {"y", VertexCmp::Lt, Expr::Param{"m"}}}};
  p.output = "c";
  EXPECT_EQ(line(p), "PathCount (v0:A)-[:T]->(v1 {v1.x >= 3, v1.y < $m})-[:*]->(v2) AS c\n");

  // The query vector is a variable here and prints as q; the parameter in the operator table
  // prints as $q.
  LogicalPlan::VectorTopK v{"n", std::nullopt, var("q"), 3, {}, std::nullopt};
  // Property filters are printed in the order they were added, as equalities inside one pair of
  // braces.
  v.prop_filters.push_back({"lang", lit(Literal::Str{"en"})});
  v.prop_filters.push_back({"year", num(2020)});
  EXPECT_EQ(line(v), "VectorTopK n:* {n.lang = 'en', n.year = 2020} order=vector_dist(n, q) k=3\n");
}

TEST(ExplainRender, ExpressionsAndLiterals) {
  // Percentile functions also get their percentile argument, yet the expected text shows only the
  // aggregated expression.
  auto agg = [](parser::AggFunc::Kind kind, bool distinct, Expr arg) {
    parser::AggFunc f;
    f.kind = kind;
    f.distinct = distinct;
    if (f.is_percentile()) f.percentile = Expr(num(1));
    return Expr(Expr::Agg{std::move(f), std::move(arg)});
  };
  using K = parser::AggFunc::Kind;
  // Strings are printed verbatim between quotes, whole floats drop the fraction, and 1e20 is
  // written out without an exponent. Function calls and binary operators are not spelled out; they
  // print as the placeholder expr.
  const std::pair<Expr, const char*> cases[] = {
      {var("n"), "n"},
      {prop("n", "x"), "n.x"},
      {Expr::Param{"p"}, "$p"},
      {Expr::CountStar{}, "count(*)"},
      {lit(Literal::Str{"it's \\"}), "'it's \\'"},
      {num(-12), "-12"},
      {lit(Literal::Float{1.0}), "1"},
      {lit(Literal::Float{0.5}), "0.5"},
      {lit(Literal::Float{1e20}), "100000000000000000000"},
      {lit(Literal::Bool{false}), "false"},
      {lit(Literal::Null{}), "null"},
      {lit(Literal::List{{Literal::Int{1}, Literal::Str{"a"}, Literal::List{}}}), "[1, 'a', []]"},
      {agg(K::Count, true, var("x")), "count(DISTINCT x)"},
      {agg(K::Sum, true, var("x")), "sum(x)"},
      {agg(K::StDevP, false, var("x")), "stDevP(x)"},
      {agg(K::PercentileCont, false, var("x")), "percentileCont(x)"},
      {Expr::call("size", {var("x")}), "expr"},
      {Expr::BinaryOp{parser::BinOp::And, var("a"), var("b")}, "expr"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(render_expr(e), text) << text;
  // count(*) as an aggregation has no special case.
  LogicalPlan::Aggregate a{scan("n"), {}, {{parser::AggFunc{}, Expr::CountStar{}, "c"}}};
  // A default AggFunc prints as count, and the CountStar argument is rendered like any other
  // expression, hence the nested count(count(*)).
  EXPECT_EQ(line(a), "Aggregate group=[] agg=[count(count(*)) AS c]\n  LabelScan n:*\n");
  // A general expression predicate gets the same placeholder as a call does elsewhere.
  LogicalPlan::Filter f{scan("n"),
                        logical::FilterPredicate::Expr{Expr::call("exists", {var("n")})}};
  EXPECT_EQ(line(f), "Filter expr\n  LabelScan n:*\n");
  LogicalPlan::Filter h{scan("n"), logical::FilterPredicate::HasLabel{"n", "L"}};
  EXPECT_EQ(line(h), "Filter n:L\n  LabelScan n:*\n");
}

}  // namespace
}  // namespace quilfen::explain
