// Index and constraint statements, COPY, EXPORT DATABASE and IMPORT
// DATABASE. Each row is checked in the checking mode as well.
#include <gtest/gtest.h>

#include "parser/clause_test_util.h"

namespace quilfen::parser::clause_testing {
namespace {

// CREATE / DROP INDEX and CONSTRAINT on node labels and relationship types.
TEST(ClauseSchema, IndexAndConstraintStatements) {
  // The result holds the label or type, the property, the kind of constraint, and rel for
  // relationships. The variable is required by the syntax but is not part of the result, and the
  // two places need not agree: FOR (n:Person) ON (m.name) still gives (Person name). Keywords
  // depend on position, so CREATE (index) is an ordinary pattern and exists.p reads exists as a
  // variable. Backticks are dropped from quoted names.
  const Case cases[] = {
      ok(R"~(CREATE INDEX FOR (n:Person) ON (n.name))~", R"~(CreateIndex(Person name))~"),
      ok(R"~(create index for ()-[r:KNOWS]-() on (r.since))~", R"~(CreateIndex(KNOWS since rel))~"),
      ok(R"~(CREATE CONSTRAINT ON (n:Person) ASSERT n.email IS UNIQUE)~",
         R"~(CreateConstraint(Person email unique))~"),
      ok(R"~(CREATE CONSTRAINT ON (n:Person) ASSERT EXISTS (n.email))~",
         R"~(CreateConstraint(Person email exists))~"),
      ok(R"~(CREATE CONSTRAINT ON ()-[r:KNOWS]-() ASSERT EXISTS (r.w))~",
         R"~(CreateConstraint(KNOWS w exists rel))~"),
      ok(R"~(CREATE CONSTRAINT ON ()-[r:KNOWS]-() ASSERT r.id IS UNIQUE)~",
         R"~(CreateConstraint(KNOWS id unique rel))~"),
      ok(R"~(DROP INDEX FOR (n:Person) ON (n.name))~", R"~(DropIndex(Person name))~"),
      ok(R"~(DROP INDEX FOR ()-[r:KNOWS]-() ON (r.since))~", R"~(DropIndex(KNOWS since rel))~"),
      ok(R"~(DROP CONSTRAINT ON (n:Person) ASSERT n.email IS UNIQUE)~",
         R"~(DropConstraint(Person email unique))~"),
      ok(R"~(DROP CONSTRAINT ON ()-[r:KNOWS]-() ASSERT EXISTS (r.w))~",
         R"~(DropConstraint(KNOWS w exists rel))~"),
      ok(R"~(CREATE (a)-[:R]->(b))~", R"~(CreatePattern([(a)-[:R]->(b)]))~"),
      ok(R"~(CREATE (index))~", R"~(CreatePattern([(index)]))~"),
      ok(R"~(CREATE INDEX FOR (n:Person) ON (m.name))~", R"~(CreateIndex(Person name))~"),
      ok(R"~(CREATE CONSTRAINT ON (n:P) ASSERT exists.p IS UNIQUE)~",
         R"~(CreateConstraint(P p unique))~"),
      ok(R"~(CREATE INDEX FOR (n:`Odd Label`) ON (n.`odd prop`))~",
         R"~(CreateIndex(Odd Label odd prop))~"),
      err(R"~(CREATE INDEX FOR (:Person) ON (n.name))~",
          R"~(found 'Colon' at 18..19 expected something else)~"),
      err(R"~(CREATE INDEX FOR ()-[r:KNOWS]->() ON (r.since))~",
          R"~(found 'Arrow' at 29..31 expected something else)~"),
      err(R"~(CREATE INDEX ON :Person(name))~",
          R"~(found 'Ident("ON")' at 13..15 expected something else)~"),
      err(R"~(CREATE INDEX FOR (n:Person) ON (n.name, n.age))~",
          R"~(found 'Comma' at 38..39 expected something else)~"),
      err(R"~(CREATE INDEX FOR (n:Person:Employee) ON (n.name))~",
          R"~(found 'Colon' at 26..27 expected something else)~"),
      err(R"~(CREATE INDEX FOR (n:Person {k: 1}) ON (n.name))~",
          R"~(found 'LBrace' at 27..28 expected something else)~"),
      err(R"~(CREATE CONSTRAINT ON (n:Person) ASSERT n.email IS NOT UNIQUE)~",
          R"~(found 'Ident("NOT")' at 50..53 expected something else)~"),
      err(R"~(DROP INDEX FOR (n:Person))~", R"~(found end of input at 25..25 expected any)~"),
      err(R"~(DROP (n))~", R"~(found 'LParen' at 5..6 expected something else)~"),
  };
  // The rejected rows mark the limits of the grammar: one label, one property, no property map,
  // and a relationship without direction. The arrow is a single token, hence its two-character
  // span 29..31 in the directed case, where a lone dash would have been accepted.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// COPY ... FROM, EXPORT DATABASE and IMPORT DATABASE with their option maps.
TEST(ClauseSchema, DataTransferStatements) {
  // Options render sorted by key and not in written order: format, header, delimiter comes out as
  // delimiter, format, header. An empty map is kept apart from no map at all, as "; {}" against
  // nothing. Strings render in single quotes whichever quotes the source used, and a trailing
  // comma inside the map is accepted. The name after COPY may be a keyword such as match.
  const Case cases[] = {
      ok(R"~(COPY nodes FROM 'nodes.csv')~", R"~(Copy(nodes 'nodes.csv'))~"),
      ok(R"~(COPY nodes FROM 'n.csv' WITH {format: 'csv', header: true, delimiter: ','})~",
         R"~(Copy(nodes 'n.csv'; {delimiter: ',', format: 'csv', header: true}))~"),
      ok(R"~(COPY nodes FROM 'n.csv' WITH {})~", R"~(Copy(nodes 'n.csv'; {}))~"),
      ok(R"~(COPY nodes FROM 'n.csv' WITH {a: 1,})~", R"~(Copy(nodes 'n.csv'; {a: 1}))~"),
      ok(R"~(copy nodes from 'x.csv')~", R"~(Copy(nodes 'x.csv'))~"),
      ok(R"~(COPY nodes FROM "n.csv")~", R"~(Copy(nodes 'n.csv'))~"),
      ok(R"~(COPY match FROM 'n.csv')~", R"~(Copy(match 'n.csv'))~"),
      ok(R"~(EXPORT DATABASE '/tmp/out' WITH {format: 'parquet'})~",
         R"~(ExportDatabase('/tmp/out'; {format: 'parquet'}))~"),
      ok(R"~(EXPORT DATABASE '/tmp/out')~", R"~(ExportDatabase('/tmp/out'))~"),
      ok(R"~(IMPORT DATABASE '/tmp/out')~", R"~(ImportDatabase('/tmp/out'))~"),
      err(R"~(COPY nodes FROM $file)~",
          R"~(found 'Param("file")' at 16..21 expected something else)~"),
      err(R"~(COPY 'nodes' FROM 'x.csv')~",
          R"~(found 'Str("nodes")' at 5..12 expected something else)~"),
      err(R"~(COPY nodes 'x.csv')~", R"~(found 'Str("x.csv")' at 11..18 expected something else)~"),
      err(R"~(EXPORT '/tmp/out')~",
          R"~(found 'Str("/tmp/out")' at 7..17 expected something else)~"),
      err(R"~(IMPORT DATABASE '/tmp/out' WITH {format: 'csv'})~",
          R"~(found 'Ident("WITH")' at 27..31 expected end of input, or something else)~"),
      err(R"~(EXPORT DATABASE 'x' WITH)~", R"~(found end of input at 24..24 expected any)~"),
      err(R"~(EXPORT DATABASE 'x' WITH {a 1})~",
          R"~(found 'Integer(1)' at 28..29 expected something else)~"),
      err(R"~(IMPORT DATABASE x)~", R"~(found 'Ident("x")' at 16..17 expected something else)~"),
  };
  // Paths must be string literals, so a parameter or a bare name is rejected, while the COPY
  // target must be a name and not a string. IMPORT DATABASE takes no options, so WITH after its
  // path is an error. That row's message lists end of input first, unlike the query tests, and the
  // wording is compared as written, so the order matters.
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

}  // namespace
}  // namespace quilfen::parser::clause_testing
