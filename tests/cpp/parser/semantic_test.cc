// Semantic checks and star expansion: query texts through the parse entry,
// plus hand-built trees for the rules that no text can reach on its own
// (an earlier pass would report first) and for the helper detectors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "parser/aggregates.h"
#include "parser/parse.h"
#include "parser/semantic.h"
#include "parser/semantic_aggregation.h"
#include "parser/semantic_equality.h"
#include "parser/semantic_projection.h"
#include "parser/star_expansion.h"

namespace quilfen::parser {
namespace {

// ------------------------------------------------------------ query table

struct Case {
  // The views point at string literals in the tables below, so they stay valid for the whole run.
  // A case built from a temporary string would dangle.
  std::string_view text;
  std::string_view expected;  // empty: accepted
};

// The parse outcome: "" when accepted, else the error message.
std::string outcome(std::string_view text) {
  // One string carries both results, which lets a table hold plain expected texts. It covers
  // whatever parse_query reports, so a change in an error message or in which check fires first
  // shows up here as a mismatch.
  auto parsed = parse_query(text);
  return parsed ? std::string() : parsed.error();
}

// A mismatch is recorded with EXPECT, not ASSERT, so the rest of the table still runs, and the
// failing query is printed because many rows share the same expected message.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text), c.expected) << "query: " << c.text;
  }
}

// Equal to what outcome returns for an accepted text, so rows that must pass go through the same
// comparison as rows that must fail.
constexpr std::string_view kOk = "";

// The rows come in near pairs that differ in one position, so that each pins where a name starts
// or stops being visible. A pattern's own variable is not yet visible in its own property map, as
// in (a {x: a.y}), while a later pattern of the same MATCH can read an earlier one, as in (a), (b
// {x: a.y}).
TEST(SemanticScope, VariablesMustBeBound) {
  // After WITH a, the dropped name c can still be read by the WITH's own ORDER BY, SKIP and
  // directly following WHERE, but no longer by the next clause. ORDER BY sees aliases of its
  // projection while SKIP and LIMIT do not, so ordering by the alias x passes and limiting by it
  // fails. FOREACH (x IN [x] | ...) fails because the list is resolved before x is bound.
  run_cases({
      {"MATCH (a {x: a.y}) RETURN a",
       "SyntaxError(UndefinedVariable): variable 'a' is not in scope"},
      {"MATCH (a), (b {x: a.y}) RETURN b", kOk},
      {"MATCH (a) WITH a AS b RETURN a",
       "SyntaxError(UndefinedVariable): variable 'a' is not in scope"},
      {"MATCH (a) WITH a RETURN a", kOk},
      {"MATCH (a), (c) WITH a WHERE c.x = 1 RETURN a", kOk},
      {"MATCH (a), (c) WITH a WHERE c.x = 1 RETURN c",
       "SyntaxError(UndefinedVariable): variable 'c' is not in scope"},
      {"MATCH (a), (c) WITH a ORDER BY c.x RETURN a", kOk},
      {"MATCH (a), (c) WITH a SKIP c.n RETURN a", kOk},
      {"MATCH (n) RETURN n.name AS x ORDER BY x", kOk},
      {"MATCH (n) RETURN n.name AS x SKIP x",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"MATCH (n) RETURN n.name AS x LIMIT x",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"MATCH (a) WITH * RETURN a", kOk},
      {"MATCH (a) WITH *, 1 AS one RETURN a, one", kOk},
      {"UNWIND [1, 2] AS x RETURN x", kOk},
      {"RETURN x", "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"RETURN [x IN xs WHERE x > 1 | x * 2]",
       "SyntaxError(UndefinedVariable): variable 'xs' is not in scope"},
      {"RETURN reduce(s = 0, x IN [1, 2] | s + x)", kOk},
      {"RETURN any(x IN [1, 2] WHERE x > 1)", kOk},
      {"MATCH (a) RETURN [(a)-->(b) | b.name]", kOk},
      {"RETURN [(a)-->(b) | b.name]",
       "SyntaxError(UndefinedVariable): variable 'a' is not in scope"},
      {"MATCH (n) WHERE n.x:Person RETURN n",
       "SyntaxError: a label predicate (':Label') requires a variable on its left side"},
      {"CALL someProc() YIELD x AS y RETURN y", kOk},
      {"CALL someProc() YIELD x AS y RETURN x",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"MATCH (a) RETURN a UNION RETURN a",
       "SyntaxError(UndefinedVariable): variable 'a' is not in scope"},
      {"FOREACH (x IN [1, 2] | CREATE (:T {v: x}))", kOk},
      {"FOREACH (x IN [x] | CREATE (:T))",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"MATCH (n) REMOVE m.p", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) SET m.p = 1", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) SET n.p = q", "SyntaxError(UndefinedVariable): variable 'q' is not in scope"},
      // The SET item's variable is looked at before its value, and the WHERE
      // before the SET items.
      {"MATCH (n) SET m.p = q", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) WHERE z.x = 1 SET m.p = 1",
       "SyntaxError(UndefinedVariable): variable 'z' is not in scope"},
      {"MATCH (a) WHERE b.x = 1 MATCH (b) RETURN a",
       "SyntaxError(UndefinedVariable): variable 'b' is not in scope"},
      {"MATCH (n) SET n.x = 1 RETURN m",
       "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) REMOVE n.x RETURN m",
       "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) DELETE n RETURN m",
       "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) WITH n DELETE m", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) WITH n REMOVE m:L",
       "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"MATCH (n) WITH n SET m:L", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"CALL p(x) YIELD v RETURN v",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      // SKIP and LIMIT of a WITH do not see its own aliases.
      {"MATCH (n) WITH n.x AS x LIMIT x RETURN x",
       "SyntaxError(UndefinedVariable): variable 'x' is not in scope"},
      {"MATCH (a) WITH * WHERE a.x = 1 RETURN a", kOk},
      {"MATCH (n) DELETE m", "SyntaxError(UndefinedVariable): variable 'm' is not in scope"},
      {"UNWIND xs AS x RETURN x", "SyntaxError(UndefinedVariable): variable 'xs' is not in scope"},
      // CREATE ... RETURN and MERGE statements get the checks of their plain
      // forms: property values, then RETURN items.
      {"CREATE (a) RETURN b", "SyntaxError(UndefinedVariable): variable 'b' is not in scope"},
      {"CREATE (a {k: 1}), (b {k: a.k}) RETURN b", kOk},
      {"CREATE (a {k: b.k}), (b) RETURN b",
       "SyntaxError(UndefinedVariable): variable 'b' is not in scope"},
      {"MERGE (n {x: y})", "SyntaxError(UndefinedVariable): variable 'y' is not in scope"},
      {"MERGE (a:P) RETURN b", "SyntaxError(UndefinedVariable): variable 'b' is not in scope"},
      {"MERGE (a:P) MERGE (b:Q {k: a.k}) RETURN a, b", kOk},
      {"MATCH (n) DELETE n RETURN count(*)", kOk},
      {"FOREACH (x IN [1] | MERGE (n:P {v: x}))", kOk},
      // A WHERE after ORDER BY filters the projected rows: it sees only them.
      {"MATCH (n) WITH n ORDER BY n.x WHERE n.y > 1 RETURN n", kOk},
      {"MATCH (n) WITH n.x AS x ORDER BY x WHERE x > 1 RETURN x", kOk},
      {"MATCH (n) WITH n.x AS x ORDER BY x WHERE n.y > 1 RETURN x",
       "SyntaxError(UndefinedVariable): variable 'n' is not in scope"},
  });
}

TEST(SemanticScope, OneOfSeveralUnboundNamesIsReported) {
  // Both operands are unbound and the check stops with one message. Either name is accepted, so
  // the test does not tie the scope pass to an order of visiting names.
  const std::string got = outcome("RETURN x + y");
  EXPECT_TRUE(got == "SyntaxError(UndefinedVariable): variable 'x' is not in scope" ||
              got == "SyntaxError(UndefinedVariable): variable 'y' is not in scope")
      << got;
}

