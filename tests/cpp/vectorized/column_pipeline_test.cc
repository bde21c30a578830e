// The column pipeline: which plan shapes it accepts (hand-built plans, no
// data read), and pruning by histogram without reading a property value.
#include <gtest/gtest.h>

#include "columns/column_cache.h"
#include "exec/vectorized/batch.h"
#include "exec/vectorized/execute.h"
#include "exec/vectorized/plan.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"
#include "graph/write.h"
#include "own_query.h"
#include "parser/parse.h"
#include "plan/logical/planner.h"
#include "plan/optimize/optimize.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::FilterPredicate;
using logical::ProjectionItem;
using parser::AggFunc;

// Builds logical plans by hand or from query text, gives them to compile_plan and checks what
// comes back: nothing for a declined shape, otherwise the mode, hops, stages and hand-off point.
// Small builder functions wrap one plan operator around another, so a hand-built plan reads inside
// out, from its scan to its top. compiled_text goes through parser, planner and optimizer instead
// and leaves the plan with the caller, because a compiled result can point into it. Only the
// fixture at the end stores nodes: it refreshes the column cache after its writes, runs a plan
// through try_execute and counts property reads.
Expr prop(std::string v, std::string k) { return Expr::Prop{std::move(v), std::move(k)}; }
Expr var(std::string v) { return Expr::variable(std::move(v)); }
Expr integer(int64_t i) { return Expr::Literal{parser::Literal::Int{i}}; }

// Without a label the scan carries nullopt, as in scan("a"), which the cases use where only the
// hop above it matters.
LogicalPlan scan(std::string v, std::optional<std::string> label = std::nullopt) {
  return LogicalPlan::LabelScan{std::move(v), std::move(label)};
}

// The defaults describe a plain directed single hop, so a case names only what it changes.
// Designated initializers must follow the order of the fields here, as in {.var_length = true,
// .max_hops = 2, .unique = {"r"}}.
struct HopOptions {
  bool undirected = false;
  bool var_length = false;
  bool path = false;
  // Kept apart from var_length, so that a case can ask for a range without the variable-length
  // flag: {.max_hops = 2} builds the declined "two-hop range".
  uint64_t max_hops = 1;
  // Relationship variables this hop must not repeat. The names are not checked against the plan,
  // which lets a case list "elsewhere" though no hop binds it.
  std::vector<std::string> unique = {};
};

LogicalPlan expand(LogicalPlan in, std::string src, std::string rel, std::string dst,
                   HopOptions o = {}) {
  // Fields not assigned below keep the defaults that Expand declares.
  LogicalPlan::Expand e;
  e.input = std::move(in);
  e.src_var = std::move(src);
  e.rel_var = std::move(rel);
  e.dst_var = std::move(dst);
  // Hand-built hops all share one type, so the cases differ in shape alone.
  e.rel_type = "K";
  e.is_undirected = o.undirected;
  e.is_var_length = o.var_length;
  e.needs_path = o.path;
  e.max_hops = o.max_hops;
  e.unique_rels = o.unique;
  return e;
}

// A chain of n hops v0 -> v1 -> ... -> vn, each listing the earlier rels.
LogicalPlan chain(size_t n) {
  // chain(3) gives v0 -r0-> v1 -r1-> v2 -r2-> v3, with the hops listing {}, {r0} and {r0, r1} as
  // relationships to avoid. Only v0 has a label, and chain(0) is the bare scan.
  LogicalPlan p = scan("v0", "P");
  std::vector<std::string> rels;
  for (size_t i = 0; i < n; ++i) {
    std::string rel = "r" + std::to_string(i);
    // The old plan is moved into the new hop's input before the result is assigned back, so p is a
    // whole plan again after each round.
    p = expand(std::move(p), "v" + std::to_string(i), rel, "v" + std::to_string(i + 1),
               {.unique = rels});
    // Added after the hop is built: a hop that listed its own relationship would have to differ
    // from itself.
    rels.push_back(rel);
  }
  return p;
}

LogicalPlan filter(LogicalPlan in, FilterPredicate f) {
  return LogicalPlan::Filter{std::move(in), std::move(f)};
}

// Items get no alias, so a case that renames a variable has to build its Project by hand. The
// barrier flag marks a projection made by WITH rather than by RETURN.
LogicalPlan project(LogicalPlan in, std::vector<Expr> items, bool barrier = false) {
  std::vector<ProjectionItem> out;
  for (Expr& e : items) out.push_back({std::move(e), std::nullopt});
  return LogicalPlan::Project{std::move(in), std::move(out), barrier};
}

// The Limit goes outside the Sort: sorted(p, key, 3) is a Limit over a Sort over p, the top-k
// form. With no limit the Sort itself is the top.
LogicalPlan sorted(LogicalPlan in, Expr key, std::optional<uint64_t> limit = std::nullopt) {
  LogicalPlan s = LogicalPlan::Sort{std::move(in), {parser::SortItem{std::move(key), true}}};
  if (!limit) return s;
  return LogicalPlan::Limit{std::move(s), 0, *limit};
}

// The name is how operators above the aggregation read the result, so a projection over
// count_of(...) asks for var("c") unless the case passes another name.
AggregationItem count_of(Expr arg, std::string name = "c") {
  return AggregationItem{AggFunc{AggFunc::Kind::Count, false, {}}, std::move(arg), std::move(name)};
}

