#include "parser/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "parser/grammar.h"
#include "parser/lexer.h"

namespace quilfen::parser {
namespace {

NestingEstimate scan(std::string_view text) {
  auto tokens = lex(text);
  EXPECT_TRUE(tokens) << text;
  return tokens ? estimate_nesting(*tokens) : NestingEstimate{};
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string chain(std::string_view op, size_t operators) {
  std::string out = "RETURN 1";
  for (size_t i = 0; i < operators; ++i) {
    out += op;
    out += "1";
  }
  return out;
}

TEST(NestingPreScanTest, CostArithmetic) {
  struct Case {
    std::string text;
    uint64_t cost, depth, operators, unions;
  } cases[] = {
      {"RETURN 1", 0, 0, 0, 0},
      {"RETURN (((1)))", 210, 3, 0, 0},
      {repeat("(", 1428), 99960, 1428, 0, 0},
      {chain(" + ", 47), 987, 0, 47, 0},
      {chain(" + ", 48), 1008, 0, 48, 0},
      {"RETURN 1+1, 1+1, 1+1, 1+1", 21, 0, 1, 0},
      {"RETURN CASE WHEN a THEN b END", 14, 1, 0, 0},
      {"RETURN CASE WHEN a = 1 THEN CASE WHEN b THEN c END END", 49, 2, 1, 0},
      {"RETURN (a + (b * c))", 182, 2, 2, 0},
      {"RETURN 1 UNION RETURN 2 union RETURN 3 Union RETURN 4", 42, 0, 0, 3},
      {"RETURN 1 UNION RETURN 2; RETURN 3 UNION RETURN 4", 14, 0, 0, 1},
      // Nothing open: closing brackets and END change nothing.
      {"] ) } END END", 0, 0, 0, 0},
      {"RETURN (a END)", 70, 1, 0, 0},
      // A closing bracket pops the top frame whatever its kind; END pops only
      // a CASE frame.
      {"RETURN (CASE WHEN a THEN b) END", 84, 2, 0, 0},
      {"RETURN (CASE WHEN a THEN b) END (1)", 140, 2, 0, 0},
      // A semicolon drops every open frame.
      {"RETURN ((1 + 1; RETURN (2", 161, 2, 1, 0},
      // Keywords after a dot are property keys.
      {"RETURN n.case, n.end, n.union, n.and", 0, 0, 0, 0},
      // Operator keywords, and clause keywords clearing the frame.
      {"WHERE a AND b OR NOT c XOR d IN e", 105, 0, 5, 0},
      {"WHERE a IS NOT NULL", 42, 0, 2, 0},
      {"WHERE a = 1 RETURN b", 21, 0, 1, 0},
      {"WHERE (a = 1 RETURN b = 2)", 91, 1, 1, 0},
      {"x CONTAINS y", 21, 0, 1, 0},
      {"x =~ y", 21, 0, 1, 0},
      // The star of a projection is an operator cleared by the next clause.
      {"WITH * WITH * WITH * RETURN *", 21, 0, 1, 0},
      {"WITH DISTINCT * WITH * RETURN DISTINCT * ORDER BY a", 21, 0, 1, 0},
      {"MATCH (a)-[*]->(b) WITH * MATCH (c) RETURN count(*)", 112, 1, 2, 0},
      {"CALL db.labels() YIELD * WITH * RETURN *", 70, 1, 1, 0},
      // A map value after its key's colon is no label.
      {"RETURN {a: n.x}", 70, 1, 0, 0},
      {"CREATE (n:A {a: n.x, b: m.y})", 140, 2, 0, 0},
      {"RETURN n {.x, y: m.z}", 70, 1, 0, 0},
  };
  for (const auto& c : cases) {
    NestingEstimate e = scan(c.text);
    EXPECT_EQ(e.peak_cost, c.cost) << c.text;
    EXPECT_EQ(e.peak_depth, c.depth) << c.text;
    EXPECT_EQ(e.peak_operators, c.operators) << c.text;
    EXPECT_EQ(e.peak_unions, c.unions) << c.text;
  }
}

// Deep trees the bracket count does not see: suffix chains and chains of
// string operators count as operators so that they reach the deep stack or
// the refusal.
TEST(NestingPreScanTest, SuffixChainsAndStringOperatorsCount) {
  struct Case {
    std::string text;
    uint64_t operators;
  } cases[] = {
      {"RETURN n.a", 0},
      {"RETURN n.a.b.c", 2},
      {"RETURN a[0]", 0},
      {"RETURN a[0][1][2]", 2},
      {"RETURN f(x).a", 1},
      {"RETURN a.b[0].c", 2},
      {"WHERE n:A", 0},
      {"WHERE n:A:B:C", 2},
      {"MATCH (n:A)-[:R]->(m) RETURN n", 1},  // the Minus,
      {"RETURN {a: 1, b: 2}", 0},
      {"RETURN {a: n.x.y}", 1},
      {"RETURN {a: n:A:B}", 1},
      {"WHERE a STARTS WITH b STARTS WITH c ENDS WITH d", 3},
      // A clause word right after an operator is an operand: no clearing.
      {"RETURN a + set + a + with + a - match", 5},
      {"RETURN a AND set AND b", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text).peak_operators, c.operators) << c.text;
  EXPECT_GT(scan("RETURN a" + repeat(".a", 5000)).peak_cost, kMaxNestingCost);
  EXPECT_GT(scan("RETURN a" + repeat("[0]", 5000)).peak_cost, kMaxNestingCost);
  EXPECT_GT(scan("RETURN a" + repeat(" STARTS WITH a", 5000)).peak_cost, kMaxNestingCost);
  EXPECT_GT(scan("RETURN a" + repeat(" + set", 5000)).peak_cost, kMaxNestingCost);
}

TEST(NestingPreScanTest, InlineOrThread) {
  EXPECT_TRUE(parses_inline(scan("RETURN ((1))")));
  EXPECT_FALSE(parses_inline(scan("RETURN (((1)))")));
  EXPECT_TRUE(parses_inline(scan(chain("+", 48))));
  EXPECT_FALSE(parses_inline(scan(chain("+", 49))));
  EXPECT_TRUE(parses_inline(scan(repeat("RETURN 1 UNION ", 16) + "RETURN 1")));
  EXPECT_FALSE(parses_inline(scan(repeat("RETURN 1 UNION ", 17) + "RETURN 1")));
  EXPECT_TRUE(parses_inline(scan(repeat("RETURN 1 UNION ", 8) + "RETURN 1;" +
                                 repeat("RETURN 1 UNION ", 9) + "RETURN 1")));
}

TEST(ParseQueryTest, NestingLimitAndDeepStackFlag) {
  auto refused = parse_query(repeat("(", 1429) + "whatever follows");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "SyntaxError: query is too deeply nested; reduce nesting of brackets, CASE "
            "expressions, UNION clauses, or chained operators");

  // Passes the pre-scan; whatever the grammar says, it must not crash.
  auto deep = parse_query("RETURN " + repeat("(", 1428) + "1" + repeat(")", 1428));
  if (deep) {
    EXPECT_TRUE(deep->needs_deep_stack);
  } else {
    EXPECT_NE(deep.error(), std::string(kTooDeeplyNested));
  }

  auto three = parse_query("RETURN (((1)))");
  ASSERT_TRUE(three) << three.error();
  EXPECT_FALSE(three->needs_deep_stack);

  // The flag follows the cost alone: 48 chained operators parse inline and
  // set it, 47 do not, 49 move to the parse thread and set it.
  for (auto [operators, deep] : {std::pair{47, false}, {48, true}, {49, true}}) {
    auto r = parse_query(chain(" + ", operators));
    ASSERT_TRUE(r) << operators << ": " << r.error();
    EXPECT_EQ(r->needs_deep_stack, deep) << operators;
  }

  auto empty = parse_query("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->needs_deep_stack);
  ASSERT_TRUE(empty->statement.is<Statement::Pipeline>());
  EXPECT_TRUE(empty->statement.get<Statement::Pipeline>().statements.empty());
}

TEST(ParseQueryTest, HugeTextsNeverCrash) {
  // 1 MiB of nested parentheses: refused by the pre-scan.
  std::string parens = "RETURN " + repeat("(", 512 * 1024) + "1" + repeat(")", 512 * 1024);
  auto p = parse_query(parens);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), std::string(kTooDeeplyNested));

