// Corpus of the statements shown in the grammar's documentation of each
// form: every accepted one parses in both modes and passes the parse driver's
// grammar (the driver's semantic checks may still refuse one, never with a
// syntax error); every rejected one fails in both modes and through the
// driver with the same rendered error.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parser/clause_grammar.h"
#include "parser/clause_test_util.h"
#include "parser/grammar.h"
#include "parser/lexer.h"
#include "parser/parse.h"

namespace quilfen::parser::clause_testing {
namespace {

// One row of the rejection table. The views point at string literals, which live as long as the
// program, so rows can be copied or passed on freely. Rows are written as brace lists in field
// order, and the last field may be left out, so a new field belongs at the end with a default.
struct Rejected {
  // The statement exactly as it is lexed. The spans in the expected errors count from its first
  // character, so changing a space or a name before the failing token means changing the numbers
  // too.
  std::string_view text;
  // The span is half-open: in CALL $p() the parameter covers offsets 5 and 6 and is given as 5..7.
  // At the end of input both numbers are the text's length, as in 6..6 for DELETE. Words such as
  // WHERE are shown as Ident tokens and can be taken for names, so the span may lie after the word
  // that looks wrong: in MATCH (a), DELETE a it is 18..19, the final a, because DELETE was read as
  // a name.
  std::string_view error;
  // The parse entry's error when it names the form as not supported
  // (parser/unsupported.h); empty: the grammar's error.
  std::string_view named = {};
};

// Statements the grammar accepts.
const std::string_view kAccepted[] = {
    R"~(CALL a.b.c(1))~",
    R"~(CALL f YIELD *)~",
    R"~(CALL f())~",
    R"~(CALL f() CALL g() RETURN 1)~",
    R"~(CALL f() YIELD a AS b, c)~",
    R"~(CALL f(1,))~",
    R"~(CALL match())~",
    R"~(CALL ns.items YIELD item)~",
    R"~(CALL ns.items() YIELD item RETURN item)~",
    R"~(COPY match FROM 'n.csv')~",
    R"~(COPY nodes FROM "n.csv")~",
    R"~(COPY nodes FROM 'n.csv' WITH {a: 1,})~",
    R"~(COPY nodes FROM 'n.csv' WITH {format: 'csv', header: true, delimiter: ','})~",
    R"~(COPY nodes FROM 'n.csv' WITH {})~",
    R"~(COPY nodes FROM 'nodes.csv')~",
    R"~(CREATE (a) CREATE (b))~",
    R"~(CREATE (a) CREATE (b) RETURN a)~",
    R"~(CREATE (a) RETURN a)~",
    R"~(CREATE (a) RETURN a UNION CREATE (b) RETURN b)~",
    R"~(CREATE (a) WITH a RETURN a)~",
    R"~(CREATE (a), (b)-[:R]->(c) RETURN DISTINCT a ORDER BY a.x DESC SKIP 1 LIMIT 2)~",
    R"~(CREATE (a)-[:R]->(b))~",
    R"~(CREATE (index))~",
    R"~(CREATE (n) MATCH (m) RETURN m)~",
    R"~(CREATE (n) WITH n MATCH (m) WHERE m.y = 2 RETURN m)~",
    R"~(CREATE CONSTRAINT ON ()-[r:KNOWS]-() ASSERT EXISTS (r.w))~",
    R"~(CREATE CONSTRAINT ON ()-[r:KNOWS]-() ASSERT r.id IS UNIQUE)~",
    R"~(CREATE CONSTRAINT ON (n:P) ASSERT exists.p IS UNIQUE)~",
    R"~(CREATE CONSTRAINT ON (n:Person) ASSERT EXISTS (n.email))~",
    R"~(CREATE CONSTRAINT ON (n:Person) ASSERT n.email IS UNIQUE)~",
    R"~(CREATE INDEX FOR (n:Person) ON (m.name))~",
    R"~(CREATE INDEX FOR (n:Person) ON (n.name))~",
    R"~(CREATE INDEX FOR (n:`Odd Label`) ON (n.`odd prop`))~",
    R"~(DELETE n)~",
    R"~(DETACH DELETE n, m)~",
    R"~(DROP CONSTRAINT ON ()-[r:KNOWS]-() ASSERT EXISTS (r.w))~",
    R"~(DROP CONSTRAINT ON (n:Person) ASSERT n.email IS UNIQUE)~",
    R"~(DROP INDEX FOR ()-[r:KNOWS]-() ON (r.since))~",
    R"~(DROP INDEX FOR (n:Person) ON (n.name))~",
    R"~(EXPORT DATABASE '/tmp/out')~",
    R"~(EXPORT DATABASE '/tmp/out' WITH {format: 'parquet'})~",
    R"~(FOREACH (match IN [1] | CREATE (:N)))~",
    R"~(FOREACH (x IN $l | CREATE (:N) UNION CREATE (:M)))~",
    R"~(FOREACH (x IN [1, 2] | CREATE (:N {v: x})))~",
    R"~(FOREACH (x IN [1, 2] | CREATE (:N)))~",
    R"~(FOREACH (x IN [1] | MATCH (n) SET n.x = x))~",
    R"~(FOREACH (x IN [1] | MERGE (n) ON CREATE SET n.x = 1))~",
    R"~(IMPORT DATABASE '/tmp/out')~",
    R"~(MATCH () DELETE n)~",
    R"~(MATCH () RETURN 1)~",
    R"~(MATCH (a) MATCH (b) DELETE a)~",
    R"~(MATCH (a) MATCH (b) SET a.x = 1)~",
    R"~(MATCH (a) MATCH (b) WHERE a.x = b.x SET a.y = 1 RETURN a)~",
    R"~(MATCH (a) MATCH (b) WHERE b.y = 2 RETURN a)~",
    R"~(MATCH (a) REMOVE a:Old, a.tmp)~",
    R"~(MATCH (a) RETURN a UNION MATCH (b) RETURN b UNION ALL MATCH (c) RETURN c)~",
    R"~(MATCH (a) WHERE a.x + 1 > 2 DELETE a RETURN count(*))~",
    R"~(MATCH (a) WHERE a.x <> 1 SET a.y = 2)~",
    R"~(MATCH (a) WHERE a.x = 1 AND a.y = 2 DETACH DELETE a RETURN 1)~",
    R"~(MATCH (a) WHERE a:Old REMOVE a:Old)~",
    R"~(MATCH (a) WITH a SET a.x = 1 RETURN a)~",
    R"~(MATCH (a), (b) DELETE a)~",
    R"~(MATCH (a), (b) RETURN 1)~",
    R"~(MATCH (a), (b) SET a.x = 1)~",
    R"~(MATCH (a), (b) SET a.y = 1 RETURN a)~",
    R"~(MATCH (a), (b) WHERE a.x = 1)~",
    R"~(MATCH (a), (b) WHERE a.x = 1 RETURN a)~",
    R"~(MATCH (a)<-[:R|S*1..3]-(b)-[{w: 2}]-(c) DELETE a)~",
    R"~(MATCH (match) DELETE match)~",
    R"~(MATCH (n {a: 1,}) DELETE n)~",
    R"~(MATCH (n {a: 1,}) RETURN 1)~",
    R"~(MATCH (n {}) DELETE n)~",
    R"~(MATCH (n {}) RETURN 1)~",
    R"~(MATCH (n) DELETE n)~",
    R"~(MATCH (n) DELETE n LIMIT 1)~",
    R"~(MATCH (n) MATCH (m) DELETE n, m RETURN n)~",
    R"~(MATCH (n) ORDER BY n.x)~",
    R"~(MATCH (n) REMOVE n.age)~",
    R"~(MATCH (n) REMOVE n.age, m:L, n:A:B)~",
    R"~(MATCH (n) REMOVE n:A:B)~",
    R"~(MATCH (n) REMOVE n:A:B, n.x RETURN n)~",
    R"~(MATCH (n) REMOVE remove.set)~",
    R"~(MATCH (n) RETURN DISTINCT n ORDER BY n.x, n.y DESC SKIP $s LIMIT 2)~",
    R"~(MATCH (n) SET n.a = 1, n:L, m.b = 'x')~",
    R"~(MATCH (n) SET n.age = n.age + 1)~",
    R"~(MATCH (n) SET n.x = 1 RETURN n SKIP 1 LIMIT 1)~",
    R"~(MATCH (n) SET n:Person:Admin)~",
    R"~(MATCH (n) SKIP 1 LIMIT 2)~",
    R"~(MATCH (n) WHERE (n.x = 1) DELETE n)~",
    R"~(MATCH (n) WHERE 30 < n.age DELETE n)~",
    R"~(MATCH (n) WHERE NOT n.x = 1 DELETE n)~",
    R"~(MATCH (n) WHERE a = b = c DELETE n)~",
    R"~(MATCH (n) WHERE a = b AND c = d DELETE n)~",
    R"~(MATCH (n) WHERE n.age > 30 DELETE n)~",
    R"~(MATCH (n) WHERE n.x <= 1 DELETE n)~",
    R"~(MATCH (n) WHERE n.x <> 1 DELETE n)~",
    R"~(MATCH (n) WHERE n.x =~ 'a.*' DELETE n)~",
    R"~(MATCH (n) WHERE n.x >= 1 DELETE n)~",
    R"~(MATCH (n) WHERE n:Person DELETE n)~",
    R"~(MATCH (n) WITH * RETURN n)~",
    R"~(MATCH (n) WITH *, n AS m RETURN m)~",
    R"~(MATCH (n) WITH DISTINCT * RETURN n)~",
    R"~(MATCH (n) WITH DISTINCT n AS m, 1 AS k WHERE m.x > 1 ORDER BY m SKIP 1 LIMIT 2 WHERE m.y = 3 RETURN m)~",
    R"~(MATCH (n) WITH n)~",
    R"~(MATCH (n) WITH n AS m RETURN m)~",
    R"~(MATCH (n) WITH n DELETE n)~",
    R"~(MATCH (n) WITH n LIMIT 2 WHERE n.x = 1 RETURN n)~",
    R"~(MATCH (n) WITH n LIMIT 3 LIMIT 4)~",
    R"~(MATCH (n) WITH n MERGE (n)-[:R]->(m) ON CREATE SET m.x = 1 SET n:L REMOVE n.y)~",
    R"~(MATCH (n) WITH n ORDER BY n.x WHERE n.x = 1 RETURN n)~",
    R"~(MATCH (n) WITH n SKIP 1 SKIP 2)~",
    R"~(MATCH (n) WITH n SKIP 1 WHERE n.x = 1 RETURN n)~",
    R"~(MATCH (n) WITH n WHERE n.x = 1 ORDER BY n.x RETURN n)~",
    R"~(MATCH (n) WITH n WHERE n.x = 1 WHERE n.y = 2 RETURN n)~",
    R"~(MATCH (n), (m) WHERE n.x = 1 DETACH DELETE n, m)~",
    R"~(MATCH (n:A:B) DELETE n)~",
    R"~(MATCH (n:A:B) RETURN 1)~",
    R"~(MATCH (on) SET on.create = 1, match.order = 2)~",
    R"~(MATCH (order) RETURN order)~",
    R"~(MATCH p = (a)-[r]->(b) DELETE r)~",
    R"~(MATCH p = (a)-[r]->(b) RETURN p)~",
    R"~(MERGE (:Person {name: 'Ann'}))~",
    R"~(MERGE (a) MERGE (b))~",
    R"~(MERGE (a) ON MATCH SET a.y = 2 ON CREATE SET a.x = 1 ON MATCH SET a.z = 3 RETURN a)~",
    R"~(MERGE (a), MERGE (b))~",
    R"~(MERGE (a:L {k: 1}) RETURN a)~",
    R"~(MERGE (n {a: 1,}))~",
    R"~(MERGE (n))~",
    R"~(MERGE (n) ON MATCH SET n.seen = 1 ON CREATE SET n.made = 1, n:New ON MATCH SET n.hits = 2)~",
    R"~(MERGE (n:L {k: 1}) ON CREATE SET n.c = 1)~",
    R"~(MERGE p = (a)-[:KNOWS]->(b))~",
    R"~(Match (a) MATCH (b) SET a.x = b.x)~",
    R"~(Match (a) RETURN a)~",
    R"~(OPTIONAL MATCH (a) SET a.x = 1 RETURN a)~",
    R"~(OPTIONAL MATCH (m), (k))~",
    R"~(OPTIONAL MATCH (n) WHERE n.x = 1 RETURN n)~",
    R"~(RETURN *)~",
    R"~(RETURN *, n.x AS y)~",
    R"~(RETURN 1)~",
    R"~(RETURN 1 SKIP 1)~",
    R"~(RETURN `a b`, /* c */ 1)~",
    R"~(RETURN n AS limit)~",
    R"~(RETURN n ORDER BY n.x + 1 DESC)~",
    R"~(RETURN n ORDER BY n.x DESC, n.y, n.z asc, n.w Descending)~",
    R"~(RETURN n.age  +  1)~",
    R"~(RETURN n.name AS x)~",
    R"~(RETURN n.x /* c */ + 1)~",
    R"~(RETURN n.x, n.y)~",
    R"~(UNWIND [1, 2] AS x)~",
    R"~(UNWIND [1] AS x)~",
    R"~(WITH 1 AS x WITH x AS y RETURN y)~",
    R"~(WITH 1 RETURN 1)~",
    R"~(copy nodes from 'x.csv')~",
    R"~(create index for ()-[r:KNOWS]-() on (r.since))~",
    R"~(match (a) RETURN a)~",
    R"~(match (a) return a union all match (b) return b)~",
    R"~(match (n) delete n)~",
    R"~(merge (n) on create set n.x = 1)~",
    R"~(optional match (n))~",
    R"~(return N.Name)~",
    R"~(return n as X)~",
};

// Statements the grammar rejects, with the error the parse driver renders.
const Rejected kRejected[] = {
    {R"~(CALL $p())~", R"~(found 'Param("p")' at 5..7 expected something else)~"},
    {R"~(CALL 'x'())~", R"~(found 'Str("x")' at 5..8 expected something else)~"},
    {R"~(CALL f() YIELD *, a)~",
     R"~(found 'Comma' at 16..17 expected something else, or end of input)~"},
    {R"~(CALL f() YIELD a AS 'x')~", R"~(found 'Str("x")' at 20..23 expected something else)~"},
    {R"~(CALL f() YIELD a AS b AS c)~",
     R"~(found 'Ident("AS")' at 22..24 expected something else, or end of input)~"},
    {R"~(CALL f() YIELD a WHERE a = 1)~",
     R"~(found 'Ident("WHERE")' at 17..22 expected something else, or end of input)~"},
    {R"~(CALL f(,1))~", R"~(found 'Comma' at 7..8 expected something else)~"},
    {R"~(CALL f(1,,))~", R"~(found 'Comma' at 9..10 expected something else)~"},
    {R"~(CALL f.)~", R"~(found end of input at 7..7 expected any)~"},
    {R"~(COPY 'nodes' FROM 'x.csv')~",
     R"~(found 'Str("nodes")' at 5..12 expected something else)~"},
    {R"~(COPY nodes 'x.csv')~", R"~(found 'Str("x.csv")' at 11..18 expected something else)~"},
    {R"~(COPY nodes FROM $file)~", R"~(found 'Param("file")' at 16..21 expected something else)~",
     R"~(SyntaxError(NotSupported): a parameter as COPY's file (COPY N FROM $path) is not supported; write the path as a string literal, as in COPY N FROM 'nodes.csv' at 16..21)~"},
    {R"~(CREATE (a) RETURN a LIMIT 1 SKIP 2)~",
     R"~(found 'Ident("SKIP")' at 28..32 expected something else, or end of input)~"},
    {R"~(CREATE (a), RETURN a)~", R"~(found 'Ident("a")' at 19..20 expected something else)~"},
    {R"~(CREATE (distinct) RETURN distinct)~", R"~(found end of input at 33..33 expected any)~"},
    {R"~(CREATE CONSTRAINT ON (n:Person) ASSERT n.email IS NOT UNIQUE)~",
     R"~(found 'Ident("NOT")' at 50..53 expected something else)~"},
    {R"~(CREATE INDEX FOR ()-[r:KNOWS]->() ON (r.since))~",
     R"~(found 'Arrow' at 29..31 expected something else)~"},
    {R"~(CREATE INDEX FOR (:Person) ON (n.name))~",
     R"~(found 'Colon' at 18..19 expected something else)~"},
    {R"~(CREATE INDEX FOR (n:Person {k: 1}) ON (n.name))~",
     R"~(found 'LBrace' at 27..28 expected something else)~"},
    {R"~(CREATE INDEX FOR (n:Person) ON (n.name, n.age))~",
     R"~(found 'Comma' at 38..39 expected something else)~",
     R"~(SyntaxError(NotSupported): composite indexes (ON (n.a, n.b)) are not supported; an index covers one property: create one for each, as in CREATE INDEX FOR (n:Label) ON (n.a) at 38..39)~"},
    {R"~(CREATE INDEX FOR (n:Person:Employee) ON (n.name))~",
     R"~(found 'Colon' at 26..27 expected something else)~"},
    {R"~(CREATE INDEX ON :Person(name))~",
     R"~(found 'Ident("ON")' at 13..15 expected something else)~",
     R"~(SyntaxError(NotSupported): INDEX ON :Label(key) is not supported; write CREATE INDEX FOR (n:Label) ON (n.key), and DROP INDEX likewise at 13..15)~"},
    {R"~(DELETE)~", R"~(found end of input at 6..6 expected any)~"},
    {R"~(DELETE n, RETURN 1)~",
     R"~(found 'Integer(1)' at 17..18 expected something else, or end of input)~"},
    {R"~(DETACH n)~", R"~(found 'Ident("n")' at 7..8 expected something else)~"},
    {R"~(DROP (n))~", R"~(found 'LParen' at 5..6 expected something else)~"},
    {R"~(DROP INDEX FOR (n:Person))~", R"~(found end of input at 25..25 expected any)~"},
    {R"~(EXPORT '/tmp/out')~", R"~(found 'Str("/tmp/out")' at 7..17 expected something else)~"},
    {R"~(EXPORT DATABASE 'x' WITH)~", R"~(found end of input at 24..24 expected any)~"},
    {R"~(EXPORT DATABASE 'x' WITH {a 1})~",
     R"~(found 'Integer(1)' at 28..29 expected something else)~"},
    {R"~(FOREACH (x IN [1] CREATE (:N)))~",
     R"~(found 'Ident("CREATE")' at 18..24 expected something else)~"},
    {R"~(FOREACH (x IN [1] | FOREACH (y IN [2] | CREATE (:N))))~",
     R"~(found 'RParen' at 52..53 expected end of input, or something else)~"},
    {R"~(FOREACH (x IN l | CREATE (:N); CREATE (:M)))~",
     R"~(found 'Semi' at 29..30 expected something else, or end of input)~"},
    {R"~(IMPORT DATABASE '/tmp/out' WITH {format: 'csv'})~",
     R"~(found 'Ident("WITH")' at 27..31 expected end of input, or something else)~"},
    {R"~(IMPORT DATABASE x)~", R"~(found 'Ident("x")' at 16..17 expected something else)~"},
    {R"~(MATCH (a) DELETE a FOO)~",
     R"~(found 'Ident("FOO")' at 19..22 expected something else, or end of input)~"},
    {R"~(MATCH (a) MATCH SET a.x = 1)~",
     R"~(found 'Ident("a")' at 20..21 expected something else)~"},
    {R"~(MATCH (a) RETURN a UNION)~", R"~(found end of input at 24..24 expected any)~"},
    {R"~(MATCH (a) WHERE a.x = 1 WHERE a.y = 2)~",
     R"~(found 'Ident("WHERE")' at 24..29 expected something else, or end of input)~"},
    {R"~(MATCH (a), DELETE a)~", R"~(found 'Ident("a")' at 18..19 expected something else)~"},
    {R"~(MATCH (a)-[r]-> RETURN 1)~",
     R"~(found 'Ident("RETURN")' at 16..22 expected something else)~"},
    {R"~(MATCH (distinct) RETURN distinct)~", R"~(found end of input at 32..32 expected any)~"},
    {R"~(MATCH (distinct) WITH distinct RETURN 1)~",
     R"~(found 'Integer(1)' at 38..39 expected something else, or end of input)~"},
    {R"~(MATCH (n {a: 1 RETURN n)~",
     R"~(found 'Ident("RETURN")' at 15..21 expected something else)~"},
    {R"~(MATCH (n {a: 1}:A) RETURN n)~", R"~(found 'Colon' at 15..16 expected something else)~"},
    {R"~(MATCH (n) DELETE)~", R"~(found end of input at 16..16 expected any)~"},
    {R"~(MATCH (n) DELETE n,)~", R"~(found end of input at 19..19 expected any)~"},
    {R"~(MATCH (n) DETACH WHERE n.x = 1 DELETE n)~",
     R"~(found 'Ident("WHERE")' at 17..22 expected something else)~"},
    {R"~(MATCH (n) ORDER BY n.x RETURN n)~",
     R"~(found 'Ident("RETURN")' at 23..29 expected something else, or end of input)~"},
    {R"~(MATCH (n) REMOVE , n.a)~", R"~(found 'Comma' at 17..18 expected something else)~"},
    {R"~(MATCH (n) REMOVE n)~", R"~(found end of input at 18..18 expected any)~"},
    {R"~(MATCH (n) REMOVE n.a,)~", R"~(found end of input at 21..21 expected any)~"},
    {R"~(MATCH (n) REMOVE n.a.b)~",
     R"~(found 'Dot' at 20..21 expected something else, or end of input)~"},
    {R"~(MATCH (n) REMOVE n.age = 1)~",
     R"~(found 'Eq' at 23..24 expected something else, or end of input)~"},
    {R"~(MATCH (n) REMOVE n:)~", R"~(found end of input at 19..19 expected any)~"},
    {R"~(MATCH (n) REMOVE n:A:)~", R"~(found end of input at 21..21 expected any)~"},
    {R"~(MATCH (n) REMOVE n:A|B)~",
     R"~(found 'Pipe' at 20..21 expected something else, or end of input)~"},
    {R"~(MATCH (n) RETURN)~", R"~(found end of input at 16..16 expected any)~"},
    {R"~(MATCH (n) RETURN n LIMIT 1 SKIP 2)~",
     R"~(found 'Ident("SKIP")' at 27..31 expected something else, or end of input)~"},
    {R"~(MATCH (n) RETURN n RETURN n)~",
     R"~(found 'Ident("RETURN")' at 19..25 expected something else, or end of input)~"},
    {R"~(MATCH (n) RETURN n WHERE n.x = 1)~",
     R"~(found 'Ident("WHERE")' at 19..24 expected something else, or end of input)~"},
    {R"~(MATCH (n) SET , n.a = 1)~", R"~(found 'Comma' at 14..15 expected something else)~"},
    {R"~(MATCH (n) SET n)~", R"~(found end of input at 15..15 expected any)~"},
    {R"~(MATCH (n) SET n += {a: 1})~", R"~(found 'Plus' at 16..17 expected something else)~",
     R"~(SyntaxError(NotSupported): SET n = map and SET n += map are not supported; set each property, as in SET n.key = value at 16..17)~"},
    {R"~(MATCH (n) SET n = {a: 1})~", R"~(found 'Eq' at 16..17 expected something else)~",
     R"~(SyntaxError(NotSupported): SET n = map and SET n += map are not supported; set each property, as in SET n.key = value at 16..17)~"},
    {R"~(MATCH (n) SET n.a)~", R"~(found end of input at 17..17 expected any)~"},
    {R"~(MATCH (n) SET n.a += 1)~", R"~(found 'Plus' at 18..19 expected something else)~"},
    {R"~(MATCH (n) SET n.a =)~", R"~(found end of input at 19..19 expected any)~"},
    {R"~(MATCH (n) SET n.a = 1,)~", R"~(found end of input at 22..22 expected any)~"},
    {R"~(MATCH (n) SET n.a.b = 1)~", R"~(found 'Dot' at 17..18 expected something else)~"},
    {R"~(MATCH (n) WHERE DELETE n)~",
     R"~(found 'Ident("n")' at 23..24 expected something else, or end of input)~"},
    {R"~(MATCH (n) WITH n AS 'x' RETURN n)~",
     R"~(found 'Str("x")' at 20..23 expected something else)~"},
    {R"~(MATCH (n) WITH n LIMIT 1 SKIP 2 RETURN n)~",
     R"~(found 'Ident("RETURN")' at 32..38 expected something else, or end of input)~"},
    {R"~(MATCH (n) WITH n ORDER BY RETURN n)~",
     R"~(found 'Ident("n")' at 33..34 expected something else, or end of input)~"},
    {R"~(MATCH (n) WITH n, * RETURN n)~", R"~(found 'Star' at 18..19 expected something else)~"},
    {R"~(MATCH (n) WITH n, RETURN n)~",
     R"~(found 'Ident("n")' at 25..26 expected something else, or end of input)~"},
    {R"~(MATCH p (a) RETURN 1)~", R"~(found 'LParen' at 8..9 expected something else)~"},
    {R"~(MERGE (a), (b))~", R"~(found 'LParen' at 11..12 expected something else)~"},
    {R"~(MERGE (n) ON CREATE n.x = 1)~",
     R"~(found 'Ident("n")' at 20..21 expected something else)~"},
    {R"~(MERGE (n) ON DELETE n)~",
     R"~(found 'Ident("DELETE")' at 13..19 expected something else)~"},
    {R"~(MERGE n)~", R"~(found end of input at 7..7 expected any)~"},
    {R"~(MERGE x (n))~", R"~(found 'LParen' at 8..9 expected something else)~"},
    {R"~(OPTIONAL (n))~", R"~(found 'LParen' at 9..10 expected something else)~"},
    {R"~(RETURN , n)~", R"~(found 'Comma' at 7..8 expected something else)~"},
    {R"~(RETURN n AS 'x')~", R"~(found 'Str("x")' at 12..15 expected something else)~"},
    {R"~(RETURN n AS x AS y)~",
     R"~(found 'Ident("AS")' at 14..16 expected something else, or end of input)~"},
    {R"~(RETURN n ORDER BY)~", R"~(found end of input at 17..17 expected any)~"},
    {R"~(RETURN n ORDER BY n.x ASCEND)~",
     R"~(found 'Ident("ASCEND")' at 22..28 expected something else, or end of input)~"},
    {R"~(RETURN n ORDER BY n.x DESC,)~", R"~(found end of input at 27..27 expected any)~"},
    {R"~(RETURN n,)~", R"~(found end of input at 9..9 expected any)~"},
    {R"~(RETURN n, *)~", R"~(found 'Star' at 10..11 expected something else)~"},
    {R"~(RETURN x AS)~", R"~(found end of input at 11..11 expected any)~"},
    {R"~(RETURN x AS 1)~", R"~(found 'Integer(1)' at 12..13 expected something else)~"},
    {R"~(SKIP 1)~", R"~(found 'Ident("SKIP")' at 0..4 expected something else, or end of input)~"},
    {R"~(UNION)~", R"~(found 'Ident("UNION")' at 0..5 expected something else, or end of input)~"},
    {R"~(UNWIND [1] AS 'x')~", R"~(found 'Str("x")' at 14..17 expected something else)~"},
    {R"~(UNWIND [1] AS x SKIP 2 RETURN x)~",
     R"~(found 'Ident("RETURN")' at 23..29 expected something else, or end of input)~"},
    {R"~(UNWIND [1] x)~", R"~(found 'Ident("x")' at 11..12 expected something else)~"},
};

// The whole parse driver: grammar, star expansion and semantic checks.
std::string drive(std::string_view text) {
  // Lexing is a separate step whose result has to stay alive in this function while the parser
  // reads it. The text goes to the parser along with the tokens.
  auto tokens = lex(text);
  // No row of the rejection table expects this text, so a statement there that stops lexing shows
  // up as a mismatch. For all the corpus texts, the position test below also asserts that lexing
  // succeeds.
  if (!tokens) return "lex error";
  auto s = parse_tokens(text, *tokens);
  // Success is the empty string, which no expected error equals, so a rejected statement that
  // starts to pass is noticed. The parsed statement itself is dropped, because callers compare
  // only the message.
  return s ? std::string() : s.error();
}

// Each text goes through three checks: the parse that builds a statement, the check that only
// validates, and the whole driver. The first two must succeed. The driver is held to less, since
// it also applies rules beyond the grammar.
TEST(ClauseCorpus, AcceptedStatementsParse) {
  for (std::string_view text : kAccepted) {
    Outcome parsed = parse_one(text);
    // EXPECT lets the loop go on, so one run lists all the statements that fail, each with its
    // text and the parser's message. An ASSERT here would hide those after the first.
    EXPECT_TRUE(parsed.ok) << text << ": " << parsed.text;
    // The checking mode is asserted on its own because it reports success separately. A form added
    // to one mode and forgotten in the other fails on just one of these two lines, which tells
    // where to look.
    EXPECT_TRUE(check_one(text).ok) << text;
    // The driver never reports a syntax error for them; a semantic check may
    // refuse one (an unbound variable, a WITH item without alias).
    std::string driven = drive(text);
    // Grammar errors are rendered with this prefix, as the rejection table shows, and an empty
    // result passes as well. DELETE n, for instance, is good grammar although nothing binds n, so
    // a refusal worded in another way is acceptable here. The trailing space belongs to the
    // prefix.
    EXPECT_FALSE(driven.starts_with("found ")) << text << ": " << driven;
  }
}

// Each row is checked twice, first against the grammar alone and then through the driver. The two
// can expect different messages, so a row with a named error pins both of them.
TEST(ClauseCorpus, RejectedStatementsFailWithTheirError) {
  for (const auto& row : kRejected) {
    // The grammar's own error is expected here even when the row has a named one, since that
    // wording comes from the parse entry. For COPY nodes FROM $file this line wants the message
    // about Param("file") at 16..21.
    EXPECT_TRUE(fails_with(row.text, row.error));
    // For the same COPY statement the driver must give the SyntaxError(NotSupported) text instead,
    // ending in the same span, 16..21. Rows without a named error require the driver to repeat the
    // grammar's message unchanged. SET n += {a: 1} has a named error while SET n.a += 1 has none,
    // so the pair also pins where the special wording stops.
    EXPECT_EQ(drive(row.text), row.named.empty() ? row.error : row.named) << row.text;
  }
}

// From every token position of every corpus text, the checking entry
// succeeds exactly when the statement entry does, stops at the same token
// and leaves the same error.
TEST(ClauseCorpus, CheckingModeMatchesFromEveryPosition) {
  // Walks both tables through one callback, so the comparison below is written once and a
  // statement added to either table is covered without further work. The callback is a generic
  // parameter because each lambda has a type of its own.
  auto each_text = [](auto&& f) {
    for (std::string_view text : kAccepted) f(text);
    // Only the text is passed on. The expected errors play no part in this test, which compares
    // the two entries with each other and not with the table.
    for (const auto& row : kRejected) f(row.text);
  };
  // The body is a lambda returning void, as the ASSERT macros require. A failed ASSERT returns
  // from this lambda alone, so the remaining texts are still tried.
  each_text([](std::string_view text) {
    auto tokens = lex(text);
    // The tokens are dereferenced in the loop below, so a text that does not lex has to stop here.
    ASSERT_TRUE(tokens.has_value()) << text;
    // The bound is inclusive, so the last start lies past the final token and tries both entries
    // with nothing left to read. A text of six tokens gives seven starts, 0 to 6. Starts inside a
    // statement produce input that neither table lists: MATCH (n) DELETE n also begins at the
    // closing parenthesis, where no statement starts, and at DELETE, where a shorter one does.
    for (size_t start = 0; start <= tokens->size(); ++start) {
      // Each entry gets a state of its own, because parsing moves the position and can leave an
      // error behind. With a shared state the second entry would begin where the first had
      // stopped. Both states are made anew for each start, so nothing carries over from the
      // previous one.
      ParserState built(text, *tokens);
      ParserState checked(text, *tokens);
      // Both states must be moved to the same start before either entry runs, or the comparisons
      // below would say nothing about the modes.
      built.set_pos(start);
      checked.set_pos(start);
      // Only success or failure is kept from the statement entry. The statement it builds is a
      // temporary that is gone after this line, as the checking entry has no counterpart to
      // compare it with.
      bool built_ok = parse_statement(built).has_value();
      bool checked_ok = validate_statement(checked);
      // This one is an ASSERT because the position and the error are worth comparing only while
      // the two entries agree on the outcome. A difference ends the work on this text at the first
      // start that shows it, which keeps one broken rule from filling the log with later starts.
      ASSERT_EQ(built_ok, checked_ok) << text << " from token " << start;
      // Compared after success and failure alike. After success it shows that both modes took the
      // same tokens, so a checking rule that accepts a statement but stops a token early or late
      // is caught even though both results are true.
      EXPECT_EQ(built.pos(), checked.pos()) << text << " from token " << start;
      // A state without an error renders as the empty string, so an error present on one side only
      // is a mismatch as well. The test for an error has to come first, because the rendering
      // dereferences it.
      auto render = [](const ParserState& st) {
        return st.error() ? render_syntax_error(*st.error()) : std::string();
      };
      // This is done whatever the outcome was, so an error that a state still holds after a
      // successful parse has to match too. Comparing the rendered text covers what a user would
      // see: the token found, its span and what was expected. Starting at the second token of
      // DELETE n, for example, both entries must describe the same problem with n in the same
      // words.
      EXPECT_EQ(render(built), render(checked)) << text << " from token " << start;
    }
  });
}

}  // namespace
}  // namespace quilfen::parser::clause_testing