// Keys have no alias, so a projection above reads a key by repeating its expression, prop("a",
// "g"), while it reads an aggregate by name.
LogicalPlan grouped(LogicalPlan in, std::vector<Expr> keys, std::vector<AggregationItem> aggs) {
  std::vector<ProjectionItem> group_by;
  for (Expr& e : keys) group_by.push_back({std::move(e), std::nullopt});
  return LogicalPlan::Aggregate{std::move(in), std::move(group_by), std::move(aggs)};
}

// Keeps rows where l is greater than r. The filter stands directly over the plan passed in, so the
// nesting decides which variables are bound when it runs: gt(scan("a"), ...) tests before a hop,
// gt(ab, ...) after it.
LogicalPlan gt(LogicalPlan in, Expr l, Expr r) {
  return filter(std::move(in), FilterPredicate::Gt{std::move(l), std::move(r)});
}

// The name is printed when a case fails; accepted says whether compile_plan must return a value at
// all.
struct ShapeCase {
  const char* name;
  LogicalPlan plan;
  bool accepted;
};

TEST(ColumnPipelineShapeTest, AcceptsOnlyTheListedShapes) {
  // The builders take their input by value, so each case works on a copy and this one hop from a
  // to b serves them all.
  const LogicalPlan ab = expand(scan("a", "P"), "a", "r", "b");
  std::vector<ShapeCase> cases;
  cases.push_back({"filtered hop under a top-k",
                   sorted(project(gt(ab, prop("b", "x"), integer(1)), {prop("a", "name")}),
                          prop("a", "name"), 3),
                   true});
  // What the top reads decides nothing below it: the rows of the hops go
  // to the row pipeline's operators above them.
  cases.push_back(
      {"bare node variable projected",
       sorted(project(gt(ab, prop("b", "x"), integer(1)), {var("b")}), prop("a", "name"), 3),
       true});
  // Together with the next case this pins the longest chain taken. Both come from chain() and
  // differ in length alone, so a changed limit shows up in one of the two.
  cases.push_back({"six hops", project(chain(6), {prop("v6", "x")}), true});
  cases.push_back({"seven hops", project(chain(7), {prop("v7", "x")}), false});
  cases.push_back(
      {"undirected hop",
       project(expand(scan("a"), "a", "r", "b", {.undirected = true}), {prop("b", "x")}), true});
  // Three is the highest upper bound accepted for a variable-length hop; the next case changes
  // only max_hops, to 4, and is declined.
  cases.push_back({"variable-length hop",
                   project(expand(scan("a"), "a", "r", "b", {.var_length = true, .max_hops = 3}),
                           {prop("b", "x")}),
                   true});
  cases.push_back({"variable-length hop past the bound",
                   project(expand(scan("a"), "a", "r", "b", {.var_length = true, .max_hops = 4}),
                           {prop("b", "x")}),
                   false});
  cases.push_back(
      {"hop that must avoid a variable-length hop's relationships",
       project(expand(expand(scan("a"), "a", "r", "b", {.var_length = true, .max_hops = 2}), "b",
                      "s", "c", {.unique = {"r"}}),
               {prop("c", "x")}),
       false});
  // The case before with the roles swapped. Here r is a single relationship bound first, and the
  // variable-length hop after it has to avoid that one; declined is the order in which the avoided
  // r is itself the variable-length hop.
  cases.push_back(
      {"variable-length hop avoiding a single hop's relationship",
       project(expand(ab, "b", "s", "c", {.var_length = true, .max_hops = 2, .unique = {"r"}}),
               {prop("c", "x")}),
       true});
  cases.push_back(
      {"WITH passing the nodes on, then a hop from the first",
       project(expand(project(ab, {var("a"), var("b")}, true), "a", "s", "c"), {prop("c", "x")}),
       true});
  // project() cannot give an alias, so the item that passes a on as z is made here. The hop above
  // it then starts from z, a name that the scan never bound.
  std::vector<ProjectionItem> renaming;
  renaming.push_back({var("a"), std::string("z")});
  cases.push_back(
      {"WITH renaming a node",
       project(expand(LogicalPlan::Project{ab, std::move(renaming), true}, "z", "s", "c"),
               {prop("c", "x")}),
       false});
  cases.push_back(
      {"condition over one node's properties",
       project(filter(ab, FilterPredicate::Expr{Expr::call("tolower", {prop("b", "name")})}),
               {prop("a", "x")}),
       true});
  cases.push_back({"condition over two nodes' properties, run over the rows",
                   project(filter(ab, FilterPredicate::Expr{Expr::call(
                                          "coalesce", {prop("a", "x"), prop("b", "x")})}),
                           {prop("a", "x")}),
                   true});
  // var_length stays false, so the range alone is what gets this declined: the same hop with the
  // flag set is accepted up to three.
  cases.push_back({"two-hop range",
                   project(expand(scan("a"), "a", "r", "b", {.max_hops = 2}), {prop("b", "x")}),
                   false});
  cases.push_back({"path-binding hop",
                   project(expand(scan("a"), "a", "r", "b", {.path = true}), {prop("b", "x")}),
                   false});
  cases.push_back({"self hop", project(expand(scan("a"), "a", "r", "a"), {prop("a", "x")}), false});
  // The second hop ends on a, which the scan already binds, so it closes a cycle instead of adding
  // a new node to the chain. It lists r as it should, so uniqueness is not the reason it is
  // declined.
  cases.push_back({"hop back to a bound node",
                   project(expand(ab, "b", "s", "a", {.unique = {"r"}}), {prop("a", "x")}), false});
  cases.push_back({"relationship property filter",
                   project(gt(ab, prop("r", "w"), integer(3)), {prop("a", "x")}), true});
  // The condition of the case before, moved under the hop. There r is not yet bound, so the filter
  // has nothing to read.
  cases.push_back(
      {"relationship property filter below its hop",
       project(expand(gt(scan("a"), prop("r", "w"), integer(3)), "a", "r", "b"), {prop("a", "x")}),
       false});
  cases.push_back(
      {"two node properties once both are bound",
       project(filter(ab, FilterPredicate::Eq{prop("a", "x"), prop("b", "y")}), {prop("a", "x")}),
       true});
  // The same rule for nodes: b comes into being with the hop, and the filter under it asks for b.y
  // too early. Comparing a.x with b.y above the hop, as in the case before, is accepted.
  cases.push_back(
      {"filter on a node bound only later",
       project(expand(gt(scan("a"), prop("b", "y"), integer(1)), "a", "r", "b"), {prop("a", "x")}),
       false});
  cases.push_back(
      {"general expression filter, run over the rows",
       project(filter(ab, FilterPredicate::Expr{Expr::call("__in__", {prop("a", "x"), var("l")})}),
               {prop("a", "x")}),
       true});
  // The top-k case has a Limit too, but over a Sort, which has to see all rows before the first
  // one leaves. Without a Sort, five rows would be enough and the rest of the work could be
  // skipped.
  cases.push_back(
      {"LIMIT without ORDER BY", LogicalPlan::Limit{project(ab, {prop("a", "x")}), 0, 5}, false});
  cases.push_back({"ORDER BY over a WITH barrier",
                   sorted(project(ab, {prop("a", "x")}, true), prop("a", "x")), true});
  cases.push_back(
      {"ORDER BY a bare node variable", sorted(project(ab, {prop("a", "x")}), var("a")), true});
  // No hop of this plan binds "elsewhere", so there is no earlier relationship in the chain to
  // compare with.
  cases.push_back(
      {"uniqueness against a relationship outside the chain",
       project(expand(scan("a"), "a", "r", "b", {.unique = {"elsewhere"}}), {prop("b", "x")}),
       false});
  // Two scans side by side have no single start node from which a chain of hops could lead.
  cases.push_back({"join of two patterns",
                   project(LogicalPlan::HashJoin{scan("a"), scan("b")}, {prop("a", "x")}), false});
  cases.push_back({"Project over Project without Aggregate",
                   project(project(ab, {prop("a", "x")}), {prop("a", "x")}), true});
  cases.push_back({"grouped count",
                   project(grouped(ab, {prop("a", "g")}, {count_of(Expr::CountStar{})}),
                           {prop("a", "g"), var("c")}),
                   true});
  // Only the argument sets this apart from the accepted count above: z is bound by neither the
  // scan nor the hop.
  cases.push_back({"aggregate of an unbound variable",
                   project(grouped(ab, {prop("a", "g")}, {count_of(var("z"))}), {var("c")}),
                   false});
  for (const ShapeCase& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each wrong case by name.
    // Only acceptance is compared; mode and other details are checked in the tests below.
    EXPECT_EQ(compile_plan(c.plan).has_value(), c.accepted) << c.name;
  }
}

