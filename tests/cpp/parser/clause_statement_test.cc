// The statement entry: the choice between the statement forms, the
// statement-end look-ahead, UNION chains, multi-statement texts and the
// checking mode.
#include <gtest/gtest.h>

#include <string>

#include "parser/clause_grammar.h"
#include "parser/clause_test_util.h"
#include "parser/grammar.h"
#include "parser/lexer.h"
#include "parser/parse.h"

namespace quilfen::parser::clause_testing {
namespace {

TEST(ClauseStatement, FormsAndUnions) {
  const Case cases[] = {
      // The dedicated forms win when a statement end follows them.
      ok("CREATE (a) RETURN a", R"(CreatePatternReturn([(a)]; return: [a "a"]))"),
      ok("MATCH (a) SET a.x = 1 RETURN a",
         R"(MatchThenSetReturn([(a)]; set: [a.x=1]; return: [a "a"]))"),
      // Alternative 1 fails at WITH, the direct CREATE fails its statement end,
      // the general query takes it.
      ok("CREATE (a) WITH a RETURN a",
         R"(Query(clauses: [Create([(a)]), With([a])]; return: [a "a"]))"),
      // UNION chains nest to the right; each node keeps its own ALL.
      ok("MATCH (a) RETURN a UNION MATCH (b) RETURN b UNION ALL MATCH (c) RETURN c",
         R"(Union(Query(clauses: [Match([(a)])]; patterns: [(a)]; return: [a "a"]), )"
         R"(UnionAll(Query(clauses: [Match([(b)])]; patterns: [(b)]; return: [b "b"]), )"
         R"(Query(clauses: [Match([(c)])]; patterns: [(c)]; return: [c "c"]))))"),
      ok("match (a) return a union all match (b) return b",
         R"(UnionAll(Query(clauses: [Match([(a)])]; patterns: [(a)]; return: [a "a"]), )"
         R"(Query(clauses: [Match([(b)])]; patterns: [(b)]; return: [b "b"])))"),
      ok("CREATE (a) RETURN a UNION CREATE (b) RETURN b",
         R"(Union(CreatePatternReturn([(a)]; return: [a "a"]), )"
         R"(CreatePatternReturn([(b)]; return: [b "b"])))"),
      // A backquoted name spelling a keyword is the keyword where one is tested.
      ok("`match` (n) `RETURN` n",
         R"~(Query(clauses: [Match([(n)])]; patterns: [(n)]; return: [n "n"]))~"),
      // Mixing UNION and UNION ALL is left to the executor.
      ok("RETURN 1 UNION ALL RETURN 2 UNION RETURN 3",
         R"(UnionAll(Query(return: [1 "1"]), Union(Query(return: [2 "2"]), )"
         R"(Query(return: [3 "3"]))))"),
      // Any statement form may stand on the right of UNION.
      ok("RETURN 1 UNION MATCH (n) DELETE n",
         R"(Union(Query(return: [1 "1"]), MatchThenDelete([(n)]; targets: [n])))"),
      // A trailing UNION is left over; the failed right side is the furthest
      // error.
      err("MATCH (a) RETURN a UNION", "found end of input at 24..24 expected any"),
      err("MATCH (a) RETURN a UNION ALL", "found end of input at 28..28 expected any"),
      // A stray word after a complete direct statement: the general query
      // reads MATCH (a) DELETE a and leaves FOO.
      err("MATCH (a) DELETE a FOO",
          "found 'Ident(\"FOO\")' at 19..22 expected something else, or end of input"),
      err("UNION", "found 'Ident(\"UNION\")' at 0..5 expected something else, or end of input"),
      err("", "found end of input at 0..0 expected any"),
  };
  for (const auto& c : cases) EXPECT_TRUE(run_case(c));
}

// Runs `text` up to where parse_statement / validate_statement stop.
struct Stop {
  bool ok;
  size_t pos;
  std::string error;
};

template <class Run>
Stop stop_of(std::string_view text, Run&& run) {
  auto tokens = lex(text);
  EXPECT_TRUE(tokens.has_value());
  ParserState st(text, *tokens);
  bool ok = run(st);
  return {ok, st.pos(), st.error() ? render_syntax_error(*st.error()) : ""};
}

TEST(ClauseStatement, StatementEndsBeforeSemiAndUnpairedUnion) {
  struct Row {
    std::string_view text;
    size_t end_token;  // tokens consumed
  };
  const Row rows[] = {
      {"CREATE (a) RETURN a; MATCH (n) RETURN n", 6},
      {"MATCH (a) RETURN a UNION", 6},
      {"CREATE (a) RETURN a ORDER BY", 6},
      {"RETURN x AS", 2},
      {"CREATE (a), RETURN a", 4},
      {"MATCH (n) WITH n SKIP 1 SKIP 2 LIMIT", 10},
  };
  for (const auto& row : rows) {
    Stop built = stop_of(row.text, [](ParserState& st) { return parse_statement(st).has_value(); });
    Stop checked = stop_of(row.text, [](ParserState& st) { return validate_statement(st); });
    EXPECT_TRUE(built.ok) << row.text;
    EXPECT_EQ(built.pos, row.end_token) << row.text;
    EXPECT_EQ(checked.ok, built.ok) << row.text;
    EXPECT_EQ(checked.pos, built.pos) << row.text;
    EXPECT_EQ(checked.error, built.error) << row.text;
  }
}

TEST(ClauseStatement, LongUnionChainNestsWithoutOverflow) {
  std::string text = "RETURN 0";
  const int links = 1000;
  for (int i = 1; i <= links; ++i) text += " UNION ALL RETURN " + std::to_string(i);
  auto tokens = lex(text);
  ASSERT_TRUE(tokens.has_value());
  ParserState st(text, *tokens);
  auto s = parse_statement(st);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(st.at_end());
  int depth = 0;
  const Statement* cur = &*s;
  while (const auto* u = cur->as<Statement::Union>()) {
    EXPECT_TRUE(u->all);
    ++depth;
    cur = u->right.get();
  }
  EXPECT_EQ(depth, links);
  ParserState again(text, *tokens);
  EXPECT_TRUE(validate_statement(again));
  EXPECT_TRUE(again.at_end());
}

// Texts of several statements go through the parse driver.
TEST(ClauseStatement, MultiStatementTexts) {
  auto parse = [](std::string_view text) -> std::string {
    auto tokens = lex(text);
    if (!tokens) return "lex error";
    auto s = parse_tokens(text, *tokens);
    return s ? compact(*s) : "error: " + s.error();
  };
  EXPECT_EQ(parse("CREATE (a:A); MATCH (n) RETURN n"),
            R"(Pipeline([CreatePattern([(a:A)]), )"
            R"(Query(clauses: [Match([(n)])]; patterns: [(n)]; return: [n "n"])]))");
  EXPECT_EQ(parse("CREATE (a) RETURN a;;"), R"(CreatePatternReturn([(a)]; return: [a "a"]))");
  EXPECT_EQ(parse("CREATE INDEX FOR (n:P) ON (n.k);; DROP INDEX FOR (n:P) ON (n.k);"),
            "Pipeline([CreateIndex(P k), DropIndex(P k)])");
  EXPECT_EQ(parse("; RETURN 1"),
            "error: found 'Semi' at 0..1 expected something else, or end of input");
}

}  // namespace
}  // namespace quilfen::parser::clause_testing
