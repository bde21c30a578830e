// Write statements with and without a RETURN part, FOREACH, path patterns
// and the SET, REMOVE and MERGE items. Each row is checked in the checking
// mode as well.
#include <gtest/gtest.h>

#include "parser/clause_test_util.h"

namespace quilfen::parser::clause_testing {
namespace {

// CREATE, MATCH ... SET / DELETE / REMOVE and MERGE followed by a RETURN part.
TEST(ClauseWrite, StatementsWithReturn) {
  // The expected trees pin down which form is chosen. One MATCH with one pattern before SET gives
  // MatchThenSetReturn, but a second pattern, a second MATCH or OPTIONAL MATCH gives a Query with
  // the clauses in source order. The patterns field of that Query repeats the first MATCH alone:
  // MATCH (n) MATCH (m) shows patterns: [(n)], and OPTIONAL MATCH adds none. A WHERE on the second
  // MATCH stays inside that clause and does not move up to the Query.
  const Case cases[] = {
      ok(R"~(CREATE (a), (b)-[:R]->(c) RETURN DISTINCT a ORDER BY a.x DESC SKIP 1 LIMIT 2)~",
         R"~(CreatePatternReturn([(a), (b)-[:R]->(c)]; return: [a "a"]; distinct; order: [a.x DESC]; skip: 1; limit: 2))~"),
      ok(R"~(CREATE (a) RETURN a)~", R"~(CreatePatternReturn([(a)]; return: [a "a"]))~"),
      ok(R"~(MATCH (a) MATCH (b) WHERE a.x = b.x SET a.y = 1 RETURN a)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]; where: (Eq a.x b.x)), Set([a.y=1])]; patterns: [(a)]; return: [a "a"]))~"),
      ok(R"~(MATCH (a), (b) SET a.y = 1 RETURN a)~",
         R"~(Query(clauses: [Match([(a), (b)]), Set([a.y=1])]; patterns: [(a), (b)]; return: [a "a"]))~"),
      ok(R"~(MATCH (a) WHERE a.x + 1 > 2 DELETE a RETURN count(*))~",
         R"~(MatchThenDeleteReturn([(a)]; where: (Gt (+ a.x 1) 2); targets: [a]; return: [count(*) "count(*)"]))~"),
      ok(R"~(MATCH (a) WHERE a.x = 1 AND a.y = 2 DETACH DELETE a RETURN 1)~",
         R"~(MatchThenDeleteReturn([(a)]; where: Expr (and (= a.x 1) (= a.y 2)); detach; targets: [a]; return: [1 "1"]))~"),
      ok(R"~(MATCH (n) MATCH (m) DELETE n, m RETURN n)~",
         R"~(Query(clauses: [Match([(n)]), Match([(m)]), Delete([n, m])]; patterns: [(n)]; return: [n "n"]))~"),
      ok(R"~(MATCH (n) REMOVE n:A:B, n.x RETURN n)~",
         R"~(RemoveReturn([(n)]; remove: [-n:A, -n:B, -n.x]; return: [n "n"]))~"),
      ok(R"~(MERGE (a:L {k: 1}) RETURN a)~", R"~(MergeReturn([(a:L {k: 1})]; return: [a "a"]))~"),
      ok(R"~(MERGE (a) ON MATCH SET a.y = 2 ON CREATE SET a.x = 1 ON MATCH SET a.z = 3 RETURN a)~",
         R"~(MergeReturn([(a) create: [a.x=1] match: [a.y=2, a.z=3]]; return: [a "a"]))~"),
      ok(R"~(OPTIONAL MATCH (a) SET a.x = 1 RETURN a)~",
         R"~(Query(clauses: [OptionalMatch([(a)]), Set([a.x=1])]; return: [a "a"]))~"),
      ok(R"~(MATCH (n) SET n.x = 1 RETURN n SKIP 1 LIMIT 1)~",
         R"~(MatchThenSetReturn([(n)]; set: [n.x=1]; return: [n "n"]; skip: 1; limit: 1))~"),
      err(R"~(CREATE (distinct) RETURN distinct)~",
          R"~(found end of input at 33..33 expected any)~"),
      err(R"~(CREATE (a) RETURN a LIMIT 1 SKIP 2)~",
          R"~(found 'Ident("SKIP")' at 28..32 expected something else, or end of input)~"),
  };
  // EXPECT_TRUE lets the remaining rows run after a failure. The ranges in error rows are start
  // and exclusive end offsets into the text. In the first one, "distinct" is a plain variable
  // inside the pattern but the keyword after RETURN, so an item is still missing at offset 33, the
  // end of the text. In the second, SKIP has to come before LIMIT, so RETURN a LIMIT 1 is complete
  // and SKIP at 28..32 is left over.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// MATCH ... DELETE / SET / REMOVE without RETURN, stand-alone MERGE and FOREACH.
TEST(ClauseWrite, DirectStatements) {
  // FOREACH bodies show the statement-end rule at work. A closing parenthesis does not count as a
  // statement end, so CREATE (:N) as the whole body becomes a Query with a Create clause instead
  // of a CreatePattern. In CREATE (:N) UNION CREATE (:M) the left side is followed by UNION and
  // does become a CreatePattern, while the right side, followed by the parenthesis, is again a
  // Query. Two patterns in one MATCH still allow MatchThenDelete, but a second MATCH leads to a
  // Query.
  const Case cases[] = {
      ok(R"~(MATCH (n) DELETE n)~", R"~(MatchThenDelete([(n)]; targets: [n]))~"),
      ok(R"~(MATCH (n), (m) WHERE n.x = 1 DETACH DELETE n, m)~",
         R"~(MatchThenDelete([(n), (m)]; where: (Eq n.x 1); detach; targets: [n, m]))~"),
      ok(R"~(match (n) delete n)~", R"~(MatchThenDelete([(n)]; targets: [n]))~"),
      ok(R"~(MATCH (a) MATCH (b) SET a.x = 1)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]), Set([a.x=1])]; patterns: [(a)]))~"),
      ok(R"~(MATCH (a) MATCH (b) REMOVE a.x RETURN b)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]), Remove([-a.x])]; patterns: [(a)]; return: [b "b"]))~"),
      ok(R"~(MATCH (a) WHERE a.x <> 1 SET a.y = 2)~",
         R"~(MatchThenSet([(a)]; where: (Ne a.x 1); set: [a.y=2]))~"),
      ok(R"~(MATCH (a) REMOVE a:Old, a.tmp)~", R"~(Remove([(a)]; remove: [-a:Old, -a.tmp]))~"),
      ok(R"~(MATCH (a) WHERE a:Old REMOVE a:Old)~",
         R"~(Remove([(a)]; where: Expr (label a Old); remove: [-a:Old]))~"),
      ok(R"~(MERGE (n:L {k: 1}) ON CREATE SET n.c = 1)~",
         R"~(Merge((n:L {k: 1}) create: [n.c=1]))~"),
      ok(R"~(FOREACH (x IN [1, 2] | CREATE (:N)))~",
         R"~(Foreach(x IN (call __list__ 1 2) | [Query(clauses: [Create([(:N)])])]))~"),
      ok(R"~(FOREACH (x IN [1, 2] | CREATE (:N {v: x})))~",
         R"~(Foreach(x IN (call __list__ 1 2) | [Query(clauses: [Create([(:N {v: x})])])]))~"),
      ok(R"~(FOREACH (x IN $l | CREATE (:N) UNION CREATE (:M)))~",
         R"~(Foreach(x IN $l | [Union(CreatePattern([(:N)]), Query(clauses: [Create([(:M)])]))]))~"),
      ok(R"~(FOREACH (x IN [1] | MERGE (n) ON CREATE SET n.x = 1))~",
         R"~(Foreach(x IN (call __list__ 1) | [Query(clauses: [Merge([(n) create: [n.x=1]])])]))~"),
      ok(R"~(FOREACH (x IN [1] | MATCH (n) SET n.x = x))~",
         R"~(Foreach(x IN (call __list__ 1) | [Query(clauses: [Match([(n)]), Set([n.x=x])]; patterns: [(n)])]))~"),
      ok(R"~(FOREACH (match IN [1] | CREATE (:N)))~",
         R"~(Foreach(match IN (call __list__ 1) | [Query(clauses: [Create([(:N)])])]))~"),
      err(R"~(MATCH (n) DETACH WHERE n.x = 1 DELETE n)~",
          R"~(found 'Ident("WHERE")' at 17..22 expected something else)~"),
      ok(R"~(MATCH (a) MATCH (b) DELETE a)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]), Delete([a])]; patterns: [(a)]))~"),
      err(R"~(MATCH (n) DELETE)~", R"~(found end of input at 16..16 expected any)~"),
      err(R"~(MATCH (n) DELETE n,)~", R"~(found end of input at 19..19 expected any)~"),
      err(R"~(MATCH (n) WHERE DELETE n)~",
          R"~(found 'Ident("n")' at 23..24 expected something else, or end of input)~"),
      err(R"~(FOREACH (x IN l | CREATE (:N); CREATE (:M)))~",
          R"~(found 'Semi' at 29..30 expected something else, or end of input)~"),
      err(R"~(FOREACH (x IN [1] | FOREACH (y IN [2] | CREATE (:N))))~",
          R"~(found 'RParen' at 52..53 expected end of input, or something else)~"),
      err(R"~(FOREACH (x IN [1] CREATE (:N)))~",
          R"~(found 'Ident("CREATE")' at 18..24 expected something else)~"),
  };
  // Some errors fall later than the apparent mistake. In MATCH (n) WHERE DELETE n, the word DELETE
  // is read as the condition, so the complaint is about n at 23..24. In the nested FOREACH, the
  // inner one closes at 51..52 and the error is at the outer parenthesis, 52..53, where the end of
  // input was expected. A semicolon does not separate body statements, DETACH must be followed
  // directly by DELETE, and a target list may not end in a comma.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// Path patterns, pattern lists and MATCH pattern lists.
TEST(ClauseWrite, PathPatterns) {
  // The grammar does not check that names are bound: MATCH () DELETE n parses although no pattern
  // introduces n. An empty property map is kept as {}, and a trailing comma inside a map is
  // accepted and leaves no trace in the tree. Keywords serve as variables, as in (match), and are
  // recognised in any letter case. The last row keeps both patterns in a single Match clause,
  // unlike the row with two MATCH words, which yields two clauses.
  const Case cases[] = {
      ok(R"~(MATCH () DELETE n)~", R"~(MatchThenDelete([()]; targets: [n]))~"),
      ok(R"~(MATCH (n:A:B) DELETE n)~", R"~(MatchThenDelete([(n:A:B)]; targets: [n]))~"),
      ok(R"~(MATCH (n {}) DELETE n)~", R"~(MatchThenDelete([(n {})]; targets: [n]))~"),
      ok(R"~(MATCH (n {a: 1,}) DELETE n)~", R"~(MatchThenDelete([(n {a: 1})]; targets: [n]))~"),
      ok(R"~(MATCH p = (a)-[r]->(b) DELETE r)~",
         R"~(MatchThenDelete([p = (a)-[r]->(b)]; targets: [r]))~"),
      ok(R"~(MATCH (a)<-[:R|S*1..3]-(b)-[{w: 2}]-(c) DELETE a)~",
         R"~(MatchThenDelete([(a)<-[:R|S*1..3]-(b)-[{w: 2}]-(c)]; targets: [a]))~"),
      ok(R"~(MATCH (match) DELETE match)~", R"~(MatchThenDelete([(match)]; targets: [match]))~"),
      ok(R"~(MATCH (a), (b) DELETE a)~", R"~(MatchThenDelete([(a), (b)]; targets: [a]))~"),
      ok(R"~(Match (a) MATCH (b) SET a.x = b.x)~",
         R"~(Query(clauses: [Match([(a)]), Match([(b)]), Set([a.x=b.x])]; patterns: [(a)]))~"),
      err(R"~(MATCH p (a) RETURN 1)~", R"~(found 'LParen' at 8..9 expected something else)~"),
      err(R"~(MATCH (a)-[r]-> RETURN 1)~",
          R"~(found 'Ident("RETURN")' at 16..22 expected something else)~"),
      err(R"~(MATCH (a) MATCH SET a.x = 1)~",
          R"~(found 'Ident("a")' at 20..21 expected something else)~"),
      err(R"~(MATCH (n {a: 1}:A) RETURN n)~",
          R"~(found 'Colon' at 15..16 expected something else)~"),
      err(R"~(MATCH (n {a: 1 RETURN n)~",
          R"~(found 'Ident("RETURN")' at 15..21 expected something else)~"),
      err(R"~(MATCH (a), DELETE a)~", R"~(found 'Ident("a")' at 18..19 expected something else)~"),
      ok(R"~(MATCH (a), (b) SET a.x = 1)~",
         R"~(Query(clauses: [Match([(a), (b)]), Set([a.x=1])]; patterns: [(a), (b)]))~"),
  };
  // A word straight after MATCH or after a comma in the pattern list is taken as a path name, even
  // if it spells a keyword. MATCH (a) MATCH SET a.x = 1 therefore accepts SET at 16..19 as a name
  // and fails at a, 20..21, just as MATCH p (a) fails at the parenthesis that follows p. The other
  // rows fix that labels come before the property map and that a relationship needs a node after
  // it.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// SET items, REMOVE items (one entry per label) and MERGE actions.
TEST(ClauseWrite, SetRemoveAndMergeItems) {
  // SET takes a property assignment or a label list and may mix them, and keyword spellings work
  // as variable and property names, as in match.order. Assigning a whole map with = or += is
  // rejected, and a property path has one level, so n.a.b fails at its second dot. Lists of SET
  // and REMOVE items accept neither a leading nor a trailing comma, unlike the property map in
  // MERGE (n {a: 1,}). MERGE actions may repeat and come in any order.
  const Case cases[] = {
      ok(R"~(MATCH (n) SET n.age = n.age + 1)~",
         R"~(MatchThenSet([(n)]; set: [n.age=(+ n.age 1)]))~"),
      ok(R"~(MATCH (n) SET n:Person:Admin)~", R"~(MatchThenSet([(n)]; set: [n:Person:Admin]))~"),
      ok(R"~(MATCH (n) SET n.a = 1, n:L, m.b = 'x')~",
         R"~(MatchThenSet([(n)]; set: [n.a=1, n:L, m.b='x']))~"),
      ok(R"~(MATCH (on) SET on.create = 1, match.order = 2)~",
         R"~(MatchThenSet([(on)]; set: [on.create=1, match.order=2]))~"),
      err(R"~(MATCH (n) SET n)~", R"~(found end of input at 15..15 expected any)~"),
      err(R"~(MATCH (n) SET n.a)~", R"~(found end of input at 17..17 expected any)~"),
      err(R"~(MATCH (n) SET n.a =)~", R"~(found end of input at 19..19 expected any)~"),
      err(R"~(MATCH (n) SET n = {a: 1})~", R"~(found 'Eq' at 16..17 expected something else)~"),
      err(R"~(MATCH (n) SET n += {a: 1})~", R"~(found 'Plus' at 16..17 expected something else)~"),
      err(R"~(MATCH (n) SET n.a.b = 1)~", R"~(found 'Dot' at 17..18 expected something else)~"),
      err(R"~(MATCH (n) SET n.a += 1)~", R"~(found 'Plus' at 18..19 expected something else)~"),
      err(R"~(MATCH (n) SET n.a = 1,)~", R"~(found end of input at 22..22 expected any)~"),
      err(R"~(MATCH (n) SET , n.a = 1)~", R"~(found 'Comma' at 14..15 expected something else)~"),
      ok(R"~(MATCH (n) REMOVE n.age)~", R"~(Remove([(n)]; remove: [-n.age]))~"),
      ok(R"~(MATCH (n) REMOVE n:A:B)~", R"~(Remove([(n)]; remove: [-n:A, -n:B]))~"),
      ok(R"~(MATCH (n) REMOVE n.age, m:L, n:A:B)~",
         R"~(Remove([(n)]; remove: [-n.age, -m:L, -n:A, -n:B]))~"),
      ok(R"~(MATCH (n) REMOVE remove.set)~", R"~(Remove([(n)]; remove: [-remove.set]))~"),
      err(R"~(MATCH (n) REMOVE n)~", R"~(found end of input at 18..18 expected any)~"),
      err(R"~(MATCH (n) REMOVE n:)~", R"~(found end of input at 19..19 expected any)~"),
      err(R"~(MATCH (n) REMOVE n:A:)~", R"~(found end of input at 21..21 expected any)~"),
      err(R"~(MATCH (n) REMOVE n.a.b)~",
          R"~(found 'Dot' at 20..21 expected something else, or end of input)~"),
      err(R"~(MATCH (n) REMOVE n:A|B)~",
          R"~(found 'Pipe' at 20..21 expected something else, or end of input)~"),
      err(R"~(MATCH (n) REMOVE n.age = 1)~",
          R"~(found 'Eq' at 23..24 expected something else, or end of input)~"),
      err(R"~(MATCH (n) REMOVE , n.a)~", R"~(found 'Comma' at 17..18 expected something else)~"),
      err(R"~(MATCH (n) REMOVE n.a,)~", R"~(found end of input at 21..21 expected any)~"),
      ok(R"~(MERGE (n))~", R"~(Merge((n)))~"),
      ok(R"~(MERGE (:Person {name: 'Ann'}))~", R"~(Merge((:Person {name: 'Ann'})))~"),
      ok(R"~(MERGE (n {a: 1,}))~", R"~(Merge((n {a: 1})))~"),
      ok(R"~(MERGE p = (a)-[:KNOWS]->(b))~", R"~(Merge(p = (a)-[:KNOWS]->(b)))~"),
      ok(R"~(MERGE (n) ON MATCH SET n.seen = 1 ON CREATE SET n.made = 1, n:New ON MATCH SET n.hits = 2)~",
         R"~(Merge((n) create: [n.made=1, n:New] match: [n.seen=1, n.hits=2]))~"),
      ok(R"~(merge (n) on create set n.x = 1)~", R"~(Merge((n) create: [n.x=1]))~"),
      err(R"~(MERGE x (n))~", R"~(found 'LParen' at 8..9 expected something else)~"),
      err(R"~(MERGE n)~", R"~(found end of input at 7..7 expected any)~"),
      err(R"~(MERGE (n) ON DELETE n)~",
          R"~(found 'Ident("DELETE")' at 13..19 expected something else)~"),
      err(R"~(MERGE (n) ON CREATE n.x = 1)~",
          R"~(found 'Ident("n")' at 20..21 expected something else)~"),
  };
  // The wording of an error depends on whether the text before it was already a complete
  // statement. REMOVE n.a can stand alone, so the extra dot in REMOVE n.a.b reports "something
  // else, or end of input"; SET n.a still needs a value, so SET n.a.b reports "something else"
  // alone. The += rows show Plus with a span of one character, so the operator is not a single
  // token. MERGE n treats n as a path name and fails at the end, 7..7.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

}  // namespace
}  // namespace quilfen::parser::clause_testing