TEST(ColumnPipelineShapeTest, ModesAndCollapse) {
  const LogicalPlan ab = expand(scan("a", "P"), "a", "r", "b");
  struct Case {
    const char* name;
    LogicalPlan plan;
    Mode mode;
    // True in the cases where keys and filters leave the terminal b out, apart from the property
    // being counted. A key such as b.g needs the terminals one by one, and the flag must then be
    // false.
    bool collapse;
    // The terminal's property that the count reads, "p" for count(b.p); empty for count(*), which
    // reads none.
    std::optional<std::string> counted;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"count(*) grouped by the source",
       project(grouped(ab, {prop("a", "g")}, {count_of(Expr::CountStar{})}), {var("c")}),
       Mode::SimpleAggregation, true, std::nullopt});
  cases.push_back({"count(b.p) counts a property of the terminal",
                   project(grouped(ab, {prop("a", "g")}, {count_of(prop("b", "p"))}), {var("c")}),
                   Mode::SimpleAggregation, true, "p"});
  cases.push_back(
      {"key on the terminal does not collapse",
       project(grouped(ab, {prop("b", "g")}, {count_of(Expr::CountStar{})}), {var("c")}),
       Mode::SimpleAggregation, false, std::nullopt});
  // The filter reads only a, but it stands above the hop and so belongs to the terminal's stage.
  // That is enough to lose the collapse, even though the group key is the same as in the first
  // case.
  cases.push_back({"terminal stage naming the source does not collapse",
                   project(grouped(gt(ab, prop("a", "x"), integer(1)), {prop("a", "g")},
                                   {count_of(Expr::CountStar{})}),
                           {var("c")}),
                   Mode::SimpleAggregation, false, std::nullopt});
  // The argument is the product a.x * 2, neither a star nor a bare property, which moves the plan
  // from simple to general aggregation.
  AggregationItem sum{AggFunc{AggFunc::Kind::Sum, false, {}},
                      Expr::BinaryOp{parser::BinOp::Mul, prop("a", "x"), integer(2)}, "s"};
  cases.push_back({"sum of an expression is general",
                   project(grouped(ab, {prop("a", "g")}, {sum}), {var("s")}),
                   Mode::GeneralAggregation, false, std::nullopt});
  cases.push_back({"WITH then RETURN over an aggregate keeps the aggregate's mode",
                   project(project(grouped(ab, {prop("a", "g")}, {count_of(Expr::CountStar{})}),
                                   {var("c")}, true),
                           {var("c")}),
                   Mode::SimpleAggregation, true, std::nullopt});
  for (const Case& c : cases) {
    auto compiled = compile_plan(c.plan);
    // ASSERT here, unlike in the acceptance test, because the lines below dereference the result
    // and an empty one must end the test first.
    ASSERT_TRUE(compiled) << c.name;
    EXPECT_EQ(compiled->mode, c.mode) << c.name;
    EXPECT_EQ(compiled->collapse, c.collapse) << c.name;
    EXPECT_EQ(compiled->counted_property, c.counted) << c.name;
  }
}