  // 100000 property suffixes: refused or parsed, never a crash.
  auto s = parse_query("RETURN a" + repeat(".a", 100000));
  if (!s) {
    EXPECT_FALSE(s.error().empty());
  }

  // A suffix chain just under the limit reaches the deep stack; building,
  // copying and dropping the tree must all survive.
  auto d = parse_query("RETURN a" + repeat(".a", 4700));
  if (d) {
    EXPECT_TRUE(d->needs_deep_stack);
    Statement copy = d->statement;
    EXPECT_EQ(debug_string(copy), debug_string(d->statement));
  }
}

TEST(ParseQueryTest, LexerErrorsAreJoined) {
  auto r = parse_query("RETURN 9223372036854775809, 1.8e308");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "SyntaxError(IntegerOverflow): integer literal out of range; "
            "SyntaxError(FloatingPointOverflow): floating point literal out of range");
  // Only separators: parsed as the empty text is, a pipeline of nothing.
  auto ws = parse_query("  /* nothing */ ");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->statement.is<Statement::Pipeline>());
  EXPECT_TRUE(ws->statement.get<Statement::Pipeline>().statements.empty());
  auto bad = parse_query("RETURN a # b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("found '#' expected ", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().find(" at "), std::string::npos) << bad.error();  // no span
  auto both = parse_query("RETURN 9223372036854775809 + 0x8000000000000001 #");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().rfind("SyntaxError(IntegerOverflow): integer literal out of range; "
                               "SyntaxError(IntegerOverflow): hexadecimal integer literal out "
                               "of range; found '#' expected ",
                               0),
            0u)
      << both.error();
}