// Bound here means bound by an earlier clause, or already given labels or properties in the same
// CREATE. A bound node may reappear as a bare endpoint of a relationship, but not alone and not
// with new labels or properties.
TEST(SemanticWrites, CreateRules) {
  // Several rows break more than one relationship rule to fix the order of the tests: type first,
  // then direction, then length. -[:R|S*]- breaks all three and reports the type; -[:R*]- has one
  // type, so the missing direction is reported.
  const std::string_view type =
      "SyntaxError(NoSingleRelationshipType): a created relationship must have a single type";
  // Shared by rows that reach the rule in different ways: a label, a property map, a lone bare
  // node after MATCH, and a second labelled use within one CREATE or in the next one.
  const std::string_view bound_a =
      "SyntaxError(VariableAlreadyBound): variable 'a' is already bound";
  // (a), (a) passes while (a:X), (a:X) fails, because a repeated bare node adds nothing to the
  // first. A relationship variable is compared with earlier clauses and not within the same
  // CREATE, so two uses of r in one CREATE pass. WITH a keeps a bound for this rule, but WITH *
  // does not, and neither does a preceding MERGE (a:P).
  run_cases({
      {"CREATE (a)-[:R|S]->(b)", type},
      {"CREATE (a)-->(b)", type},
      {"CREATE (a)-[:R]-(b)",
       "SyntaxError(RequiresDirectedRelationship): a created relationship must be directed"},
      {"CREATE (a)-[:R*2]->(b)",
       "SyntaxError(CreatingVarLength): cannot create a variable-length relationship"},
      {"CREATE (a)-[:R|S*]-(b)", type},
      {"CREATE (a)-[:R*]-(b)",
       "SyntaxError(RequiresDirectedRelationship): a created relationship must be directed"},
      {"MATCH ()-[r]->() CREATE (a)-[r:T]->(b)",
       "SyntaxError(VariableAlreadyBound): relationship variable 'r' is already bound"},
      {"CREATE (a)-[r:T]->(b), (c)-[r:T]->(d)", kOk},
      {"MATCH (a) CREATE (a:Person)", bound_a},
      {"MATCH (a) CREATE (a)", bound_a},
      {"MATCH (a) CREATE (a)-[:KNOWS]->(b:Person)", kOk},
      {"MATCH (a) CREATE (a {x: 1})-[:R]->(b)", bound_a},
      {"CREATE (a:X), (a:X)", bound_a},
      {"CREATE (a:X), (a)-[:R]->(a)", kOk},
      {"CREATE (a {k: 1}), (a {k: 2})", bound_a},
      {"CREATE (a), (a)", kOk},
      {"MATCH (a) WITH * CREATE (a:L)", kOk},
      {"MATCH (a) WITH a CREATE (a:L)", bound_a},
      {"UNWIND [1] AS a CREATE (:L)-[:R]->(b), (b:M)",
       "SyntaxError(VariableAlreadyBound): variable 'b' is already bound"},
      {"CREATE (a:X) CREATE (a:Y)", bound_a},
      {"MERGE (a:P) CREATE (a:Q)", kOk},
      {"CREATE (a:X), (a:Y) RETURN a", bound_a},
      // An empty property map still counts as properties.
      {"MATCH (a) CREATE (a {})-[:R]->(b)", bound_a},
      // Fields yielded by CALL are not bound for these rules; they are
      // values, which the value-kind rule refuses here.
      {"CALL p() YIELD v CREATE (v:L)",
       "SyntaxError(VariableTypeConflict): variable 'v' is bound to a value and cannot be used as "
       "a graph element"},
  });
}

// The relationship rules resemble those of CREATE but with their own wording, and an undirected
// relationship is accepted. A null property is refused on the start node, the relationship and the
// end node alike.
TEST(SemanticWrites, MergeRules) {
  // Only a literal null can be judged from the text, so the parameter $p passes. MERGE (a:P) MERGE
  // (a:Q) fails because the second redefines a, while MERGE (a)-[:R]->(b:Q) passes because it uses
  // a as a bare endpoint. The variables of ON CREATE SET and ON MATCH SET may come from the merged
  // pattern or from an earlier MATCH.
  run_cases({
      {"MERGE (a)-[:R|S]->(b)",
       "SyntaxError(NoSingleRelationshipType): a merged relationship must have a single type"},
      {"MERGE (a)-[:R]-(b)", kOk},
      {"MERGE (a)-[:R*2]->(b)",
       "SyntaxError(CreatingVarLength): cannot merge a variable-length relationship"},
      {"MERGE (n:P {id: null})",
       "SyntaxError(InvalidArgumentValue): cannot merge on a null property value"},
      {"MERGE (n:P)-[:R {w: null}]->(m)",
       "SyntaxError(InvalidArgumentValue): cannot merge on a null property value"},
      {"MERGE (n:P)-[:R]->(m {w: null})",
       "SyntaxError(InvalidArgumentValue): cannot merge on a null property value"},
      {"MERGE (n:P {id: $p})", kOk},
      {"MERGE (a)-[:R|S*]->(b)",
       "SyntaxError(NoSingleRelationshipType): a merged relationship must have a single type"},
      // The start node is judged before its property values.
      {"MATCH (a) MERGE (a {k: null})",
       "SyntaxError(VariableAlreadyBound): variable 'a' is already bound"},
      {"MERGE (a:P) MERGE (a:Q) RETURN a",
       "SyntaxError(VariableAlreadyBound): variable 'a' is already bound"},
      {"MERGE (a:P) MERGE (a:Q)",
       "SyntaxError(VariableAlreadyBound): variable 'a' is already bound"},
      {"MERGE (a:P) MERGE (a)-[:R]->(b:Q)", kOk},
      {"MATCH ()-[r]->() MERGE (a)-[r:T]->(b)",
       "SyntaxError(VariableAlreadyBound): relationship variable 'r' is already bound"},
      {"MERGE (n:P) ON CREATE SET m.x = 1",
       "SyntaxError(UndefinedVariable): variable 'm' not defined"},
      {"MERGE (n:P) ON MATCH SET m:Q", "SyntaxError(UndefinedVariable): variable 'm' not defined"},
      {"MATCH (m) MERGE (n:P) ON CREATE SET m.x = 1", kOk},
      {"MERGE (n:P) ON CREATE SET n.created = 1 ON MATCH SET n.seen = 2", kOk},
  });
}

// Targets are judged by the form of the expression, not by evaluating it. Forms that cannot yield
// an element are refused, such as literals, comparisons, NOT, null tests, quantifiers and
// aggregates.
TEST(SemanticWrites, DeleteTargets) {
  // Forms whose result is known only at run time must not get this message: a property, a
  // parameter, an index into a list and a CASE are all let through.
  const std::string_view value =
      "SyntaxError(InvalidArgumentType): DELETE expects a node, relationship, or path";
  // A label predicate has a message of its own instead of the general one, since it is easily
  // written in place of REMOVE n:Person.
  const std::string_view label =
      "SyntaxError(InvalidDelete): cannot delete a label; use REMOVE to remove labels";
  // Targets are checked from left to right and the first bad one is reported: "1, n:Person" gives
  // the value message and "n:Person, 1" gives the label message.
  run_cases({
      {"MATCH (n) DELETE n.name", kOk},
      {"MATCH (n) DETACH DELETE n", kOk},
      {"MATCH p = (n)-->() DELETE p", kOk},
      {"MATCH (n) DELETE 1", value},
      {"MATCH (n) DELETE null", value},
      {"MATCH (n), (m) DELETE n = m", value},
      {"MATCH (n) DELETE count(*)", value},
      {"MATCH (n) DELETE NOT n", value},
      {"MATCH (n) DELETE n IS NULL", value},
      {"MATCH (n) DELETE n:Person", label},
      {"MATCH (n) DELETE 1, n:Person", value},
      {"MATCH (n) DELETE n:Person, 1", label},
      {"MATCH (n) WITH n DELETE n:Person", label},
      {"MATCH (n) DELETE n IS NOT NULL", value},
      {"MATCH (n) DELETE any(x IN [n] WHERE true)", value},
      {"MATCH (n) DELETE $x", kOk},
      {"MATCH (n) DELETE [n][0]", kOk},
      {"MATCH (n) DELETE CASE WHEN true THEN n END", kOk},
      {"MATCH p = (n)-->() DELETE nodes(p)[0]", kOk},
      // Targets are found in every statement of a text and in FOREACH bodies.
      {"RETURN 1; MATCH (n) DELETE 1", value},
      {"FOREACH (x IN [1] | DELETE 1)", value},
  });
}