TEST(ColumnPipelineShapeTest, LaterHopsCompareWithEarlierRelationships) {
  auto compiled = compile_plan(project(chain(3), {prop("v3", "x")}));
  ASSERT_TRUE(compiled);
  // Comparing a later hop with earlier ones needs their relationships, so the plan must say that
  // they are kept.
  EXPECT_TRUE(compiled->keep_rels);
  // The names r0 and r1 have become positions in hops: the third hop, index 2, must differ from
  // hops 0 and 1.
  EXPECT_EQ(compiled->hops[2].unique_with, (std::vector<size_t>{0, 1}));
  // The scanned node comes first, then the end of each hop in order, so a chain of three hops has
  // four names.
  EXPECT_EQ(compiled->node_names, (std::vector<std::string>{"v0", "v1", "v2", "v3"}));
}

// The plans the planner and optimizer make for typical texts, compiled.
std::optional<ColumnPipelinePlan> compiled_text(const std::string& text, LogicalPlan& keep) {
  // Each step that fails records a failure as well as returning nothing. A text that does not even
  // parse therefore cannot pass for a plan that was properly declined.
  auto parsed = parser::parse_query(text);
  EXPECT_TRUE(parsed) << text;
  // The ASSERT macros return without a value and cannot be used in a function that returns one,
  // hence EXPECT followed by an explicit return.
  if (!parsed) return std::nullopt;
  // Points into parsed, which has to stay alive until plan_part has read the query.
  const auto* query = parsed->statement.as<parser::Statement::Query>();
  EXPECT_TRUE(query) << text;
  if (!query) return std::nullopt;
  auto tree = logical::plan_part(*query);
  EXPECT_TRUE(tree) << text;
  if (!tree) return std::nullopt;
  // Stored with the caller before compiling, because the result may hold pointers into this plan,
  // such as upper and handoff. The caller must keep the variable alive and unchanged for as long
  // as it uses the result.
  keep = optimize::optimize(logical::to_logical_plan(std::move(*tree)), nullptr, true, false);
  return compile_plan(keep);
}