TEST(ParseQueryTest, StatementSeparators) {
  auto one = parse_query("RETURN 1;;");
  ASSERT_TRUE(one) << one.error();
  EXPECT_FALSE(one->statement.is<Statement::Pipeline>());

  auto two = parse_query("RETURN 1;; RETURN 2");
  ASSERT_TRUE(two) << two.error();
  ASSERT_TRUE(two->statement.is<Statement::Pipeline>());
  EXPECT_EQ(two->statement.get<Statement::Pipeline>().statements.size(), 2u);

  auto leading = parse_query(";RETURN 1");
  ASSERT_FALSE(leading);
  EXPECT_EQ(leading.error().rfind("found 'Semi' at 0..1 expected ", 0), 0u) << leading.error();
  for (const char* text : {";", ";;"}) {
    auto r = parse_query(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().rfind("found 'Semi' at 0..1 expected ", 0), 0u) << r.error();
  }

  auto spaced = parse_query("RETURN 1; ;RETURN 2;RETURN 3;");
  ASSERT_TRUE(spaced) << spaced.error();
  ASSERT_TRUE(spaced->statement.is<Statement::Pipeline>());
  EXPECT_EQ(spaced->statement.get<Statement::Pipeline>().statements.size(), 3u);
}

// Keywords are identifiers compared under ASCII case folding; a backquoted
// name spelling a keyword is one too, a string or a full-width spelling not.
TEST(ParseQueryTest, KeywordsMatchInAnyAsciiCase) {
  for (const char* text : {"match (n) ReTuRn n", "`MATCH` (n) `RETURN` n", "Match (n) return n"}) {
    auto r = parse_query(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_TRUE(r->statement.is<Statement::Query>()) << text;
  }
  auto str = parse_query("'MATCH' (n) RETURN n");
  ASSERT_FALSE(str);
  EXPECT_EQ(str.error().rfind("found 'Str(\"MATCH\")' at 0..7 expected ", 0), 0u) << str.error();
  auto wide = parse_query("\uFF32\uFF25\uFF34\uFF35\uFF32\uFF2E 1");
  ASSERT_FALSE(wide);
  EXPECT_EQ(
      wide.error().rfind("found 'Ident(\"\uFF32\uFF25\uFF34\uFF35\uFF32\uFF2E\")' at 0..18 ", 0),
      0u)
      << wide.error();
}

TEST(ParseQueryTest, RenderedGrammarErrors) {
  auto leftover = parse_query("RETURN 1 2");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().rfind("found 'Integer(2)' at 9..10 expected ", 0), 0u)
      << leftover.error();
  EXPECT_NE(leftover.error().find("end of input"), std::string::npos) << leftover.error();

  auto at_end = parse_query("RETURN");
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().rfind("found end of input at 6..6 expected ", 0), 0u) << at_end.error();
}

TEST(SyntaxErrorTest, Rendering) {
  SyntaxError e;
  e.position = 2;
  e.span = Span{9, 10};
  e.found = Token::integer(2);
  e.expected = {Expected::something_else(), Expected::end_of_input()};
  EXPECT_EQ(render_syntax_error(e),
            "found 'Integer(2)' at 9..10 expected something else, or end of input");

  e.expected = {};
  EXPECT_EQ(render_syntax_error(e), "found 'Integer(2)' at 9..10 expected something else");
  e.expected = {Expected::any()};
  e.found.reset();
  e.span = Span{6, 6};
  EXPECT_EQ(render_syntax_error(e), "found end of input at 6..6 expected any");
  e.expected = {Expected::of_token(Token(TokenKind::Comma)), Expected::label("a label"),
                Expected::named("name")};
  e.contexts = {{Expected::label("pattern"), Span{1, 4}}};
  EXPECT_EQ(render_syntax_error(e),
            "found end of input at 6..6 expected 'Comma', a label, or 'name' in pattern at 1..4");

  SyntaxError m;
  m.message = "bad thing";
  m.span = Span{3, 5};
  EXPECT_EQ(render_syntax_error(m), "bad thing at 3..5");
}

TEST(SyntaxErrorTest, FurthestErrorWinsAndSamePositionMerges) {
  auto at = [](size_t pos, Expected item) {
    SyntaxError e;
    e.position = pos;
    e.span = Span{pos, pos + 1};
    e.expected = {std::move(item)};
    return e;
  };
  std::optional<SyntaxError> slot;
  merge_syntax_error(slot, at(3, Expected::something_else()));
  merge_syntax_error(slot, at(2, Expected::any()));  // behind: dropped
  merge_syntax_error(slot, at(3, Expected::end_of_input()));
  merge_syntax_error(slot, at(3, Expected::something_else()));  // kept once
  ASSERT_TRUE(slot);
  EXPECT_EQ(render_expected_list(slot->expected), "something else, or end of input");
  merge_syntax_error(slot, at(5, Expected::any()));  // further: replaces
  EXPECT_EQ(slot->position, 5u);
  EXPECT_EQ(render_expected_list(slot->expected), "any");
}

}  // namespace
}  // namespace quilfen::parser