// A variable is refused as a node or relationship only when its expression surely gives a plain
// value. When it might give an element, as with a parameter, null, head() or coalesce(), it must
// be accepted, because a false refusal would reject a valid query.
TEST(SemanticKinds, ValueVariablesAreNotGraphElements) {
  // The rows name their variable x where they can so that this text serves them all. Rows using v
  // or w spell the message out, since the name is part of it.
  const std::string_view conflict_x =
      "SyntaxError(VariableTypeConflict): variable 'x' is bound to a value and cannot be used as a "
      "graph element";
  // collect(a)[0] picks an element out of a list of nodes and passes, but collect(a)[1..] is still
  // a list and a[0] is a lookup on the node itself, so both conflict. For CASE a single branch
  // that may be a node is enough to pass; with 1 and a.y as the branches none can be. A
  // variable-length relationship such as [v*] is exempt from the rule.
  run_cases({
      {"UNWIND [1, 2] AS x MATCH (x) RETURN x", conflict_x},
      {"MATCH (n) WITH n.name AS x MATCH (x) RETURN x", conflict_x},
      {"MATCH (n) WITH n.name AS x MATCH ()-[x]->() RETURN x", conflict_x},
      {"MATCH (n) WITH n.name AS x MATCH p = ()-->() WITH x AS p RETURN p", kOk},
      {"MATCH (n) WITH n AS m MATCH (m)-->() RETURN m", kOk},
      {"MATCH (n) WITH head(collect(n)) AS m MATCH (m) RETURN m", kOk},
      {"MATCH (n) WITH coalesce(n, null) AS m MATCH (m) RETURN m", kOk},
      {"MATCH (n) WITH null AS m MATCH (m) RETURN m", kOk},
      {"MATCH (n) WITH n.x AS v MATCH ()-[v*]->() RETURN v", kOk},
      {"MATCH (n) WITH n.x AS v MATCH p = (v)-->() RETURN p",
       "SyntaxError(VariableTypeConflict): variable 'v' is bound to a value and cannot be used as "
       "a graph element"},
      {"MATCH (n) WITH last(collect(n)) AS m MATCH (m) RETURN m", kOk},
      {"MATCH (n) WITH COALESCE(n) AS m MATCH (m) RETURN m", kOk},
      // An element of a list that may hold nodes, the ends of a relationship
      // and a CASE with such a result may be nodes.
      {"MATCH (a) WITH collect(a)[0] AS x CREATE (x)-[:R]->()", kOk},
      {"MATCH (a) WITH collect(a) AS xs WITH xs[-1] AS x MERGE (x)-[:R]->()", kOk},
      {"WITH $nodes[0] AS x MATCH (x) RETURN x", kOk},
      {"MATCH ()-[r]->() WITH startNode(r) AS s, endNode(r) AS e CREATE (s)-[:T]->(e)", kOk},
      {"MATCH (a) WITH CASE WHEN a.x THEN a END AS x MATCH (x) RETURN x", kOk},
      {"MATCH (a) WITH collect(a)[1..] AS x MATCH (x) RETURN x", conflict_x},
      {"MATCH (a) WITH a['k'] AS x MATCH (x) RETURN x", conflict_x},
      {"MATCH (a) WITH a[0] AS x MATCH (x) RETURN x", conflict_x},
      {"WITH [1, 2][0] AS x MATCH (x) RETURN x", conflict_x},
      {"MATCH (a) WITH CASE WHEN a.x THEN 1 ELSE a.y END AS x MATCH (x) RETURN x", conflict_x},
      // An alias of a value variable is a value too.
      {"MATCH (n) WITH n.x AS v WITH v AS w MATCH (w) RETURN w",
       "SyntaxError(VariableTypeConflict): variable 'w' is bound to a value and cannot be used as "
       "a graph element"},
      // CREATE and MERGE patterns are judged as well.
      {"UNWIND [1, 2] AS x CREATE (x)-[:R]->(:L)", conflict_x},
      {"UNWIND [1, 2] AS x MERGE (x)-[:R]->(:L)", conflict_x},
      // What a CALL yields is a value; without YIELD its names are known
      // only once the procedure is resolved.
      {"CALL p() YIELD x CREATE (x)-[:R]->(:L)", conflict_x},
      {"CALL p() YIELD y AS x MERGE (x)-[:R]->(:L)", conflict_x},
      {"CALL p() YIELD y AS x MATCH ()-[x]->() RETURN 1", conflict_x},
      {"CALL p() CREATE (x)-[:R]->(:L)", kOk},
  });
}

// These rules compare the uses of a name as node, relationship or path across MATCH clauses. The
// message depends on which use came first: a path reused as a node says "as a path", while a node
// reused as a path gets the plain wording.
TEST(SemanticKinds, MatchBindings) {
  // Repeating a node or a path within one MATCH is accepted, but repeating a relationship is not.
  // The same r in a second MATCH is fine, so the set of used relationships must restart with each
  // MATCH. The node and relationship uses are compared across adjacent MATCH clauses, while a WITH
  // or UNWIND between them ends the comparison.
  run_cases({
      {"MATCH (a)-[a]->(b) RETURN a",
       "SyntaxError(VariableTypeConflict): variable 'a' is used as both a node and a relationship"},
      {"MATCH ()-[r]->() MATCH (r) RETURN r",
       "SyntaxError(VariableTypeConflict): variable 'r' is used as both a node and a relationship"},
      {"MATCH p = (a)-->(p) RETURN p",
       "SyntaxError(VariableAlreadyBound): variable 'p' is already bound as a path"},
      {"MATCH (p) MATCH p = ()-->() RETURN p",
       "SyntaxError(VariableAlreadyBound): variable 'p' is already bound"},
      {"MATCH (a)-[r]->(b), (b)-[r]->(c) RETURN r",
       "SyntaxError(VariableAlreadyBound): relationship variable 'r' is already bound in this "
       "MATCH clause"},
      {"MATCH (a)-[r]->(b) MATCH (b)-[r]->(c) RETURN r", kOk},
      {"MATCH (a)-[r]->(b) MATCH (b)-[r]->(c) SET a.x = 1", kOk},
      {"MATCH (a)-[r]->(b) MATCH (b)-[r]->(c) REMOVE a.x RETURN r", kOk},
      {"MATCH (a) WITH a MATCH ()-[a]->() RETURN a", kOk},
      {"MATCH (a) UNWIND [1] AS x MATCH ()-[a]->() RETURN a", kOk},
      {"MATCH (a), (a) RETURN a", kOk},
      {"MATCH p = (a)-->(b), p = (c)-->(d) RETURN p", kOk},
      {"MATCH (a)-[r]->(b), (b)-[r]->(c) SET a.x = 1",
       "SyntaxError(VariableAlreadyBound): relationship variable 'r' is already bound in this "
       "MATCH clause"},
  });
}