TEST(ColumnPipelineShapeTest, PlannedQueries) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Where a condition stands matters as much as what it says. WHERE r IS NULL after a WITH filters
  // the rows the optional hop produced and keeps those without a match; the same words inside the
  // OPTIONAL MATCH are part of the match, where r is already bound, and that text is declined.
  const Case cases[] = {
      {"MATCH (a:P)-[:K]->(b) WHERE b.x > 1 RETURN a.name ORDER BY a.name LIMIT 3", true},
      {"MATCH (a:P)-[:K]->(b)<-[:K]-(c) RETURN a.name, c.name", true},
      {"MATCH (a:P)-[:K]->(b:Q) RETURN b.name, a.age AS x ORDER BY x DESC, b.name SKIP 2 LIMIT 3",
       true},
      {"MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.g ORDER BY b.g LIMIT 2", true},
      {"MATCH (a:P)-[:K]->(b)-[:K]->(c) RETURN a.g, count(c.p)", true},
      {"MATCH (a:P)-[:K]->(b) RETURN a.g, sum(a.x * 2 + b.y) AS s ORDER BY s", true},
      {"MATCH (a:P)-[:K]->(b) RETURN a.name, b LIMIT 3", false},
      {"MATCH (a:P)-[:K*1..2]->(b) RETURN b.name", true},
      {"MATCH (a:P)-[:K*1..]->(b) RETURN b.name", false},
      {"MATCH (a:P)-[r:K*1..2]->(b) RETURN size(r) AS n, count(*)", false},
      {"MATCH (a:P)-[:K]->(b) WHERE toLower(b.name) = toLower($n) WITH a, b "
       "MATCH (a)-[:L]->(c) RETURN c.g, count(b) AS n ORDER BY n DESC, c.g LIMIT 3",
       true},
      {"MATCH (a:P)-[:K]->(b) WITH a.x AS x, b MATCH (b)-[:L]->(c) RETURN c.g, count(*)", false},
      {"MATCH (a:P)-[:K]->(b) WITH b MATCH (b)-[:L]->(a) RETURN a.g, count(*)", false},
      {"MATCH (a:P)-[:K]-(b) RETURN b.name", true},
      {"MATCH ()-[r:K]-()-[s:K]-() WHERE r.w > 5 AND s.w < s.v RETURN count(*)", true},
      {"MATCH ()-[r:K]->() WHERE r.w IN [1, 2] RETURN count(*)", false},
      {"MATCH (a:P)-[:K]->(b) RETURN b.name LIMIT 3", false},
      // An OPTIONAL MATCH hop whose names nothing reads but count(b): its
      // rows are counted.
      {"MATCH (a:P {name: $n}) OPTIONAL MATCH (a)-[:K*1..3]->(b) RETURN count(*)", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.g, count(*) AS n", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.g, count(b) AS n", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.g, count(DISTINCT b) AS n", false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) RETURN a.g, collect(r) AS n", false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.name, b.name", true},
      // Tests of the far node inside the OPTIONAL MATCH choose its
      // relationships.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:Q) RETURN count(*)", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) WHERE b.x / 2 > 1 RETURN a.name, b.name", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) WHERE b.x > a.x RETURN count(b)", false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b)-[:K]->(c) RETURN count(*)", false},
      // Grouping by the node or its id; a filter on the groups and a second
      // aggregation over them run over the group rows.
      {"MATCH (a:P)-[:K]->(b) RETURN id(a) AS a, count(b) AS c ORDER BY c DESC, a LIMIT 5", true},
      {"MATCH (a:P)-[:K]->(b) RETURN a, count(b) AS c ORDER BY c DESC LIMIT 5", true},
      {"MATCH (a:P)-[:K]->(b) RETURN b, a.g, count(*) AS c", true},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d WHERE d > 20 RETURN count(a)", true},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d WHERE d >= 2 "
       "RETURN d, count(*) AS n ORDER BY d",
       true},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d RETURN DISTINCT d ORDER BY d LIMIT 3", true},
      {"MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d MATCH (a)-[:K]->(c) RETURN count(*)", false},
      // An expression of a node or its id, grouped on or aggregated: the
      // nodes are bound by id.
      {"MATCH (a:P)-[:K]->(b) RETURN toString(id(a)) AS k, count(*)", true},
      {"MATCH (a:P)-[:K]->(b) RETURN a.g % 2 AS k, count(DISTINCT b), size(collect(b))", true},
      // A null test of an optional hop's names: the rows it leaves
      // unextended (or extends).
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN count(a)", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)<-[r]-(b) WITH a, b WHERE b IS NULL RETURN a.g, count(*)",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NOT NULL "
       "RETURN count(a)",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN a.g, r", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K*1..2]->() WITH a, r WHERE r IS NULL "
       "RETURN count(a)",
       false},
      // The unextended rows returned; WITHs passing names on under a RETURN.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r]-() WITH a, r WHERE r IS NULL RETURN a.name", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(:Q) WITH a, r WHERE r IS NULL "
       "RETURN a.name ORDER BY a.name LIMIT 3",
       true},
      {"MATCH (a:P)-[:K]->(b) WITH a, b WITH b RETURN b.name ORDER BY b.name", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL OR a.x > 1 "
       "RETURN a.name",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE b.x > 1 WITH a, b WHERE b IS NULL "
       "RETURN a.name",
       true},
      // A condition that may fail is tested on the relationships the hop
      // expands, not on counts.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE b.x / 2 > 1 WITH a, b WHERE b IS NULL "
       "RETURN a.name",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WHERE r IS NULL RETURN a.name", false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(a) WITH a, r WHERE r IS NULL RETURN a.name", false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN a.name, r", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN a", true},
      // Any number of parts tested IS NULL, beside size() = 0 and other tests.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (a)<-[:L]-(y) WITH a, x, y "
       "WHERE x IS NULL AND y IS NULL RETURN a.name",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (a)<-[:L]-(y:Q) "
       "OPTIONAL MATCH (a)-[r]-() WITH a, x, y, r WHERE x IS NULL AND y IS NULL AND r IS NULL "
       "AND size([(a)-->(z) | z]) = 0 AND a.x > 1 RETURN count(*)",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) WITH a, x WHERE x IS NULL "
       "OPTIONAL MATCH (a)<-[:L]-(y) WITH a, y WHERE y IS NULL RETURN a.name, y",
       true},
      // A part tested IS NOT NULL grows rows: those tested IS NULL stand over it.
      {"MATCH (a:P) OPTIONAL MATCH (a)<-[:L]-(y) OPTIONAL MATCH (a)-[:K]->(x) WITH a, x, y "
       "WHERE x IS NULL AND y IS NOT NULL RETURN a.name",
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (a)<-[:L]-(y) WITH a, x, y "
       "WHERE x IS NULL AND y IS NOT NULL RETURN a.name",
       false},
      // An untested part among tested ones, a part after a hop that grows rows.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (a)<-[:L]-(y) WITH a, x, y "
       "WHERE x IS NULL RETURN a.name",
       false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) WITH a, x WHERE x IS NULL "
       "MATCH (a)-[:L]->(b) RETURN b.name",
       false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(x) OPTIONAL MATCH (x)-[:L]->(y) WITH a, x, y "
       "WHERE x IS NULL AND y IS NULL RETURN a.name",
       false},
  };
  for (const Case& c : cases) {
    // A fresh plan for each text, declared outside the call so that it outlives the compiled
    // result.
    LogicalPlan plan;
    EXPECT_EQ(compiled_text(c.text, plan).has_value(), c.accepted) << c.text;
  }
}

