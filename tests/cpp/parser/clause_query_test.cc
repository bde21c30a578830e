// The general query pipeline: clauses, WITH, projections, sort items and
// WHERE conditions. Each row is checked in the checking mode as well.
#include <gtest/gtest.h>

#include "parser/clause_test_util.h"

namespace quilfen::parser::clause_testing {
namespace {

// Clause lists with their closing RETURN, ORDER BY, SKIP and LIMIT; a RETURN part alone; the copy
// of the first MATCH.
TEST(ClauseQuery, GeneralQuery) {
  // The first argument of ok or err is the query text, the second the exact rendering or error
  // message; raw strings let both hold quotes unescaped. The query-level patterns and where repeat
  // those of a plain MATCH that opens the query. So MATCH (a) MATCH (b) WHERE b.y = 2 gives
  // patterns [(a)] and no query-level where, while a query opening with OPTIONAL MATCH or CREATE
  // has neither. After WITH n the first LIMIT belongs to the WITH: LIMIT 3 LIMIT 4 leaves 3 there
  // and puts 4 on the query.
  const Case cases[] = {
      ok(R"~(RETURN 1)~", R"~(Query(return: [1 "1"]))~"),
      ok(R"~(RETURN 1 SKIP 1)~", R"~(Query(return: [1 "1"]; skip: 1))~"),
      ok(R"~(MATCH (n) WITH n)~",
         R"~(Query(clauses: [Match([(n)]), With([n])]; patterns: [(n)]))~"),
      ok(R"~(UNWIND [1] AS x)~", R"~(Query(clauses: [Unwind((call __list__ 1) AS x)]))~"),
      ok(R"~(MATCH (n) WITH n DELETE n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]), Delete([n])]; patterns: [(n)]))~"),
      ok(R"~(MATCH (n) SKIP 1 LIMIT 2)~",
         R"~(Query(clauses: [Match([(n)])]; patterns: [(n)]; skip: 1; limit: 2))~"),
      ok(R"~(MATCH (n) ORDER BY n.x)~",
         R"~(Query(clauses: [Match([(n)])]; patterns: [(n)]; order: [n.x]))~"),
      ok(R"~(MATCH (n) DELETE n LIMIT 1)~",
         R"~(Query(clauses: [Match([(n)]), Delete([n])]; patterns: [(n)]; limit: 1))~"),
      ok(R"~(MATCH (n) WITH n LIMIT 3 LIMIT 4)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; limit: 3)]; patterns: [(n)]; limit: 4))~"),
      ok(R"~(MATCH (n) WITH n SKIP 1 SKIP 2)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; skip: 1)]; patterns: [(n)]; skip: 2))~"),
      ok(R"~(MATCH (a), (b) WHERE a.x = 1 RETURN a)~",
         R"~(Query(clauses: [Match([(a), (b)]; where: (Eq a.x 1))]; patterns: [(a), (b)]; where: (Eq a.x 1); return: [a "a"]))~"),
      ok(R"~(MATCH (a) MATCH (b) WHERE b.y = 2 RETURN a)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]; where: (Eq b.y 2))]; patterns: [(a)]; return: [a "a"]))~"),
      ok(R"~(OPTIONAL MATCH (n) WHERE n.x = 1 RETURN n)~",
         R"~(Query(clauses: [OptionalMatch([(n)]; where: (Eq n.x 1))]; return: [n "n"]))~"),
      ok(R"~(CREATE (n) WITH n MATCH (m) WHERE m.y = 2 RETURN m)~",
         R"~(Query(clauses: [Create([(n)]), With([n]), Match([(m)]; where: (Eq m.y 2))]; return: [m "m"]))~"),
      ok(R"~(MATCH (n) RETURN DISTINCT n ORDER BY n.x, n.y DESC SKIP $s LIMIT 2)~",
         R"~(Query(clauses: [Match([(n)])]; patterns: [(n)]; return: [n "n"]; distinct; order: [n.x, n.y DESC]; skip: $s; limit: 2))~"),
      ok(R"~(MATCH (order) RETURN order)~",
         R"~(Query(clauses: [Match([(order)])]; patterns: [(order)]; return: [order "order"]))~"),
      ok(R"~(CREATE (n) MATCH (m) RETURN m)~",
         R"~(Query(clauses: [Create([(n)]), Match([(m)])]; return: [m "m"]))~"),
      ok(R"~(CALL f() CALL g() RETURN 1)~",
         R"~(Query(clauses: [Call(f []), Call(g [])]; return: [1 "1"]))~"),
      ok(R"~(WITH 1 AS x WITH x AS y RETURN y)~",
         R"~(Query(clauses: [With([1 AS x]), With([x AS y])]; return: [y "y"]))~"),
      ok(R"~(DELETE n)~", R"~(Query(clauses: [Delete([n])]))~"),
      ok(R"~(CREATE (a) CREATE (b) RETURN a)~",
         R"~(Query(clauses: [Create([(a)]), Create([(b)])]; return: [a "a"]))~"),
      ok(R"~(MATCH (a) WITH a SET a.x = 1 RETURN a)~",
         R"~(Query(clauses: [Match([(a)]), With([a]), Set([a.x=1])]; patterns: [(a)]; return: [a "a"]))~"),
      err(R"~(MATCH (n) ORDER BY n.x RETURN n)~",
          R"~(found 'Ident("RETURN")' at 23..29 expected something else, or end of input)~"),
      err(R"~(UNWIND [1] AS x SKIP 2 RETURN x)~",
          R"~(found 'Ident("RETURN")' at 23..29 expected something else, or end of input)~"),
      err(R"~(SKIP 1)~",
          R"~(found 'Ident("SKIP")' at 0..4 expected something else, or end of input)~"),
      err(R"~(MATCH (n) RETURN n LIMIT 1 SKIP 2)~",
          R"~(found 'Ident("SKIP")' at 27..31 expected something else, or end of input)~"),
      err(R"~(MATCH (n) RETURN n WHERE n.x = 1)~",
          R"~(found 'Ident("WHERE")' at 19..24 expected something else, or end of input)~"),
      err(R"~(MATCH (n) RETURN n RETURN n)~",
          R"~(found 'Ident("RETURN")' at 19..25 expected something else, or end of input)~"),
      err(R"~(MATCH (n) RETURN)~", R"~(found end of input at 16..16 expected any)~"),
      err(R"~(MATCH (distinct) RETURN distinct)~",
          R"~(found end of input at 32..32 expected any)~"),
  };
  // The err rows above fix how a query ends. ORDER BY, SKIP and LIMIT may close it without a
  // RETURN, so a RETURN after them is left over and reported. They need a clause or a RETURN in
  // front, and SKIP must come before LIMIT. Spans count from zero and exclude the end: "MATCH (n)
  // ORDER BY n.x " takes 23 characters, so RETURN is 23..29. EXPECT_TRUE lets the loop go on after
  // a failed row, so one run reports the other failures too.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// CALL ... YIELD, MATCH, OPTIONAL MATCH, UNWIND and the write clauses inside a pipeline.
TEST(ClauseQuery, PipelineClauses) {
  // A CALL without parentheses renders as implicit, while empty parentheses render as [], so the
  // two forms stay distinct in the result. One trailing comma is accepted in the argument list,
  // but not a leading or a doubled one. YIELD takes either a lone star or a list of names with
  // optional aliases, and a WHERE after it is rejected. Keywords arrive as plain Ident tokens,
  // which is why match can serve as a procedure name.
  const Case cases[] = {
      ok(R"~(CALL ns.items() YIELD item RETURN item)~",
         R"~(Query(clauses: [Call(ns.items [] yield [item])]; return: [item "item"]))~"),
      ok(R"~(CALL ns.items YIELD item)~",
         R"~(Query(clauses: [Call(ns.items implicit yield [item])]))~"),
      ok(R"~(CALL f YIELD *)~", R"~(Query(clauses: [Call(f implicit yield *)]))~"),
      ok(R"~(CALL f())~", R"~(Query(clauses: [Call(f [])]))~"),
      ok(R"~(CALL a.b.c(1))~", R"~(Query(clauses: [Call(a.b.c [1])]))~"),
      ok(R"~(CALL f(1,))~", R"~(Query(clauses: [Call(f [1])]))~"),
      ok(R"~(CALL f() YIELD a AS b, c)~", R"~(Query(clauses: [Call(f [] yield [a AS b, c])]))~"),
      ok(R"~(CALL match())~", R"~(Query(clauses: [Call(match [])]))~"),
      err(R"~(CALL f(,1))~", R"~(found 'Comma' at 7..8 expected something else)~"),
      err(R"~(CALL f(1,,))~", R"~(found 'Comma' at 9..10 expected something else)~"),
      err(R"~(CALL f() YIELD *, a)~",
          R"~(found 'Comma' at 16..17 expected something else, or end of input)~"),
      err(R"~(CALL f() YIELD a AS b AS c)~",
          R"~(found 'Ident("AS")' at 22..24 expected something else, or end of input)~"),
      err(R"~(CALL f() YIELD a AS 'x')~",
          R"~(found 'Str("x")' at 20..23 expected something else)~"),
      err(R"~(CALL $p())~", R"~(found 'Param("p")' at 5..7 expected something else)~"),
      err(R"~(CALL 'x'())~", R"~(found 'Str("x")' at 5..8 expected something else)~"),
      err(R"~(CALL f() YIELD a WHERE a = 1)~",
          R"~(found 'Ident("WHERE")' at 17..22 expected something else, or end of input)~"),
      err(R"~(CALL f.)~", R"~(found end of input at 7..7 expected any)~"),
      ok(R"~(MATCH (a), (b) WHERE a.x = 1)~",
         R"~(Query(clauses: [Match([(a), (b)]; where: (Eq a.x 1))]; patterns: [(a), (b)]; where: (Eq a.x 1)))~"),
      ok(R"~(OPTIONAL MATCH (m), (k))~", R"~(Query(clauses: [OptionalMatch([(m), (k)])]))~"),
      ok(R"~(optional match (n))~", R"~(Query(clauses: [OptionalMatch([(n)])]))~"),
      ok(R"~(UNWIND [1, 2] AS x)~", R"~(Query(clauses: [Unwind((call __list__ 1 2) AS x)]))~"),
      err(R"~(MATCH (a) WHERE a.x = 1 WHERE a.y = 2)~",
          R"~(found 'Ident("WHERE")' at 24..29 expected something else, or end of input)~"),
      err(R"~(OPTIONAL (n))~", R"~(found 'LParen' at 9..10 expected something else)~"),
      err(R"~(UNWIND [1] x)~", R"~(found 'Ident("x")' at 11..12 expected something else)~"),
      err(R"~(UNWIND [1] AS 'x')~", R"~(found 'Str("x")' at 14..17 expected something else)~"),
      ok(R"~(MERGE (a), MERGE (b))~", R"~(Query(clauses: [Merge([(a), (b)])]))~"),
      ok(R"~(MERGE (a) MERGE (b))~", R"~(Query(clauses: [Merge([(a)]), Merge([(b)])]))~"),
      ok(R"~(CREATE (a) CREATE (b))~", R"~(Query(clauses: [Create([(a)]), Create([(b)])]))~"),
      ok(R"~(DETACH DELETE n, m)~", R"~(Query(clauses: [DetachDelete([n, m])]))~"),
      ok(R"~(MATCH (n) WITH n MERGE (n)-[:R]->(m) ON CREATE SET m.x = 1 SET n:L REMOVE n.y)~",
         R"~(Query(clauses: [Match([(n)]), With([n]), Merge([(n)-[:R]->(m) create: [m.x=1]]), Set([n:L]), Remove([-n.y])]; patterns: [(n)]))~"),
      err(R"~(MERGE (a), (b))~", R"~(found 'LParen' at 11..12 expected something else)~"),
      err(R"~(CREATE (a), RETURN a)~", R"~(found 'Ident("a")' at 19..20 expected something else)~"),
      err(R"~(DETACH n)~", R"~(found 'Ident("n")' at 7..8 expected something else)~"),
      err(R"~(DELETE)~", R"~(found end of input at 6..6 expected any)~"),
      err(R"~(DELETE n, RETURN 1)~",
          R"~(found 'Integer(1)' at 17..18 expected something else, or end of input)~"),
  };
  // A comma decides how write clauses group. MERGE (a), MERGE (b) becomes one Merge with two
  // patterns, and the keyword must be repeated after the comma; without the comma there are two
  // Merge clauses. After a trailing comma the next word is read as a name, even RETURN, so the
  // error lands one token later than a reader may expect: in DELETE n, RETURN 1 the word RETURN
  // becomes a second target and the Integer at 17..18 is reported.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// WITH: DISTINCT, star items, the two WHERE positions, ORDER BY, SKIP and LIMIT.
TEST(ClauseQuery, WithClause) {
  // The parts of a WITH come in a fixed order: DISTINCT, items, WHERE, ORDER BY, SKIP, LIMIT, then
  // a second WHERE. A condition directly after the items is stored as where; one that follows
  // another WHERE, ORDER BY, SKIP or LIMIT is stored as where_after. Thus WITH n SKIP 1 WHERE n.x
  // = 1 fills where_after and leaves where unset. Items need no alias, and unlike RETURN items
  // they carry no source text, so WITH 1 renders as plain [1].
  const Case cases[] = {
      ok(R"~(MATCH (n) WITH DISTINCT n AS m, 1 AS k WHERE m.x > 1 ORDER BY m SKIP 1 LIMIT 2 WHERE m.y = 3 RETURN m)~",
         R"~(Query(clauses: [Match([(n)]), With([n AS m, 1 AS k]; distinct; where: (Gt m.x 1); order: [m]; skip: 1; limit: 2; where_after: (Eq m.y 3))]; patterns: [(n)]; return: [m "m"]))~"),
      ok(R"~(MATCH (n) WITH n WHERE n.x = 1 WHERE n.y = 2 RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; where: (Eq n.x 1); where_after: (Eq n.y 2))]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH n ORDER BY n.x WHERE n.x = 1 RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; order: [n.x]; where_after: (Eq n.x 1))]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH n SKIP 1 WHERE n.x = 1 RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; skip: 1; where_after: (Eq n.x 1))]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH n LIMIT 2 WHERE n.x = 1 RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; limit: 2; where_after: (Eq n.x 1))]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH n WHERE n.x = 1 ORDER BY n.x RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([n]; where: (Eq n.x 1); order: [n.x])]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH * RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([(call __star__)])]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH *, n AS m RETURN m)~",
         R"~(Query(clauses: [Match([(n)]), With([(call __star__), n AS m])]; patterns: [(n)]; return: [m "m"]))~"),
      ok(R"~(MATCH (n) WITH DISTINCT * RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), With([(call __star__)]; distinct)]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) WITH n AS m RETURN m)~",
         R"~(Query(clauses: [Match([(n)]), With([n AS m])]; patterns: [(n)]; return: [m "m"]))~"),
      ok(R"~(WITH 1 RETURN 1)~", R"~(Query(clauses: [With([1])]; return: [1 "1"]))~"),
      err(R"~(MATCH (n) WITH n LIMIT 1 SKIP 2 RETURN n)~",
          R"~(found 'Ident("RETURN")' at 32..38 expected something else, or end of input)~"),
      err(R"~(MATCH (n) WITH n, * RETURN n)~",
          R"~(found 'Star' at 18..19 expected something else)~"),
      err(R"~(MATCH (n) WITH n AS 'x' RETURN n)~",
          R"~(found 'Str("x")' at 20..23 expected something else)~"),
      err(R"~(MATCH (n) WITH n, RETURN n)~",
          R"~(found 'Ident("n")' at 25..26 expected something else, or end of input)~"),
      err(R"~(MATCH (distinct) WITH distinct RETURN 1)~",
          R"~(found 'Integer(1)' at 38..39 expected something else, or end of input)~"),
      err(R"~(MATCH (n) WITH n ORDER BY RETURN n)~",
          R"~(found 'Ident("n")' at 33..34 expected something else, or end of input)~"),
  };
  // In WITH n LIMIT 1 SKIP 2 RETURN n the WITH ends after its LIMIT, so SKIP 2 becomes the closing
  // part of the whole query and RETURN at 32..38 is left over. Where an expression is due, RETURN
  // is taken as a name: after WITH n, it is an item, and after ORDER BY it is the sort key, so the
  // error points at the token behind it. A star is accepted only as the first item.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// RETURN items: star, aliases, source texts; ORDER BY directions.
TEST(ClauseQuery, ProjectionAndSortItems) {
  const Case cases[] = {
      ok(R"~(RETURN *)~", R"~(Query(return: [(call __star__)]))~"),
      ok(R"~(RETURN *, n.x AS y)~", R"~(Query(return: [(call __star__), n.x AS y]))~"),
      ok(R"~(RETURN n AS limit)~", R"~(Query(return: [n AS limit]))~"),
      ok(R"~(RETURN n.age  +  1)~", R"~(Query(return: [(+ n.age 1) "n.age  +  1"]))~"),
      ok(R"~(RETURN n.name AS x)~", R"~(Query(return: [n.name AS x]))~"),
      ok(R"~(return N.Name)~", R"~(Query(return: [N.Name "N.Name"]))~"),
      ok(R"~(return n as X)~", R"~(Query(return: [n AS X]))~"),
      ok(R"~(RETURN n.x, n.y)~", R"~(Query(return: [n.x "n.x", n.y "n.y"]))~"),
      ok(R"~(RETURN `a b`, /* c */ 1)~", R"~(Query(return: [`a b` "`a b`", 1 "1"]))~"),
      ok(R"~(RETURN n.x /* c */ + 1)~", R"~(Query(return: [(+ n.x 1) "n.x /* c */ + 1"]))~"),
      ok(R"~(RETURN n ORDER BY n.x DESC, n.y, n.z asc, n.w Descending)~",
         R"~(Query(return: [n "n"]; order: [n.x DESC, n.y, n.z, n.w DESC]))~"),
      ok(R"~(RETURN n ORDER BY n.x + 1 DESC)~",
         R"~(Query(return: [n "n"]; order: [(+ n.x 1) DESC]))~"),
      err(R"~(RETURN n, *)~", R"~(found 'Star' at 10..11 expected something else)~"),
      err(R"~(RETURN n,)~", R"~(found end of input at 9..9 expected any)~"),
      err(R"~(RETURN , n)~", R"~(found 'Comma' at 7..8 expected something else)~"),
      err(R"~(RETURN n AS 'x')~", R"~(found 'Str("x")' at 12..15 expected something else)~"),
      err(R"~(RETURN n AS x AS y)~",
          R"~(found 'Ident("AS")' at 14..16 expected something else, or end of input)~"),
      err(R"~(RETURN x AS)~", R"~(found end of input at 11..11 expected any)~"),
      err(R"~(RETURN x AS 1)~", R"~(found 'Integer(1)' at 12..13 expected something else)~"),
      err(R"~(RETURN n ORDER BY)~", R"~(found end of input at 17..17 expected any)~"),
      err(R"~(RETURN n ORDER BY n.x DESC,)~", R"~(found end of input at 27..27 expected any)~"),
      err(R"~(RETURN n ORDER BY n.x ASCEND)~",
          R"~(found 'Ident("ASCEND")' at 22..28 expected something else, or end of input)~"),
  };
  // Ascending is the default and leaves no mark, so n.z asc renders like the bare n.y. DESC and
  // Descending both give DESC, whereas ASCEND is not a direction word and is reported as a
  // leftover token. Unlike CALL arguments, item and sort lists reject a trailing comma.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// A top-level comparison becomes its own variant; anything else stays whole.
TEST(ClauseQuery, WhereConditions) {
  // The six comparison operators map to Eq, Ne, Lt, Gt, Le and Ge, with the operands kept in
  // written order: 30 < n.age stays (Lt 30 n.age) and is not turned into Gt. The rest is wrapped
  // as Expr. Two cases are easy to miss: a = b = c groups to the left as (= (= a b) c) and stays
  // an Expr although its outermost operator is a comparison, and parentheses add a __grouped__
  // call that hides the comparison inside them.
  const Case cases[] = {
      ok(R"~(MATCH (n) WHERE n.age > 30 DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: (Gt n.age 30); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE 30 < n.age DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: (Lt 30 n.age); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE n.x <> 1 DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: (Ne n.x 1); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE n.x >= 1 DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: (Ge n.x 1); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE n.x <= 1 DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: (Le n.x 1); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE a = b AND c = d DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (and (= a b) (= c d)); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE a = b = c DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (= (= a b) c); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE (n.x = 1) DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (call __grouped__ (= n.x 1)); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE n.x =~ 'a.*' DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (call __regex__ n.x 'a.*'); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE n:Person DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (label n Person); targets: [n]))~"),
      ok(R"~(MATCH (n) WHERE NOT n.x = 1 DELETE n)~",
         R"~(MatchThenDelete([(n)]; where: Expr (not (= n.x 1)); targets: [n]))~"),
  };
  // These rows keep to MATCH, WHERE and one DELETE, the shape that yields MatchThenDelete. Adding
  // a LIMIT or a WITH turns the result into a Query, as the GeneralQuery rows show, so extending a
  // row here changes its whole expected text.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

}  // namespace
}  // namespace quilfen::parser::clause_testing