// Function names are looked up without regard to case, yet the unknown function message repeats
// the name as written, so FOO stays FOO. The argument rules fire for a plain variable of the wrong
// kind; type(n.x) passes because the kind of a property is not known from the text.
TEST(SemanticKinds, FunctionsAndArguments) {
  // 9223372036854775808 is one more than the largest 64-bit integer, so it is refused alone and
  // inside an addition, but with a minus sign it is exactly the smallest one and must pass. In a
  // comprehension an aggregate is refused in the filter and the result but allowed in the source
  // list, as in [x IN collect(1) | x]. The search for unknown functions does not enter quantifiers
  // or CREATE property values.
  run_cases({
      {"RETURN foo(1)", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"RETURN FOO(1)", "SyntaxError(UnknownFunction): unknown function: FOO"},
      {"RETURN toUpper('a')", kOk},
      {"RETURN TOUPPER('a')", kOk},
      {"RETURN Quilfen.Distance.Cosine([1], [1])", kOk},
      {"RETURN date.truncate('day', date())", kOk},
      {"RETURN abs(foo(1))", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"RETURN 9223372036854775808", "SyntaxError(IntegerOverflow): integer literal out of range"},
      {"RETURN -9223372036854775808", kOk},
      {"RETURN 1 + 9223372036854775808",
       "SyntaxError(IntegerOverflow): integer literal out of range"},
      {"MATCH p = ()-->() RETURN size(p)",
       "TypeError: size() cannot be applied to path variable 'p'"},
      {"MATCH p = ()-->() RETURN size(nodes(p))", kOk},
      {"MATCH (n) RETURN length(n)",
       "SyntaxError(InvalidArgumentType): length() cannot be applied to node or relationship "
       "variable 'n'"},
      {"MATCH ()-[r]->() RETURN length(r)",
       "SyntaxError(InvalidArgumentType): length() cannot be applied to node or relationship "
       "variable 'r'"},
      {"MATCH ()-[r]->() RETURN labels(r)",
       "SyntaxError(InvalidArgumentType): labels() requires a node, but 'r' is not"},
      {"MATCH (n) RETURN type(n)",
       "SyntaxError(InvalidArgumentType): type() requires a relationship, but 'n' is not"},
      {"MATCH (n) RETURN TYPE(n)",
       "SyntaxError(InvalidArgumentType): type() requires a relationship, but 'n' is not"},
      {"MATCH (n) RETURN type(n.x)", kOk},
      {"MATCH ()-[r]->() RETURN type(r)", kOk},
      {"MATCH p = ()-->() RETURN length(p)", kOk},
      {"MATCH (n) RETURN 1 UNION MATCH ()-[n]->() RETURN type(n)",
       "SyntaxError(InvalidArgumentType): type() requires a relationship, but 'n' is not"},
      {"RETURN [x IN [1, 2] | count(*)]",
       "TypeError: list comprehension cannot contain aggregation functions"},
      {"RETURN [x IN [1, 2] WHERE sum(x) > 1]",
       "TypeError: list comprehension cannot contain aggregation functions"},
      {"RETURN reduce(s = 0, x IN [1] | s + sum(x))",
       "TypeError: reduce() cannot contain aggregation functions"},
      {"RETURN [x IN collect(1) | x]", kOk},
      {"RETURN any(x IN [1] WHERE foo(x))", kOk},
      {"MATCH (n) CREATE (m {v: foo(1)})", kOk},
      {"MATCH (n) WHERE foo(n) RETURN n", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"MATCH (n) WITH n ORDER BY foo(n) RETURN n",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      {"UNWIND [foo(1)] AS x RETURN x", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"FOREACH (x IN [foo(1)] | CREATE (:T))",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      // The name sets take CREATE patterns too.
      {"MATCH (a) CREATE (a)-[r:R]->(b) RETURN length(r)",
       "SyntaxError(InvalidArgumentType): length() cannot be applied to node or relationship "
       "variable 'r'"},
  });
}

// A column name conflict needs a name given by an alias or a plain variable. Items without either,
// such as a repeated n.name or count(*), may occur twice.
TEST(SemanticProjection, ColumnsAliasesAndOrderBy) {
  // ORDER BY is judged against what the projection leaves over. RETURN DISTINCT n.name can be
  // ordered by n.name, since the same expression is an item, but not by n.age, and not by n.name
  // once the item is renamed. With an aggregate the sort key must be built from grouping keys:
  // n.city is accepted next to count(*) and n.name is not. WITH DISTINCT does not get the DISTINCT
  // scope rule.
  run_cases({
      {"MATCH (n) RETURN n, n",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      {"MATCH (n) RETURN n AS m, n AS m",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'm'"},
      {"MATCH (n) RETURN n.x AS n, n",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      {"MATCH (n) RETURN n.name, n.name", kOk},
      {"RETURN count(*), count(*)", kOk},
      {"MATCH (n) WITH n, n AS n RETURN n",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      {"MATCH (n) WITH n.name RETURN 1",
       "SyntaxError(NoExpressionAlias): expression in WITH must be aliased"},
      {"MATCH (n) WITH n RETURN 1", kOk},
      {"MATCH (n) WITH * RETURN 1", kOk},
      {"MATCH (n) WITH n.name AS x RETURN x", kOk},
      // The RETURN's items are collected before those of the WITHs.
      {"MATCH (n) WITH n, n RETURN n AS a, n AS a",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'a'"},
      {"MATCH (n) WITH n.name AS x ORDER BY n.age RETURN x", kOk},
      {"MATCH (n) WITH n.name AS x, count(*) AS c ORDER BY n.age RETURN x",
       "SyntaxError: variable 'n' referenced in aggregating ORDER BY is not a grouping key in "
       "WITH"},
      {"MATCH (n) WITH n.name AS x, count(*) AS c ORDER BY c RETURN x", kOk},
      {"MATCH (n) WITH n.name AS x, count(*) AS c ORDER BY x RETURN x", kOk},
      {"MATCH (n) WITH n.city AS city, count(*) AS c ORDER BY n.city RETURN city", kOk},
      {"MATCH (n) WITH n.name AS x ORDER BY count(*) RETURN x",
       "SyntaxError: aggregation in ORDER BY is not allowed when WITH has no aggregation"},
      {"MATCH (n) WITH * ORDER BY count(*) RETURN n",
       "SyntaxError: aggregation in ORDER BY is not allowed when WITH has no aggregation"},
      {"MATCH (n) RETURN n.name ORDER BY n.age", kOk},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name", kOk},
      {"MATCH (n) RETURN DISTINCT n ORDER BY n.name", kOk},
      {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY n.name",
       "SyntaxError(UndefinedVariable): variable 'n' referenced in ORDER BY is not in DISTINCT "
       "scope"},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.age",
       "SyntaxError(UndefinedVariable): variable 'n' referenced in ORDER BY is not in DISTINCT "
       "scope"},
      {"MATCH (n) WITH DISTINCT n.name AS x ORDER BY n.age RETURN x", kOk},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY n.name",
       "SyntaxError: variable 'n' referenced in aggregating ORDER BY is not a grouping key in "
       "RETURN"},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY count(*)", kOk},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY n.city", kOk},
      {"MATCH (n) RETURN n.city AS c, count(*) AS k ORDER BY c, k", kOk},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY size([x IN [1, 2] | x])", kOk},
      {"MATCH (n) RETURN n.name ORDER BY count(*)",
       "SyntaxError: aggregation in ORDER BY is not allowed when RETURN has no aggregation"},
      {"MATCH (n) RETURN n.name, [x IN [1] | count(*)] AS c ORDER BY n.name",
       "TypeError: list comprehension cannot contain aggregation functions"},
      {"CALL quilfen.pageRank() YIELD node, score RETURN node ORDER BY score", kOk},
      {"RETURN *",
       "SyntaxError(NoVariablesInScope): RETURN * without variables in scope is not allowed"},
      {"RETURN * ORDER BY 1",
       "SyntaxError(NoVariablesInScope): RETURN * without variables in scope is not allowed"},
      {"MATCH (n) RETURN *", kOk},
      {"UNWIND [1] AS x RETURN *", kOk},
      {"CALL quilfen.pageRank() YIELD node RETURN *", kOk},
      // A CALL without YIELD and a lone WITH * bind nothing.
      {"CALL p() RETURN *",
       "SyntaxError(NoVariablesInScope): RETURN * without variables in scope is not allowed"},
      {"WITH * RETURN *",
       "SyntaxError(NoVariablesInScope): RETURN * without variables in scope is not allowed"},
      {"UNWIND [1] AS x WITH * RETURN *", kOk},
      // An aliased key item is known by its alias and by its "variable.key".
      {"MATCH (n) RETURN n.name AS name, count(*) ORDER BY n.name", kOk},
      {"MATCH (n) WITH n AS m, count(*) AS c ORDER BY m.name RETURN m", kOk},
      {"MATCH (n) WITH *, count(*) AS c ORDER BY n.x RETURN c", kOk},
  });
}

// Three kinds of rule share this table: where an aggregate may stand, what its argument may
// contain, and which variables may appear next to it outside its argument.
TEST(SemanticAggregation, Rules) {
  // Nesting is found below other operators too, as in sum(1 + count(*)), and not only when one
  // aggregate is the direct argument of another.
  const std::string_view nested =
      "SyntaxError(NestedAggregation): an aggregate may not contain another aggregate";
  // The rule covers calls inside the argument. The sum count(*) + rand() passes because rand()
  // stands beside the aggregate, and the second argument of percentileCont is not searched.
  const std::string_view nonconst =
      "SyntaxError(NonConstantExpression): an aggregate may not contain a non-deterministic "
      "function";
  // Filtering on an alias such as c, computed by count(*) in the WITH before, does not trigger
  // this, because the WHERE then holds a variable and not an aggregate.
  const std::string_view where =
      "SyntaxError(InvalidAggregation): aggregation is not allowed in WHERE";
  // In n.age + count(*) the part outside the aggregate must match a grouping key as a whole. The
  // key n.age covers it, but the key n does not cover n.age; it does cover labels(n) and n:Person,
  // where n stands on its own. Variables inside an aggregate argument need no key, so count(*) +
  // sum(n.age) passes, and so do the variables bound by reduce or a quantifier.
  run_cases({
      {"MATCH (n) WHERE count(n) > 1 RETURN n", where},
      {"MATCH (n) WITH n WHERE count(*) > 1 RETURN n", where},
      {"MATCH (n) WHERE n.x = 1 AND sum(n.y) > 2 RETURN n", where},
      {"MATCH (n) WHERE all(x IN collect(n.v) WHERE x > 1) RETURN n", kOk},
      {"MATCH (n) WITH n, count(*) AS c WHERE c > 1 RETURN n", kOk},
      {"RETURN count(count(*))", nested},
      {"RETURN sum(1 + count(*))", nested},
      {"RETURN collect(DISTINCT min(1))", nested},
      {"RETURN sum(rand())", nonconst},
      {"RETURN avg(RAND() * 2)", nonconst},
      {"RETURN count(*) + rand()", kOk},
      // Every call the function table flags as non-deterministic, as rand().
      {"RETURN collect(TimeStamp())", nonconst},
      {"RETURN max(timestamp() + pi())", nonconst},
      {"RETURN collect(pi()), count(date())", kOk},
      {"MATCH (n) RETURN percentileCont(n.x, rand())", kOk},
      {"RETURN count(CASE WHEN rand() > 0.5 THEN 1 END)", nonconst},
      // The rand() search does not enter comprehensions, quantifiers or REDUCE.
      {"RETURN sum(reduce(s = 0, x IN [1] | s + rand()))", kOk},
      {"RETURN collect(any(x IN [1] WHERE rand() > 0.5))", kOk},
      // Both parts of a UNION are checked.
      {"RETURN 1 AS a UNION RETURN count(count(*)) AS a", nested},
      {"RETURN 1 AS a UNION MATCH (n) WHERE count(*) > 1 RETURN 1 AS a", where},
      {"RETURN 1; MATCH (n) WHERE count(*) > 1 RETURN n", where},
      {"MATCH (n) RETURN n.name, count(*)", kOk},
      {"MATCH (n) RETURN n.name, n.age + count(*)",
       "SyntaxError(AmbiguousAggregationExpression): variable 'n' is not a grouping key"},
      {"MATCH (n) RETURN n.age, n.age + count(*)", kOk},
      {"MATCH (n) RETURN n, n.age + count(*)",
       "SyntaxError(AmbiguousAggregationExpression): variable 'n' is not a grouping key"},
      {"MATCH (n) RETURN n, size(labels(n)) + count(*)", kOk},
      {"MATCH (n) RETURN n, n:Person AND count(*) > 1", kOk},
      {"MATCH (n), (m) RETURN n, m:Person AND count(*) > 1",
       "SyntaxError(AmbiguousAggregationExpression): variable 'm' is not a grouping key"},
      {"MATCH (n) RETURN n.city, reduce(s = 0, x IN [1, 2] | s + x) + count(*)", kOk},
      {"MATCH (n) RETURN n.city, size([x IN n.tags | x]) + count(*)",
       "SyntaxError(AmbiguousAggregationExpression): variable 'n' is not a grouping key"},
      {"MATCH (n) RETURN n.city, any(x IN [1] WHERE x > 1) OR count(*) > 1", kOk},
      {"MATCH (n) RETURN n.city, count(*) + sum(n.age)", kOk},
      {"MATCH (n) WITH n.a AS a, n.b + count(*) AS c RETURN count(count(*))", nested},
      {"MATCH (n) WITH n.a AS a, n.b + count(*) AS c RETURN a",
       "SyntaxError(AmbiguousAggregationExpression): variable 'n' is not a grouping key"},
  });
}

// Which fault is reported when a text holds several is decided by the order
// of the passes and by where each pass looks.
TEST(SemanticDriver, PassOrderDecidesTheMessage) {
  // Each row holds at least one fault and usually two, and the expected message tells which pass
  // ran first. Read together they give the order scope, CREATE, MERGE, DELETE, projections,
  // variable kinds, expressions, then the per-part work. A text with several statements meets
  // scope late: in "RETURN x; RETURN foo(1)" the unknown function wins over the unbound x of the
  // first statement. Moving a pass changes messages here even when the same queries stay refused.
  run_cases({
      // Scope comes first.
      {"MATCH (a) CREATE (a)-[:R]-(c) RETURN z",
       "SyntaxError(UndefinedVariable): variable 'z' is not in scope"},
      // The scope pass skips the statements of a multi-statement text; the
      // CREATE rules do not.
      {"MATCH (a) RETURN b; CREATE (x)-[:R]-(y)",
       "SyntaxError(RequiresDirectedRelationship): a created relationship must be directed"},
      {"MATCH (a) RETURN b; RETURN 1",
       "SyntaxError(UndefinedVariable): variable 'b' is not in scope"},
      {"RETURN x; RETURN foo(1)", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"RETURN 1; MATCH (n) RETURN n, n",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      // CREATE before MERGE before DELETE before projections.
      {"MERGE (a)-[:R*]->(b) CREATE (c)-->(d)",
       "SyntaxError(NoSingleRelationshipType): a created relationship must have a single type"},
      {"MATCH (n) MERGE (m)-[:R|S]->(k) DELETE 1",
       "SyntaxError(NoSingleRelationshipType): a merged relationship must have a single type"},
      {"MATCH (n) DELETE 1 RETURN n, n",
       "SyntaxError(InvalidArgumentType): DELETE expects a node, relationship, or path"},
      // Scope (step 1) reports an unknown MERGE SET variable of a query with
      // its own message before the MERGE rules (step 3) do.
      {"MATCH (n) MERGE (m:P) ON CREATE SET z.x = 1 RETURN m",
       "SyntaxError(UndefinedVariable): variable 'z' is not in scope"},
      // Within one projection: column names, then every aggregate argument,
      // then grouping keys; then WITH aliases, then the WHERE rule.
      {"RETURN count(count(*)) AS a, 1 AS a",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'a'"},
      {"MATCH (n) RETURN n.x + count(*), sum(rand())",
       "SyntaxError(NonConstantExpression): an aggregate may not contain a non-deterministic "
       "function"},
      {"MATCH (n) WITH n.name, count(count(*)) AS c RETURN 1",
       "SyntaxError(NestedAggregation): an aggregate may not contain another aggregate"},
      {"MATCH (n) WHERE count(*) > 1 WITH n.name RETURN 1",
       "SyntaxError(NoExpressionAlias): expression in WITH must be aliased"},
      // Projections before variable kinds, kinds before expressions.
      {"UNWIND [1] AS x MATCH (x) RETURN x, x",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'x'"},
      {"UNWIND [1] AS x MATCH (x) RETURN foo(x)",
       "SyntaxError(VariableTypeConflict): variable 'x' is bound to a value and cannot be used as "
       "a graph element"},
      // Step 6 does not enter UNION parts or FOREACH bodies, step 7 does; the
      // parts and bodies meet step 6 (and body projections step 5) in step 8.
      {"UNWIND [1] AS x MATCH (x) RETURN 1 AS a UNION RETURN foo(1) AS a",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      {"FOREACH (x IN [foo(1)] | MERGE (n:P) RETURN n, n)",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      {"FOREACH (x IN [1] | MERGE (n:P) RETURN n, n)",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      {"FOREACH (x IN [1] | UNWIND [1] AS y MATCH (y) CREATE (:T))",
       "SyntaxError(VariableTypeConflict): variable 'y' is bound to a value and cannot be used as "
       "a graph element"},
      // Step 7 visits a query's own WHERE, then its RETURN, then its clauses.
      {"MATCH (n) WHERE foo(n) RETURN bar(n)",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      {"UNWIND [foo(1)] AS x RETURN bar(x)", "SyntaxError(UnknownFunction): unknown function: bar"},
      // Expressions before bindings, bindings before ORDER BY rules.
      {"MATCH (a)-[a]->(b) RETURN foo(a)", "SyntaxError(UnknownFunction): unknown function: foo"},
      {"MATCH (a)-[a]->(b) WITH a.x AS x ORDER BY count(*) RETURN x",
       "SyntaxError(VariableTypeConflict): variable 'a' is used as both a node and a relationship"},
      {"MATCH (n) WITH n.name AS x ORDER BY count(*) RETURN x ORDER BY count(*)",
       "SyntaxError: aggregation in ORDER BY is not allowed when WITH has no aggregation"},
      {"MATCH (a)-[r]->(b), (b)-[r]->(c) RETURN r.x ORDER BY count(*)",
       "SyntaxError: aggregation in ORDER BY is not allowed when RETURN has no aggregation"},
      // Under RETURN DISTINCT the DISTINCT scope is judged first.
      {"MATCH (n) RETURN DISTINCT n.city, count(*) ORDER BY n.name",
       "SyntaxError(UndefinedVariable): variable 'n' referenced in ORDER BY is not in DISTINCT "
       "scope"},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.age + count(*)",
       "SyntaxError(UndefinedVariable): variable 'n' referenced in ORDER BY is not in DISTINCT "
       "scope"},
      // The WHERE rule runs after all projections of the statement.
      {"MATCH (n) WHERE count(*) > 1 RETURN n, n",
       "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'"},
      {"MATCH (n) WHERE count(*) > 1 RETURN count(count(*))",
       "SyntaxError(NestedAggregation): an aggregate may not contain another aggregate"},
      // The list comprehension rule belongs to the expression pass (step 7),
      // after the projection rules that cannot see inside comprehensions.
      {"RETURN [x IN [1] | count(*)], foo(1)",
       "TypeError: list comprehension cannot contain aggregation functions"},
      {"RETURN foo(1), [x IN [1] | count(*)]",
       "SyntaxError(UnknownFunction): unknown function: foo"},
      // The deep detector of the ORDER BY rule sees the aggregate inside the
      // comprehension, but the expression pass reports it first.
      {"MATCH (n) WITH n.name AS x ORDER BY size([y IN [1] | count(*)]) RETURN x",
       "TypeError: list comprehension cannot contain aggregation functions"},
  });
}

// The chain is built from parts that each return the column x, then one faulty part is appended.
// The fault must be reported from the far end, so a walk that stops at the first parts or at a
// certain depth would fail here.
TEST(SemanticDriver, LongUnionChainsAreCheckedPartByPart) {
  std::string text = "MATCH (n) RETURN n.x AS x";
  // With the opening part this makes 61 parts. The WHERE gives the added ones a clause of their
  // own to check.
  for (int i = 0; i < 60; ++i) text += " UNION MATCH (n) WHERE n.y = 1 RETURN n.x AS x";
  // The chain must be accepted by itself first; otherwise an error in the cases below could come
  // from the common prefix and not from the appended part.
  EXPECT_EQ(outcome(text), "");
  // Faults that only the per-part steps see are still found in the last part.
  EXPECT_EQ(
      outcome(text + " UNION UNWIND [1] AS x MATCH (x) RETURN x"),
      "SyntaxError(VariableTypeConflict): variable 'x' is bound to a value and cannot be used as "
      "a graph element");
  // The two uses of r sit in different patterns of one MATCH, so this is the in-clause repeat. The
  // unaliased 1 is named x to keep the columns equal across the chain.
  EXPECT_EQ(
      outcome(text + " UNION MATCH (n)-[r]->(), ()-[r]->() RETURN 1 AS x"),
      "SyntaxError(VariableAlreadyBound): relationship variable 'r' is already bound in this MATCH "
      "clause");
  // The ORDER BY follows the last RETURN and is judged against that part's own items, which hold
  // no aggregate.
  EXPECT_EQ(outcome(text + " UNION MATCH (n) RETURN n.x AS x ORDER BY count(*)"),
            "SyntaxError: aggregation in ORDER BY is not allowed when RETURN has no aggregation");
}

// ------------------------------------------------------------ star expansion

// The RETURN items of the last statement of a text as "name" or "expr AS alias".
std::vector<std::string> return_columns(const Statement& s) {
  // A raw pointer walks down the tree without copying, so the caller's statement has to outlive
  // the loop over the items below.
  const Statement* last = &s;
  // The two container kinds can hold each other, so the walk repeats until it meets neither. For
  // "A; B UNION C" it takes the last statement of the pipeline and then the right side of the
  // union, ending at C. A pipeline must hold at least one statement, since back() is taken
  // unconditionally.
  while (true) {
    if (const auto* p = last->as<Statement::Pipeline>()) {
      last = &p->statements.back();
    } else if (const auto* u = last->as<Statement::Union>()) {
      last = u->right.get();
    } else {
      break;
    }
  }
  const std::vector<ReturnItem>* items = nullptr;
  // The visitor is generic over the statement kinds so that queries and write statements share one
  // renderer.
  std::visit(
      [&](const auto& st) {
        // The test is made at compile time for each alternative: kinds without a return_items
        // member compile to an empty branch and leave the pointer null. A new statement kind with
        // such a member is picked up with no change here.
        if constexpr (requires { st.return_items; }) items = &st.return_items;
      },
      last->v);
  std::vector<std::string> out;
  // A statement without a RETURN list gives an empty result, the same as an empty list would.
  if (!items) return out;
  for (const ReturnItem& item : *items) {
    // The star is tested before the alias and the variable, so a star that was left in place shows
    // up as "*" in the expected columns.
    if (item.expr.is_call("__star__")) {
      out.push_back("*");
    } else if (item.alias) {
      // The aliased expression itself is left out, so these tests check the name and position of
      // such an item but not its value.
      out.push_back("AS " + *item.alias);
    } else if (const auto* p = item.expr.as<Expr::Prop>(); p && p->key.empty()) {
      // A plain variable is a Prop with an empty key. Its source text has to repeat the name, so
      // an expanded item must look like a hand-written one; a missing source text fails here as an
      // empty string.
      EXPECT_EQ(item.source_text.value_or(""), p->variable);
      out.push_back(p->variable);
    } else {
      // Other unaliased expressions, such as n.x, fall back to the debug form, so that an
      // unexpected item is readable in a failure.
      out.push_back(debug_string(item.expr));
    }
  }
  return out;
}

std::vector<std::string> columns_of(std::string_view text) {
  auto parsed = parse_query(text);
  // EXPECT is needed because gtest's ASSERT macros work only in functions returning void. The
  // error is read only on failure, as it does not exist on a successful result.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  // After a failed parse an empty list is returned, so the caller's comparison also fails instead
  // of reading a missing statement.
  return parsed ? return_columns(parsed->statement) : std::vector<std::string>{};
}

using Cols = std::vector<std::string>;

// The items of the first WITH of a query, rendered like return_columns.
Cols with_columns(std::string_view text) {
  auto parsed = parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  // The items of the WITH are placed in a fresh query so that return_columns can render them; no
  // clauses are needed because only the item list is read.
  Statement::Query q;
  // The text must be a single plain query, since the statement is taken as Statement::Query
  // without a test.
  for (const Clause& c : parsed->statement.get<Statement::Query>().clauses) {
    if (const auto* w = c.as<Clause::With>()) {
      q.return_items = w->items;
      // Later WITH clauses are ignored. A query without any WITH leaves the item list empty.
      break;
    }
  }
  return return_columns(Statement(std::move(q)));
}

// The RETURN of the left part of a UNION text.
Cols left_columns(std::string_view text) {
  auto parsed = parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  // return_columns follows the right side of a union, so the left part has to be passed in
  // directly. The text must parse to a union at the top.
  return return_columns(*parsed->statement.get<Statement::Union>().left);
}

TEST(StarExpansion, ExpandsBesideOtherItemsInNameOrder) {
  // The names come out sorted, not in the order of the MATCH, and the items written beside the
  // star follow them.
  EXPECT_EQ(columns_of("MATCH (b), (a) RETURN *, 1 AS one"), (Cols{"a", "b", "AS one"}));
  EXPECT_EQ(columns_of("MATCH (n) RETURN *"), (Cols{"*"}));
  EXPECT_EQ(columns_of("MATCH (n) WITH * RETURN *"), (Cols{"*"}));
  // Scope passes from one expansion to the next: the WITH yields n and x, and the star in the
  // RETURN then stands for those two.
  EXPECT_EQ(columns_of("MATCH (n) WITH *, n.x AS x RETURN *, x AS y"), (Cols{"n", "x", "AS y"}));
  // With nothing in scope a star beside other items vanishes, so one column remains. A lone star
  // in the same place is an error instead.
  EXPECT_EQ(columns_of("RETURN *, 1 AS one"), (Cols{"AS one"}));
  // Upper case sorts before lower case by byte value, so B and Z1 precede a. A name also precedes
  // its own extensions, giving n, n1, n2.
  EXPECT_EQ(columns_of("MATCH (a), (B), (n2), (n1), (n), (Z1), (a1) RETURN *, 0 AS z"),
            (Cols{"B", "Z1", "a", "a1", "n", "n1", "n2", "AS z"}));
  EXPECT_EQ(columns_of("MATCH (a)-[r]->(b) UNWIND [1] AS x RETURN *, 0 AS z"),
            (Cols{"a", "b", "r", "x", "AS z"}));
  EXPECT_EQ(columns_of("MATCH p = (a)-->(b) RETURN *, 0 AS z"), (Cols{"a", "b", "p", "AS z"}));
  EXPECT_EQ(columns_of("MATCH (a) RETURN *, 1 AS x UNION MATCH (b) RETURN *, 2 AS x"),
            (Cols{"b", "AS x"}));
  // Both sides are looked at because each part expands against its own variables: a on the left, b
  // on the right, with nothing leaking across.
  EXPECT_EQ(left_columns("MATCH (a) RETURN *, 1 AS x UNION MATCH (b) RETURN *, 2 AS x"),
            (Cols{"a", "AS x"}));
  // A lone star stays in a WITH too; beside other items it is expanded, and
  // the names after the WITH are the expanded ones.
  EXPECT_EQ(with_columns("MATCH (n) WITH * RETURN n"), (Cols{"*"}));
  // The star brings in both matched nodes, m before n, although the RETURN uses neither.
  EXPECT_EQ(with_columns("MATCH (n), (m) WITH *, n.x AS x RETURN x"), (Cols{"m", "n", "AS x"}));
  EXPECT_EQ(columns_of("MATCH (n) WITH *, n.x AS x RETURN *, 1 AS k"), (Cols{"n", "x", "AS k"}));
  // Fields yielded by CALL are not listed: the WITH keeps only `o`, and `v`
  // is then out of scope.
  EXPECT_EQ(outcome("CALL p() YIELD v WITH *, 1 AS o RETURN v"),
            "SyntaxError(UndefinedVariable): variable 'v' is not in scope");
  EXPECT_EQ(outcome("MATCH (a) WITH *, 1 AS one RETURN a, one"), "");
}

// A projection list that the expansion failed to visit would keep its star, so each kind of holder
// is tried: later statements, write statements with a RETURN, and FOREACH bodies.
TEST(StarExpansion, ReachesEveryProjectionList) {
  // The statements of a multi-statement text.
  EXPECT_EQ(columns_of("MATCH (x) RETURN x; MATCH (a) RETURN *, 1 AS one"), (Cols{"a", "AS one"}));
  EXPECT_EQ(outcome("RETURN 1 AS z; MATCH (a) WITH *, 1 AS one RETURN a, one"), "");
  // The RETURN of the write statements sees their own pattern variables.
  EXPECT_EQ(columns_of("CREATE (b:B)-[r:R]->(a:A) RETURN *, 1 AS one"),
            (Cols{"a", "b", "r", "AS one"}));
  // SET itself binds nothing, so the expansion gives just the matched n.
  EXPECT_EQ(columns_of("MATCH (n) SET n.x = 1 RETURN *, 1 AS one"), (Cols{"n", "AS one"}));
  EXPECT_EQ(columns_of("MERGE (m:M) RETURN *, 1 AS one"), (Cols{"m", "AS one"}));
  // FOREACH bodies see the FOREACH variable and their own patterns: the
  // expanded names collide with the hand-written item.
  EXPECT_EQ(outcome("FOREACH (x IN [1] | MERGE (n:P) RETURN *, n)"),
            "SyntaxError(ColumnNameConflict): multiple result columns with the name 'n'");
  // The same body as above, but the collision is now with the loop variable, which proves that x
  // is in the expanded names as well as n.
  EXPECT_EQ(outcome("FOREACH (x IN [1] | MERGE (n:P) RETURN *, x)"),
            "SyntaxError(ColumnNameConflict): multiple result columns with the name 'x'");
}

TEST(StarExpansion, HandBuiltLists) {
  // A new item is built on each call because a list may need several. The star is an ordinary call
  // without arguments, told apart by its name alone.
  auto star = [] { return ReturnItem{Expr::call("__star__", {}), std::nullopt, std::nullopt}; };
  auto one = [] {
    return ReturnItem{Expr::Literal{Literal::Int{1}}, std::string("one"), std::nullopt};
  };

  std::vector<ReturnItem> lone{star()};
  // A list with one star is left unexpanded even though a name is in scope, so later steps must be
  // able to handle a lone star.
  expand_star_item(lone, NameSet{"a"});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_TRUE(lone[0].expr.is_call("__star__"));

  // Only the exact name counts as a star.
  std::vector<ReturnItem> upper{ReturnItem{Expr::call("__STAR__", {}), std::nullopt, std::nullopt},
                                one()};
  // The comparison is case sensitive here, unlike the lookup of function names, so the list keeps
  // its two items.
  expand_star_item(upper, NameSet{"a"});
  EXPECT_EQ(upper.size(), 2u);

  // Every star item is replaced, not only the first.
  std::vector<ReturnItem> twice{star(), one(), star()};
  // Two names replace each of the two stars around one kept item: 2 + 1 + 2 gives 5. The set is
  // given as b, a to show that the output is sorted.
  expand_star_item(twice, NameSet{"b", "a"});
  ASSERT_EQ(twice.size(), 5u);
  EXPECT_EQ(twice[0].source_text, "a");
  EXPECT_EQ(twice[1].source_text, "b");
  EXPECT_EQ(twice[2].alias, "one");
  EXPECT_EQ(twice[3].source_text, "a");
  EXPECT_EQ(twice[4].source_text, "b");

  std::vector<ReturnItem> empty_scope{star(), one(), star()};
  // Both stars are replaced by nothing, so 3 items shrink to 1. The list counts as having other
  // items because of the one in the middle.
  expand_star_item(empty_scope, NameSet{});
  ASSERT_EQ(empty_scope.size(), 1u);
  EXPECT_EQ(empty_scope[0].alias, "one");

  // Bytes compare unsigned: a non-ASCII name sorts after every ASCII one.
  std::vector<ReturnItem> bytes{star(), one()};
  // The first byte of the non-ASCII name is 0xC3, or 195, above the 122 of 'z'. Compared as signed
  // char it would be negative and the name would sort first.
  expand_star_item(bytes, NameSet{"\xc3\xa9t\xc3\xa9", "zz", "z"});
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0].source_text, "z");
  EXPECT_EQ(bytes[1].source_text, "zz");
  EXPECT_EQ(bytes[2].source_text, "\xc3\xa9t\xc3\xa9");
  // Expanded items carry their name in source_text and get no alias, like a variable written by
  // hand.
  EXPECT_FALSE(bytes[0].alias.has_value());
}

TEST(StarExpansion, StarsAfterOtherItemsInATree) {
  // MATCH (n) WITH n.x AS x, * RETURN *, x
  auto star = [] { return ReturnItem{Expr::call("__star__", {}), std::nullopt, std::nullopt}; };
  Statement::Query q;
  Pattern p;
  // The pattern is a single node with no relationship, enough to put n in scope.
  p.node.variable = "n";
  q.clauses.push_back(Clause::Match{{MatchClause{p}}, std::nullopt});
  Clause::With with;
  with.items.push_back(ReturnItem{Expr::Prop{"n", "x"}, std::string("x"), std::nullopt});
  // The star comes second, so the expanded names must take its place after x and not move to the
  // front of the list.
  with.items.push_back(star());
  q.clauses.push_back(std::move(with));
  q.return_items.push_back(star());
  // The source text is set by hand because return_columns compares it with the variable name.
  q.return_items.push_back(ReturnItem{Expr::variable("x"), std::nullopt, std::string("x")});
  Statement s(std::move(q));
  // The tree is rewritten in place. The WITH becomes x, n, which leaves n and x in scope, so the
  // star of the RETURN gives n, x and the written x follows as a repeat.
  expand_star_projections(s);
  const Statement::Query& out = s.get<Statement::Query>();
  Statement::Query with_part;
  // Index 1 is the WITH, after the MATCH. Its items are copied, which leaves the statement whole
  // for the checks below.
  with_part.return_items = out.clauses[1].get<Clause::With>().items;
  EXPECT_EQ(return_columns(Statement(std::move(with_part))), (Cols{"AS x", "n"}));
  EXPECT_EQ(return_columns(s), (Cols{"n", "x", "x"}));
  // The repeated column is then refused.
  EXPECT_EQ(check_statement(s).error(),
            "SyntaxError(ColumnNameConflict): multiple result columns with the name 'x'");
}

// ------------------------------------------------------- hand-built trees

Expr var(std::string name) { return Expr::variable(std::move(name)); }
// A non-empty key makes this a property access; with an empty key it would have the form of a
// plain variable.
Expr prop(std::string v, std::string k) { return Expr::Prop{std::move(v), std::move(k)}; }
Expr integer(int64_t v) { return Expr::Literal{Literal::Int{v}}; }
Expr add(Expr l, Expr r) { return Expr::BinaryOp{BinOp::Add, std::move(l), std::move(r)}; }
// The false in AggFunc is the flag that the equality test sets to true for its distinct sum.
Expr sum(Expr arg) { return Expr::Agg{AggFunc{AggFunc::Kind::Sum, false, {}}, std::move(arg)}; }
ReturnItem item(Expr e, std::optional<std::string> alias = std::nullopt) {
  return ReturnItem{std::move(e), std::move(alias), std::nullopt};
}
SortItem sort(Expr e) { return SortItem{std::move(e), true}; }

// The list is empty because the checks look at which name is bound and not at what it holds. This
// is the shortest way to put a variable in scope without a pattern.
Clause unwind(std::string v) {
  return Clause::Unwind{Expr::Literal{Literal::List{}}, std::move(v)};
}

TEST(SemanticHandBuilt, OrderByScopeRules) {
  // A name outside the ORDER BY's own scope: reachable only past the scope
  // pass, so called directly.
  std::vector<Clause> clauses;
  // x is bound here and projected again by the WITH, so y is in neither the incoming nor the
  // projected scope. The scope pass would reject y before this rule could be reached through a
  // query text.
  clauses.push_back(unwind("x"));
  Clause::With with;
  with.items.push_back(item(var("x")));
  with.order_by = OrderBy{};
  with.order_by->items.push_back(sort(var("y")));
  clauses.push_back(std::move(with));
  EXPECT_EQ(check_with_order_by(clauses).error(),
            "SyntaxError(UndefinedVariable): variable 'y' referenced in ORDER BY is not in scope");
  // With a star item the scope step is skipped.
  clauses[1].get<Clause::With>().items.push_back(item(Expr::call("__star__", {})));
  // The same unknown y is now accepted, because a star leaves the set of projected names open.
  EXPECT_TRUE(check_with_order_by(clauses).has_value());

  Statement::Query q;
  q.clauses.push_back(unwind("x"));
  q.return_items.push_back(item(var("x")));
  q.order_by = OrderBy{};
  q.order_by->items.push_back(sort(prop("z", "k")));
  // The query returns x alone and z is bound nowhere, so even a property of z fails on the
  // variable.
  EXPECT_EQ(check_return(q).error(),
            "SyntaxError(UndefinedVariable): variable 'z' referenced in ORDER BY is not in scope");
  // A RETURN name "v.key" never stands for the plain variable v.
  q.return_items[0] = item(prop("z", "k"));
  // The sort key z.k is now the same expression as the returned item, yet z is still unbound. The
  // match with the item must not hide that.
  EXPECT_EQ(check_return(q).error(),
            "SyntaxError(UndefinedVariable): variable 'z' referenced in ORDER BY is not in scope");
  // x is no longer returned but is still bound by the UNWIND, so a RETURN without DISTINCT or
  // aggregates may be ordered by it.
  q.order_by->items[0] = sort(var("x"));
  EXPECT_TRUE(check_return(q).has_value());
}

TEST(SemanticHandBuilt, GroupingKeysAcceptKeyAliases) {
  // The key stands for an item such as n.x AS k, which can be named in two ways: by its expression
  // and by its alias.
  const Expr key = prop("n", "x");
  // The vector stores a pointer, so key has to stay alive and unmoved for all the calls below.
  const std::vector<const Expr*> keys{&key};
  const NameSet key_names{"k"};
  // k is accepted through the set of names, although no key expression equals the plain variable
  // k.
  EXPECT_TRUE(
      check_grouping_keys(add(var("k"), Expr::CountStar{}), keys, key_names, {}).has_value());
  // Here the match is structural: n.x equals the key, so n is never tested by itself.
  EXPECT_TRUE(
      check_grouping_keys(add(prop("n", "x"), Expr::CountStar{}), keys, key_names, {}).has_value());
  // n.y differs from the key in its property, and n is neither a key nor an alias, so the variable
  // is reported.
  EXPECT_EQ(
      check_grouping_keys(add(prop("n", "y"), Expr::CountStar{}), keys, key_names, {}).error(),
      "SyntaxError(AmbiguousAggregationExpression): variable 'n' is not a grouping key");
  // A property of an alias is not the alias itself.
  EXPECT_EQ(
      check_grouping_keys(add(prop("k", "y"), Expr::CountStar{}), keys, key_names, {}).error(),
      "SyntaxError(AmbiguousAggregationExpression): variable 'k' is not a grouping key");
  // Locals are accepted.
  EXPECT_TRUE(check_grouping_keys(prop("i", "y"), keys, key_names, NameSet{"i"}).has_value());
}

// The two detectors must stay different. has_aggregate does not look into quantifiers, slices,
// comprehensions or reduce, while logical::contains_aggregate does. Merging them would change
// which queries count as aggregating and which error is reported.
TEST(SemanticHandBuilt, AggregateDetectorsDiffer) {
  Expr in_quantifier =
      Expr::Quantifier{QuantifierKind::Any, "x", Expr::call("__list__", {}),
                       Expr(Expr::BinaryOp{BinOp::Gt, var("x"), Expr(Expr::CountStar{})})};
  EXPECT_FALSE(has_aggregate(in_quantifier));
  EXPECT_TRUE(logical::contains_aggregate(in_quantifier));

  // The empty box stands for an absent upper bound, so the detectors must cope with missing
  // children. The aggregate sits in the lower bound.
  Expr in_slice = Expr::Slice{var("l"), Expr(Expr::CountStar{}), Box<Expr>{}};
  EXPECT_FALSE(has_aggregate(in_slice));
  EXPECT_TRUE(logical::contains_aggregate(in_slice));

  Pattern pattern;
  pattern.node.variable = "a";
  // The one form that neither detector enters: the sum is the result expression of the
  // comprehension and both still answer false.
  Expr in_pattern = Expr::PatternComprehension{pattern, Box<Expr>{}, sum(var("a"))};
  EXPECT_FALSE(has_aggregate(in_pattern));
  EXPECT_FALSE(logical::contains_aggregate(in_pattern));

  // CASE is entered by both, in contrast to the forms above. Its subject and its ELSE are absent
  // here, and the aggregate is in an arm's result.
  Expr in_case = Expr::Case{Box<Expr>{}, {CaseArm{var("c"), sum(var("a"))}}, Box<Expr>{}};
  EXPECT_TRUE(has_aggregate(in_case));
  EXPECT_TRUE(logical::contains_aggregate(in_case));
  EXPECT_FALSE(logical::contains_aggregate(Expr::HasLabel{"n", "L"}));

  Expr in_comprehension = Expr::ListComprehension{"x", var("l"), Box<Expr>{}, sum(var("x"))};
  EXPECT_FALSE(has_aggregate(in_comprehension));
  EXPECT_TRUE(logical::contains_aggregate(in_comprehension));
  // The aggregate is in the body that is evaluated for each element, below an addition, so the
  // deep detector has to go through both levels.
  Expr in_reduce =
      Expr::Reduce{"s", integer(0), "x", var("l"), add(var("s"), Expr(Expr::CountStar{}))};
  EXPECT_FALSE(has_aggregate(in_reduce));
  EXPECT_TRUE(logical::contains_aggregate(in_reduce));
}

TEST(SemanticHandBuilt, StructuralEquality) {
  // Equality follows the structure of the tree and not its meaning. Property names are compared
  // with case, a + 1 differs from 1 + a, and the integer 1 differs from the float 1.0.
  EXPECT_TRUE(expr_eq(prop("n", "x"), prop("n", "x")));
  EXPECT_FALSE(expr_eq(prop("n", "x"), prop("n", "X")));
  EXPECT_FALSE(expr_eq(var("n"), prop("n", "x")));
  EXPECT_TRUE(expr_eq(add(var("a"), integer(1)), add(var("a"), integer(1))));
  EXPECT_FALSE(expr_eq(add(var("a"), integer(1)), add(integer(1), var("a"))));
  EXPECT_FALSE(expr_eq(integer(1), Expr::Literal{Literal::Float{1.0}}));
  EXPECT_TRUE(expr_eq(sum(var("a")), sum(var("a"))));
  // Same function and argument as sum(a), differing only in the flag, which must count because the
  // two can give different results.
  Expr distinct_sum = Expr::Agg{AggFunc{AggFunc::Kind::Sum, true, {}}, var("a")};
  EXPECT_FALSE(expr_eq(sum(var("a")), distinct_sum));
  // Property maps compare by content, whatever their iteration order.
  NodePattern n1;
  // The two maps hold the same pairs inserted in opposite order, so a comparison that walked both
  // maps in step could fail here.
  n1.properties = PropertyMap{{"a", integer(1)}, {"b", integer(2)}};
  NodePattern n2;
  n2.properties = PropertyMap{{"b", integer(2)}, {"a", integer(1)}};
  Pattern p1{n1, {}, std::nullopt};
  Pattern p2{n2, {}, std::nullopt};
  EXPECT_TRUE(pattern_eq(p1, p2));
  // Changing one value under an existing key must be noticed, so comparing sizes or keys is not
  // enough. A new pattern is built below because p2 was made before the change.
  n2.properties->at("a") = integer(3);
  EXPECT_FALSE(pattern_eq(p1, Pattern{n2, {}, std::nullopt}));
}

TEST(SemanticHandBuilt, ChecksOnlyRead) {
  auto parsed = parse_query("MATCH (n) WITH * RETURN n.x AS x, count(*) AS c ORDER BY c");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The text form is taken before the second check as a snapshot. The query has a lone star in its
  // WITH, which must remain unexpanded, and an aggregate with ORDER BY, so that several rules have
  // work to do.
  const std::string before = debug_string(parsed->statement);
  EXPECT_TRUE(check_statement(parsed->statement).has_value());
  EXPECT_EQ(debug_string(parsed->statement), before);
}

TEST(SemanticHandBuilt, DeepExpressionsDoNotOverflow) {
  Expr e = integer(0);
  // Each step puts the old tree on the left of a new addition, so it ends 30000 levels deep. A
  // walk that used a stack frame per level could run out of stack, and this holds for the
  // destruction of the tree as well as for the checks.
  for (int i = 0; i < 30000; ++i) e = add(std::move(e), var("n"));
  Statement::Query q;
  // n must be bound, or the scope pass would stop with an error before the other passes met the
  // deep tree.
  q.clauses.push_back(unwind("n"));
  q.return_items.push_back(item(std::move(e), "s"));
  Statement s = std::move(q);
  EXPECT_TRUE(check_statement(s).has_value());
  Statement::Query& query = s.get<Statement::Query>();
  // The old tree is moved into a new addition whose right side is the unknown call, then stored
  // back in the same item. The checks have to examine the right side as well as the long left one,
  // so a walk that gave up on deep trees and accepted them would be caught.
  query.return_items[0].expr = add(std::move(query.return_items[0].expr), Expr::call("foo", {}));
  EXPECT_EQ(check_statement(s).error(), "SyntaxError(UnknownFunction): unknown function: foo");
}

}  // namespace
}  // namespace quilfen::parser