// Which shapes walk the last hop for its distinct terminals only.
TEST(ColumnPipelineShapeTest, DistinctTerminals) {
  struct Case {
    const char* text;
    bool walked;
  };
  // If two P nodes both reach the same b, count(DISTINCT b) is 1 however often b is met, so one
  // visit is enough. count(*) over the same data is 2, and a single visit would lose a row;
  // sum(b.x) would lose a summand in the same way.
  const Case cases[] = {
      {"MATCH (a:P)-[:K]->(b) RETURN count(DISTINCT b)", true},
      {"MATCH (a:P)<-[:K]-(b) RETURN count(DISTINCT id(b))", true},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT b RETURN count(*)", true},
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT id(b) AS i, b.x AS x RETURN count(*)", true},
      {"MATCH (a:P)-[:K]-(b:Q) WHERE b.x > 1 RETURN b.x AS x, count(DISTINCT b)", true},
      {"MATCH (a:P)-[:K]->(x)<-[:K]-(b) RETURN count(DISTINCT b)", true},
      {"MATCH (a:P)-[:K]->(b) RETURN sum(DISTINCT b.x), count(DISTINCT b)", true},
      // Grouped by keys of the nodes before the last hop, or of b.
      {"MATCH (a:P)-[:K]->(b) RETURN a.x, count(DISTINCT b)", true},
      {"MATCH (a:P)-[:K]->(x)-[:K]->(b) RETURN a.x % 2 + x.x AS g, b.x, avg(DISTINCT b.x)", true},
      // Something reads how often a terminal is reached, or another node.
      {"MATCH (a:P)-[:K]->(b) RETURN count(DISTINCT b), count(*)", false},
      {"MATCH (a:P)-[:K]->(b) RETURN sum(b.x)", false},
      {"MATCH (a:P)-[:K]->(b) RETURN count(DISTINCT a)", false},
      // Grouped by the last hop's source itself: each group walks one
      // source, and nothing is shared.
      {"MATCH (a:P)-[:K]->(b) WITH DISTINCT a, b RETURN count(*)", false},
      {"MATCH (a:P)-[:K]->(x)-[:K]->(b) RETURN id(x), count(DISTINCT b)", false},
      {"MATCH (a:P)-[:K]->(b) RETURN a.x + b.x AS s, count(DISTINCT b)", false},
      {"MATCH (a:P)-[:K]->(b) RETURN a.x, count(DISTINCT a.x + b.x)", false},
      {"MATCH (a:P)-[:K]->(b) WHERE b.x > a.x RETURN count(DISTINCT b)", false},
      // The last hop is not a single one that extends every row.
      {"MATCH (a:P)-[:K*1..2]->(b) RETURN count(DISTINCT b)", false},
      // An optional last hop: its unextended rows' null terminals change no
      // DISTINCT aggregate, but they keep the groups of keys.
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN count(DISTINCT b)", true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.x, count(DISTINCT b)", false},
  };
  for (const Case& c : cases) {
    LogicalPlan plan;
    const auto compiled = compiled_text(c.text, plan);
    // A declined text counts as not walked, so an entry with false does not show that the plan was
    // accepted.
    EXPECT_EQ(compiled && compiled->distinct_terminals, c.walked) << c.text;
  }
}

// How the accepted forms of grouped and anti-joined counts are run.
TEST(ColumnPipelineShapeTest, NodeKeysGroupRowsAndUnmatchedHops) {
  // Each result in this test gets its own plan variable, since writing a second plan into the
  // first would pull it from under a result that is still being checked.
  LogicalPlan plan;
  auto by_node =
      compiled_text("MATCH (a:P)-[:K]->(b) RETURN a, count(b) AS c ORDER BY c DESC LIMIT 5", plan);
  ASSERT_TRUE(by_node);
  EXPECT_EQ(by_node->mode, Mode::SimpleAggregation);
  EXPECT_TRUE(by_node->collapse);
  // One aggregation with its projection, sort and limit leaves nothing for upper. The degree query
  // below, with a second aggregation over the groups, sets it.
  EXPECT_EQ(by_node->upper, nullptr);

  LogicalPlan plan2;
  auto by_terminal =
      compiled_text("MATCH (a:P)-[:K]->(x)-[:K]->(b) RETURN id(b) AS k, count(*)", plan2);
  ASSERT_TRUE(by_terminal);
  // The key id(b) tells terminals apart, so the last hop cannot be reduced to a count for each
  // source.
  EXPECT_FALSE(by_terminal->collapse);

  LogicalPlan plan3;
  auto degree = compiled_text(
      "MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d WHERE d > 20 RETURN count(a)", plan3);
  ASSERT_TRUE(degree);
  // upper is the address of the caller's own variable, the root of the whole plan, and not of a
  // copy.
  EXPECT_EQ(degree->upper, &plan3);
  ASSERT_NE(degree->grouping, nullptr);
  EXPECT_TRUE(degree->grouping->is<LogicalPlan::Aggregate>());
  // The plan has two aggregations. The lower one groups by a and has one key, the upper count(a)
  // has none, so the size shows that grouping is the lower one.
  EXPECT_EQ(degree->grouping->get<LogicalPlan::Aggregate>().group_by.size(), 1u);
  EXPECT_TRUE(degree->collapse);
  // d > 20 leaves out the groups it fails before their rows are made.
  ASSERT_EQ(degree->count_filters.size(), 1u);
  // The operator is stored as a plain uint8_t, so the parser's enum value has to be cast for the
  // comparison.
  EXPECT_EQ(degree->count_filters[0].op, static_cast<uint8_t>(parser::BinOp::Gt));
  // In d > 20 the count stands on the left. The side has to be recorded because swapping the
  // operands of > changes its meaning.
  EXPECT_FALSE(degree->count_filters[0].count_on_right);

  LogicalPlan plan6;
  auto limited = compiled_text(
      "MATCH (a:P)-[:K]->(b) WITH a, count(b) AS d ORDER BY d LIMIT 3 WHERE d > 1 "
      "RETURN count(a)",
      plan6);
  ASSERT_TRUE(limited);
  // The WHERE applies to the three rows left by the LIMIT, so it must not drop groups earlier.
  // With counts 1, 1, 1 and 5, the limit keeps the three ones and d > 1 then leaves nothing;
  // filtering first would let the 5 through and change the answer from 0 to 1.
  EXPECT_TRUE(limited->count_filters.empty());

  LogicalPlan plan4;
  auto anti = compiled_text(
      "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN count(a)", plan4);
  ASSERT_TRUE(anti);
  ASSERT_EQ(anti->hops.size(), 1u);
  EXPECT_TRUE(anti->hops[0].optional);
  // r IS NULL holds just for the rows that the optional hop left unextended, so the hop itself can
  // be told to keep only those.
  EXPECT_TRUE(anti->hops[0].unmatched_only);

  LogicalPlan plan7;
  auto returned = compiled_text(
      "MATCH (a:P) WHERE a.x > 1 OPTIONAL MATCH (a)<-[r]-(:Q) WITH a, r WHERE r IS NULL "
      "RETURN a.name ORDER BY a.name LIMIT 3",
      plan7);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->mode, Mode::Projection);
  ASSERT_EQ(returned->hops.size(), 1u);
  EXPECT_TRUE(returned->hops[0].unmatched_only);
  EXPECT_TRUE(returned->hops[0].is_incoming);
  ASSERT_EQ(returned->stages.size(), 2u);
  // This is a.x > 1, tested on the scanned node before the hop. The label P belongs to the scan
  // and adds no predicate here.
  EXPECT_EQ(returned->stages[0].size(), 1u);
  // The far node's label counts the relationships that reach it.
  EXPECT_TRUE(returned->stages[1].empty());
  // The label has to be part of the match. A node whose incoming relationships all come from nodes
  // without Q counts as unmatched and must be returned; a label test after the hop could not bring
  // that about.
  ASSERT_EQ(returned->hops[0].end_filters.size(), 1u);
  EXPECT_EQ(returned->hops[0].end_filters[0].kind, StagePredicate::Kind::HasLabel);
  EXPECT_EQ(returned->hops[0].end_filters[0].label, "Q");

  // A condition no value can make fail waits for the rows the hop keeps;
  // one that can fail does not.
  LogicalPlan plan8;
  auto waits = compiled_text(
      "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r "
      "WHERE r IS NULL AND (a.name STARTS WITH $p OR a.x < 3) RETURN a.name",
      plan8);
  ASSERT_TRUE(waits);
  EXPECT_TRUE(waits->stages[0].empty());
  // The OR is deferred as one predicate, not as two, since neither half decides the row alone.
  ASSERT_EQ(waits->hops[0].deferred.size(), 1u);
  // Only the plan is compiled, without parameter values, so the name p is noted down for when the
  // value is known.
  EXPECT_EQ(waits->deferred_params, std::vector<std::string>{"p"});
  LogicalPlan plan9;
  auto stays = compiled_text(
      "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r "
      "WHERE r IS NULL AND a.x / 2 = 1 RETURN a.name",
      plan9);
  ASSERT_TRUE(stays);
  // Division fails on values that are not numbers. If the test waited for the hop, nodes that the
  // hop drops would never be tested, and an error they should raise would go missing.
  EXPECT_EQ(stays->stages[0].size(), 1u);
  EXPECT_TRUE(stays->hops[0].deferred.empty());

  // WITHs passing names on over an aggregation's projection stay projections
  // of the aggregation.
  LogicalPlan plan10;
  auto over_groups = compiled_text(
      "MATCH (a:P)-[:K]->(b) WITH a.g AS g, count(*) AS c WITH g, c RETURN g, c + 1 AS d", plan10);
  ASSERT_TRUE(over_groups);
  // Unlike the degree query, nothing aggregates a second time: the outer projection only computes
  // c + 1 from a group's row, so upper stays null.
  EXPECT_EQ(over_groups->mode, Mode::SimpleAggregation);
  EXPECT_EQ(over_groups->upper, nullptr);

  LogicalPlan plan5;
  auto matched = compiled_text(
      "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NOT NULL RETURN count(a)",
      plan5);
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->hops.size(), 1u);
  // Dropping the unextended rows of an optional hop leaves exactly the rows of an ordinary one, so
  // the hop is compiled as if it had never been optional.
  EXPECT_FALSE(matched->hops[0].optional);
  EXPECT_FALSE(matched->hops[0].unmatched_only);
}

// Where the hops' rows are handed to the row pipeline, and what they bind.
TEST(ColumnPipelineShapeTest, RowsHandedOver) {
  struct Case {
    const char* text;
    const char* handoff;  // the kind of operator the rows are made for; null: declined
    // Compared as a whole, order included. The unnamed far node appears as _target_1_0 where the
    // rows go to a Filter, but not where they go to the Project above it.
    std::vector<std::string> row_names;
    bool unmatched_only;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL "
       "RETURN a ORDER BY a.name LIMIT 3",
       "Project",
       {"a", "r"},
       true},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]-() WITH a AS p, r WHERE r IS NULL RETURN id(p)",
       "Filter",
       {"a", "r", "_target_1_0"},
       true},
      {"MATCH (a:P) WHERE size([(a)-[:K]->(x) | x]) = 0 RETURN a", "Filter", {"a"}, false},
      {"MATCH (a:P)-[r:K]->(b) WITH b RETURN b ORDER BY b.name", "Project", {"b"}, false},
      // A Limit that would stop the row pipeline early over growing hops, a
      // variable-length hop's list, a condition that can fail on a value.
      {"MATCH (a:P)-[r:K]->(b) RETURN b LIMIT 3", nullptr, {}, false},
      {"MATCH (a:P)-[r:K*1..2]->(b) RETURN b ORDER BY b.name", nullptr, {}, false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL AND a.x / 2 = 1 "
       "RETURN a",
       nullptr,
       {},
       false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->() WITH a, r WHERE r IS NULL RETURN a LIMIT 0",
       nullptr,
       {},
       false},
  };
  for (const Case& c : cases) {
    LogicalPlan plan;
    const auto compiled = compiled_text(c.text, plan);
    // The remaining fields of a declined case are only fillers and are not compared.
    if (!c.handoff) {
      EXPECT_FALSE(compiled) << c.text;
      continue;
    }
    ASSERT_TRUE(compiled) << c.text;
    EXPECT_EQ(compiled->mode, Mode::Rows) << c.text;
    // upper is the root of the plan and handoff an operator inside it. Both point into plan, which
    // is why it is declared in the loop body beside the result.
    EXPECT_EQ(compiled->upper, &plan) << c.text;
    ASSERT_NE(compiled->handoff, nullptr) << c.text;
    // Any text other than "Project" is tested as a Filter, so a case with a third kind of operator
    // needs a branch of its own here.
    const bool kind = std::string(c.handoff) == "Project"
                          ? compiled->handoff->is<LogicalPlan::Project>()
                          : compiled->handoff->is<LogicalPlan::Filter>();
    EXPECT_TRUE(kind) << c.text;
    EXPECT_EQ(compiled->row_names, c.row_names) << c.text;
    // Calling back() on an empty vector is undefined, so the check for hops comes first; a plan
    // without hops counts as false.
    EXPECT_EQ(!compiled->hops.empty() && compiled->hops.back().unmatched_only, c.unmatched_only)
        << c.text;
  }
}

// Holds forty P nodes with the ages 1 to 40, each used once. A query for age > n therefore matches
// 40 - n nodes for any n from 0 to 40, and the tests can state exact row counts.
class ColumnPipelineDataTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the graph in the next line is built over its store_.
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    const std::vector<std::string> labels{"P"};
    for (int64_t age = 1; age <= 40; ++age) {
      ValueMap props;
      props.set("age", Value::integer(age));
      auto id = graph::write(
          g_,
          [&](graph::WriteScope& s) {
            return txn::create_node(*g_.store, s.txn, labels, Value::map(std::move(props)));
          },
          [](graph::GraphError e) { return e; });
      ASSERT_TRUE(id);
    }
    // Comes after the last write, so that the columns cover all forty nodes before a query relies
    // on them.
    ASSERT_TRUE(g_.node_columns->refresh(*g_.store));
  }

  // RETURN n.age of the P nodes with age > bound; the property reads it made.
  std::pair<size_t, uint64_t> older_than(int64_t bound) {
    LogicalPlan plan =
        project(gt(scan("n", "P"), prop("n", "age"), integer(bound)), {prop("n", "age")});
    // States the plan's projection again as return items; the two have to agree, so both are
    // n.age.
    std::vector<parser::ReturnItem> items{{prop("n", "age"), std::nullopt, std::nullopt}};
    auto layout = std::make_shared<binding::SlotLayout>();
    const testing::OwnQuery own(g_, params_);
    // A reference into own, which must stay in scope until the read counter has been taken below.
    const exec::QueryContext& qc = own.query;
    auto records = try_execute(qc, plan, items, layout);
    EXPECT_TRUE(records) << records.error();
    // The result has two layers: the outer one can hold an error, and the inner one can be empty
    // without any error. Both must be filled here, since this plan is meant to run in the column
    // pipeline.
    EXPECT_TRUE(records && *records);
    // 999 is more than the forty nodes could yield, so a failed run cannot be mistaken for a query
    // that found no rows.
    const size_t n = records && *records ? (*records)->records.size() : 999;
    return {n, qc.statement.counters().property_reads.load()};
  }

  graph::Graph g_;
  ValueMap params_;
};

TEST_F(ColumnPipelineDataTest, HistogramPruningReadsNoProperty) {
  // The highest stored age is 40, so nothing can exceed 41. Zero rows alone would also come from
  // reading all forty values; the zero reads show that none was looked at.
  auto [above_max, reads] = older_than(41);
  EXPECT_EQ(above_max, 0u);
  EXPECT_EQ(reads, 0u);
  auto [some, some_reads] = older_than(30);
  // Ages 31 to 40 pass.
  EXPECT_EQ(some, 10u);
  // Proves that the counter does move when values are read, without which the zero above would
  // mean little. The exact number is left open.
  EXPECT_GT(some_reads, 0u);
}

}  // namespace
}  // namespace quilfen::vectorized
