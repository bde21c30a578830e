// Expression grammar: text -> canonical tree, text -> rendered error.
//
// Trees are written by canonical_string (parser/expr_print.h). Errors are the
// rendering of the furthest syntax error, for the whole text read as one
// expression (or one path pattern), with end of input required after it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "parser/expr_grammar.h"
#include "parser/expr_internal.h"
#include "parser/expr_print.h"
#include "parser/lexer.h"
#include "parser/parse.h"

namespace quilfen::parser {
namespace {

// A lex failure is recorded as a non-fatal test failure and an empty list is returned, so the
// caller still gets something to parse. The mismatch it then reports comes on top of the "lex
// failed" line, which names the real cause.
TokenList tokens_of(std::string_view text) {
  auto tokens = lex(text);
  EXPECT_TRUE(tokens.has_value()) << "lex failed: " << text;
  return tokens ? *tokens : TokenList{};
}

// Turns both outcomes into one string so that a table row can hold either: the canonical tree on
// success, or "error: " plus the rendered message. The result's error is read without a test, so
// this relies on an absent tree coming with an error. The empty text shows that case: it yields
// "found end of input at 0..0 expected any".
std::string parse(std::string_view text) {
  TokenList tokens = tokens_of(text);
  auto r = expr_parse_tokens(text, tokens);
  if (r.expr) return canonical_string(*r.expr);
  return "error: " + render_syntax_error(*r.error);
}

// A path pattern: first node, then the chain, then end of input.
std::string parse_pattern(std::string_view text) {
  // The token list stays in a named local because the parser state and the rules called below work
  // on it until the function returns.
  TokenList tokens = tokens_of(text);
  ParserState st(text, tokens);
  auto node = node_pattern_rule(st);
  if (node) {
    // No minimum is passed, so a chain without steps counts as success: "(n)" has no relationship
    // after the node and must still print as "(n)".
    auto chain = pattern_chain_rule(st);
    // When text is left over, end_of_input fails and adds its own expectation to the error slot,
    // and control drops to the error return. That is how "(a)[r]->(b)" comes to report "expected
    // something else, or end of input" at the bracket, although the node itself was read.
    if (end_of_input(st)) return canonical_string(Pattern{std::move(*node), std::move(*chain), {}});
  }
  return "error: " + render_syntax_error(*st.error());
}

// One table row. The expected text is a tree or an "error: ..." string in the grammar tables; the
// statement table near the end reuses the type with "ok" or a bare error message instead.
struct Case {
  const char* text;
  const char* expected;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. All rows share one source location, so
// the input is added to the message to tell them apart.
void expect_exprs(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << "input: " << c.text;
}

void expect_patterns(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_pattern(c.text), c.expected) << "input: " << c.text;
}

// A minus folds into a numeric literal, and any other operand becomes a subtraction from 0, as in
// "(- 0 x)". The digits 9223372036854775808 are one more than a signed 64-bit integer can hold, so
// they are valid only right after a minus. Without one the tree gets the reserved call
// __neg_min_int__, which the parse entry later reports as out of range.
TEST(ExprGrammar, UnaryMinusAndIntegerLimits) {
  // Folding works from the innermost minus outwards: "--5" first becomes -5 and then 5. The
  // smallest integer is the exception, since its negation has no 64-bit value; there the outer
  // minus stays in the tree as "(- 0 -9223372036854775808)".
  expect_exprs({
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "(call __neg_min_int__)"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775807", "-9223372036854775807"},
      // The minimum absorbs no second minus: its negation overflows when run.
      {"- -9223372036854775808", "(- 0 -9223372036854775808)"},
      {"-(-9223372036854775808)", "(- 0 -9223372036854775808)"},
      {"-5", "-5"},
      {"- 5", "-5"},
      {"--5", "5"},
      {"-2.5", "-2.5"},
      {"-0.0", "-0.0"},
      {"--2.5", "2.5"},
      {"-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {"-x", "(- 0 x)"},
      {"-'a'", "(- 0 'a')"},
      {"-true", "(- 0 true)"},
      {"-null", "(- 0 null)"},
      {"-[1]", "(- 0 (call __list__ 1))"},
      // A parenthesised literal is the literal itself, so a minus folds onto it.
      {"(-5)", "-5"},
      {"-(-5)", "5"},
      {"-(1)", "-1"},
      {"- - 5", "5"},
      {"-$p", "(- 0 $p)"},
      {"-count(*)", "(- 0 count(*))"},
      // Prefix operators apply whatever the surrounding minimum is.
      {"2 * -3", "(* 2 -3)"},
      {"a ^ -2", "(^ a -2)"},
      {"a = -1", "(= a -1)"},
      {"NOT -x", "(not (- 0 x))"},
      {"- NOT x", "(- 0 (not x))"},
      {"-9223372036854775808 + 1", "(+ -9223372036854775808 1)"},
      {"+1", "error: found 'Plus' at 0..1 expected something else"},
      {"-", "error: found end of input at 1..1 expected any"},
  });
}

// From loosest to tightest, these rows fix comparisons, then IN and =~, then IS NULL, then + and
// -, then * / %, then ^, then the unary minus. Every binary level groups to the left, ^ included,
// so "2^3^2" is (2^3)^2. The minus binds tighter than ^, which makes "-2^2" the square of -2.
TEST(ExprGrammar, PrecedenceAndAssociativity) {
  // The operand of NOT extends through comparisons but stops before AND, whatever operator stands
  // in front of the NOT. So in "a * NOT b = c" the multiplication does not cut the operand short:
  // NOT takes "b = c" whole, and the product is built around the result.
  expect_exprs({
      {"-2^2", "(^ -2 2)"},
      {"-x^2", "(^ (- 0 x) 2)"},
      {"2^3^2", "(^ (^ 2 3) 2)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b % c * d", "(* (% (/ a b) c) d)"},
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a + b ^ c * d", "(+ a (* (^ b c) d))"},
      {"a < b < c", "(< (< a b) c)"},
      {"a = b <> c", "(<> (= a b) c)"},
      {"a <= b >= c != d > e", "(> (<> (>= (<= a b) c) d) e)"},
      {"a + 1 < b * 2", "(< (+ a 1) (* b 2))"},
      {"a =~ 'x.*'", "(call __regex__ a 'x.*')"},
      {"a =~ b = c", "(= (call __regex__ a b) c)"},
      {"a = b IS NULL", "(= a (is-null b))"},
      {"a + b IS NULL", "(is-null (+ a b))"},
      {"a IN b IS NULL", "(call __in__ a (is-null b))"},
      {"-a IS NULL", "(is-null (- 0 a))"},
      {"x IS NOT NULL", "(is-not-null x)"},
      {"x is not null", "(is-not-null x)"},
      {"x IS NULL IS NULL", "(is-null (is-null x))"},
      {"x IS NOT 1", "error: found 'Integer(1)' at 9..10 expected something else"},
      {"NOT NOT x", "(not (not x))"},
      {"NOT x IS NULL", "(not (is-null x))"},
      {"NOT a = b", "(not (= a b))"},
      {"NOT a AND b", "(and (not a) b)"},
      {"a * NOT b = c", "(* a (not (= b c)))"},
      {"x = NOT a = b", "(= x (not (= a b)))"},
      {"NOT", "NOT"},
      {"NOT NOT", "(not NOT)"},
      {"-x.y", "(- 0 x.y)"},
      {"-x^2^3", "(^ (^ (- 0 x) 2) 3)"},
      {"x IS NOT NULL IS NULL", "(is-null (is-not-null x))"},
      {"x = y IS NOT NULL", "(= x (is-not-null y))"},
      {"a.b IS NULL", "(is-null a.b)"},
      {"a ^ b IS NULL", "(is-null (^ a b))"},  // IS NULL is not tried inside ^
      {"x IS NULL = true", "(= (is-null x) true)"},
      {"x IS", "error: found end of input at 4..4 expected any"},
      {"x IS NOT", "error: found end of input at 8..8 expected any"},
      // A prefix NOT whose operand fails is undone; NOT is then a variable.
      {"a AND NOT", "(and a NOT)"},
      {"NOT(a) = b", "(not (= a b))"},
  });
}

// Suffixes apply one after another to whatever has been built so far, in written order. For
// "n.a.b" the first dot meets a bare variable and gives the property n.a; the second meets a
// property, so it becomes a subscript with the string 'b'. Likewise "a:B.c" subscripts the label
// predicate.
TEST(ExprGrammar, Suffixes) {
  // A label needs a variable. In "n:A:B" the second label takes n from the predicate already
  // built, and the two are joined with "and". "n.p" has no variable to lend, so a reserved name
  // with spaces around it is put in its place, and the parse entry turns that into an error. In
  // slices, "_" prints a bound that was left out.
  expect_exprs({
      {"n.name", "n.name"},
      {"n.a.b", "(index n.a 'b')"},
      {"f(x).k", "(index (call f x) 'k')"},
      {"$p.k", "(index $p 'k')"},
      {"n.MATCH", "n.MATCH"},
      {"n.'k'", "error: found 'Str(\"k\")' at 2..5 expected something else"},
      {"n.$k", "error: found 'Param(\"k\")' at 2..4 expected something else"},
      {"x[1]", "(index x 1)"},
      {"x[1..]", "(slice x 1 _)"},
      {"x[..2]", "(slice x _ 2)"},
      {"x[1..2]", "(slice x 1 2)"},
      {"x[..]", "(slice x _ _)"},
      {"x[a + 1 .. b]", "(slice x (+ a 1) b)"},
      {"x[]", "error: found 'RBrack' at 2..3 expected something else"},
      {"x[1][2]", "(index (index x 1) 2)"},
      {"x[1].k", "(index (index x 1) 'k')"},
      {"x[1", "error: found end of input at 3..3 expected any"},
      {"n:Person", "(label n Person)"},
      {"n:A:B", "(and (label n A) (label n B))"},
      {"n:A:B:C", "(and (and (label n A) (label n B)) (label n C))"},
      {"n.p:L", "(and n.p (label `  invalid label predicate  ` L))"},
      {"f(x):L:M",
       "(and (and (call f x) (label `  invalid label predicate  ` L)) "
       "(label `  invalid label predicate  ` M))"},
      {"n:`My Label`", "(label n `My Label`)"},
      {"n:A AND m:B", "(and (label n A) (label m B))"},
      // Label combination on parenthesised predicates: a HasLabel, and an And
      // whose right side is a HasLabel, lend their variable.
      {"(n:A):B", "(and (label n A) (label n B))"},
      {"(n:A AND m:B):C", "(and (and (label n A) (label m B)) (label m C))"},
      {"n.p:L:M",
       "(and (and n.p (label `  invalid label predicate  ` L)) "
       "(label `  invalid label predicate  ` M))"},
      // Property access on anything but a bare variable is a string subscript.
      {"a:B.c", "(index (label a B) 'c')"},
      {"'s'.x", "(index 's' 'x')"},
      {"{a: 1}.a", "(index (call __map__ 'a' 1) 'a')"},
      {"count(*).x", "(index count(*) 'x')"},
      {"CASE WHEN x THEN 1 END.k", "(index (case (when x 1)) 'k')"},
      {"[1][0]", "(index (call __list__ 1) 0)"},
      {"[x IN xs | x][1..]", "(slice (list-comp x xs _ x) 1 _)"},
      {"$p[0]", "(index $p 0)"},
      {"x[-1]", "(index x -1)"},
      {"x[a:B]", "(index x (label a B))"},
      {"x[1..2..3]", "error: found 'DotDot' at 6..8 expected something else"},
      {"x[1 2]", "error: found 'Integer(2)' at 4..5 expected something else"},
  });
}

// The words true, false, null and count are not reserved: "true" is a literal, "true(1)" is a
// call, and "count" alone is a variable. A doubled quote does not escape anything, so "'it''s'"
// lexes as two strings and the second one, at 4..7, is the error.
TEST(ExprGrammar, PrimaryExpressions) {
  // Parentheses vanish from the tree except around a bare comparison, which is wrapped once in
  // __grouped__ however many pairs there are. The wrapper keeps "(a < b) = c" distinct from the
  // chain "a < b = c", where the comparison is a direct left operand. "(a < b AND c)" gets no
  // wrapper because its top node is the "and".
  expect_exprs({
      {"count(*)", "count(*)"},
      {"COUNT(*)", "count(*)"},
      {"Count ( * )", "count(*)"},
      {"true", "true"},
      {"TRUE", "true"},
      {"True", "true"},
      {"false", "false"},
      {"null", "null"},
      {"true(1)", "(call true 1)"},
      {"null(x)", "(call null x)"},
      {"trueish", "trueish"},
      {"42", "42"},
      {"0x1F", "31"},
      {"4.5", "4.5"},
      {"1e3", "1000.0"},
      {"'it''s'", "error: found 'Str(\"s\")' at 4..7 expected something else, or end of input"},
      {"'a\\'b'", "'a\\'b'"},
      {"\"dq\"", "'dq'"},
      {"$param", "$param"},
      {"n", "n"},
      {"`quoted name`", "`quoted name`"},
      {"where", "where"},
      {"end", "end"},
      {"count", "count"},
      {"(a)", "a"},
      {"(1 + 2)", "(+ 1 2)"},
      {"(a < b)", "(call __grouped__ (< a b))"},
      {"(a = b)", "(call __grouped__ (= a b))"},
      {"((a < b))", "(call __grouped__ (< a b))"},
      {"(a < b AND c)", "(and (< a b) c)"},
      {"(a < b) = c", "(= (call __grouped__ (< a b)) c)"},
      {"( 1", "error: found end of input at 3..3 expected any"},
      {"()", "error: found 'RParen' at 1..2 expected something else"},
      {",", "error: found 'Comma' at 0..1 expected something else"},
      {"]", "error: found 'RBrack' at 0..1 expected something else"},
      {"= 1", "error: found 'Eq' at 0..1 expected something else"},
      {"* 2", "error: found 'Star' at 0..1 expected something else"},
      {"", "error: found end of input at 0..0 expected any"},
      {"a b", "error: found 'Ident(\"b\")' at 2..3 expected something else, or end of input"},
      {"a + b c", "error: found 'Ident(\"c\")' at 6..7 expected something else, or end of input"},
  });
}

// OR is loosest, then XOR, then AND, then NOT, and IN binds tighter than "=". Negated forms such
// as NOT IN wrap the positive call in "not" instead of using an operator of their own. Operator
// words are identifier tokens compared without regard to case, so a backquoted `IN` still works as
// the operator, while the string 'IN' does not.
TEST(ExprGrammar, KeywordOperators) {
  // The furthest error wins, which explains why the messages differ. In "a NOT b" the parser gets
  // past NOT and fails at b, 6..7, so the end-of-input expectation noted earlier at NOT is
  // dropped. "STARTSWITH" is one unknown word, so operators and end of input both fail at 2..12
  // and both are listed.
  expect_exprs({
      {"a IN b IN c", "(call __in__ (call __in__ a b) c)"},
      {"x NOT IN list", "(not (call __in__ x list))"},
      {"x not in list", "(not (call __in__ x list))"},
      {"x Not In list", "(not (call __in__ x list))"},
      {"a CONTAINS b", "(call __contains__ a b)"},
      {"a NOT CONTAINS b", "(not (call __contains__ a b))"},
      {"a STARTS WITH b", "(call __starts_with__ a b)"},
      {"a NOT STARTS WITH b", "(not (call __starts_with__ a b))"},
      {"a ENDS WITH b", "(call __ends_with__ a b)"},
      {"a not ends with b", "(not (call __ends_with__ a b))"},
      {"s STARTS WITH 'a' AND s ENDS WITH 'z'",
       "(and (call __starts_with__ s 'a') (call __ends_with__ s 'z'))"},
      {"a OR b AND c", "(or a (and b c))"},
      {"a AND b OR c", "(or (and a b) c)"},
      {"a XOR b OR c", "(or (xor a b) c)"},
      {"a OR b XOR c", "(or a (xor b c))"},
      {"a AND b XOR c", "(xor (and a b) c)"},
      {"a AND b AND c", "(and (and a b) c)"},
      {"a OR b XOR c AND d", "(or a (xor b (and c d)))"},
      {"NOT a OR b", "(or (not a) b)"},
      {"NOT a XOR b", "(xor (not a) b)"},
      {"a IN b = c", "(= (call __in__ a b) c)"},
      {"a CONTAINS b = c", "(= (call __contains__ a b) c)"},
      {"a = b IN c", "(= a (call __in__ b c))"},
      {"a + b IN c", "(call __in__ (+ a b) c)"},
      {"a IN b + c", "(call __in__ a (+ b c))"},
      {"NOT a IN b", "(not (call __in__ a b))"},
      {"a NOT b", "error: found 'Ident(\"b\")' at 6..7 expected something else"},
      {"a STARTS b", "error: found 'Ident(\"b\")' at 9..10 expected something else"},
      {"a STARTSWITH b",
       "error: found 'Ident(\"STARTSWITH\")' at 2..12 expected something else, or end of input"},
      {"a NOT", "error: found end of input at 5..5 expected any"},
      {"a AND", "error: found end of input at 5..5 expected any"},
      {"a IN )", "error: found 'RParen' at 5..6 expected something else"},
      {"a 'IN' b", "error: found 'Str(\"IN\")' at 2..6 expected something else, or end of input"},
      {"a `IN` b", "(call __in__ a b)"},
  });
}

// The aggregate form is tried first and needs an exact shape: one argument, optionally after
// DISTINCT, or exactly two for the percentile functions, which take no DISTINCT. Anything else
// falls back to an ordinary call, so "min(a, b)" is a call and even the trailing comma in
// "count(x,)" prevents the aggregate.
TEST(ExprGrammar, AggregateCalls) {
  // In the fallback, DISTINCT is read as a plain variable, which gives "(call count DISTINCT)". It
  // also places the error of "count(DISTINCT *)": the aggregate form fails at the star, 15..16,
  // but the call reads a product DISTINCT * ... and gets as far as the closing parenthesis at
  // 16..17.
  expect_exprs({
      {"count(x)", "(agg count x)"},
      {"COUNT(DISTINCT x)", "(agg count distinct x)"},
      {"count(distinct x)", "(agg count distinct x)"},
      {"sum(x)", "(agg sum x)"},
      {"AVG(x)", "(agg avg x)"},
      {"Min(x)", "(agg min x)"},
      {"max(x + 1)", "(agg max (+ x 1))"},
      {"collect(DISTINCT n.name)", "(agg collect distinct n.name)"},
      {"stdev(x)", "(agg stdev x)"},
      {"STDEVP(x)", "(agg stdevp x)"},
      {"percentileDisc(x, 0.5)", "(agg percentileDisc x 0.5)"},
      {"percentileCont(x, p)", "(agg percentileCont x p)"},
      {"min(a, b)", "(call min a b)"},
      {"collect(x, y)", "(call collect x y)"},
      {"percentileDisc(x)", "(call percentileDisc x)"},
      {"percentileDisc(x, 0.5, 1)", "(call percentileDisc x 0.5 1)"},
      {"count()", "(call count)"},
      {"count(DISTINCT)", "(call count DISTINCT)"},
      {"count(x,)", "(call count x)"},
      {"count(DISTINCT *)", "error: found 'RParen' at 16..17 expected something else"},
      {"percentileCont(DISTINCT x, 0.5)",
       "error: found 'Ident(\"x\")' at 24..25 expected something else"},
      {"sum(count(*))", "(agg sum count(*))"},
      {"count(max(x))", "(agg count (agg max x))"},
      {"count(*) + 1", "(+ count(*) 1)"},
      {"avg(x) * 2", "(* (agg avg x) 2)"},
      {"sum", "sum"},
      {"collect", "collect"},
      {"sum + 1", "(+ sum 1)"},
  });
}

// A quantifier needs its WHERE; without one, "any(x IN xs)" is an ordinary call whose argument is
// a membership test. CASE takes a subject unless WHEN comes next.
TEST(ExprGrammar, CaseAndQuantifiers) {
  // Words like END and THEN are variables wherever an expression is expected. In "CASE WHEN a THEN
  // b ELSE END" the END is consumed as the ELSE value, so the closing END is missing at 27..27;
  // writing "ELSE END END" supplies it. "CASE END" fails for the same reason, with END taken as
  // the subject.
  expect_exprs({
      {"ALL(x IN xs WHERE x > 1)", "(all x xs (> x 1))"},
      {"all(x IN xs WHERE x > 1)", "(all x xs (> x 1))"},
      {"Any(x IN xs WHERE x)", "(any x xs x)"},
      {"none(x IN xs WHERE x)", "(none x xs x)"},
      {"SINGLE(x IN xs WHERE x)", "(single x xs x)"},
      {"ALLx(x IN xs WHERE x)",
       "error: found 'Ident(\"WHERE\")' at 13..18 expected something else"},
      {"any(x IN xs)", "(call any (call __in__ x xs))"},
      {"single", "single"},
      {"ANY(in IN xs WHERE in > 0)", "(any in xs (> in 0))"},
      {"all(x IN [1, 2] WHERE any(y IN x WHERE y = 1))",
       "(all x (call __list__ 1 2) (any y x (= y 1)))"},
      {"CASE WHEN a THEN 1 END", "(case (when a 1))"},
      {"case when a then b else c end", "(case (when a b) (else c))"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
       "(case x (when 1 'a') (when 2 'b') (else 'c'))"},
      {"CASE a + b WHEN 1 THEN 2 END", "(case (+ a b) (when 1 2))"},
      {"CASE WHEN a THEN CASE WHEN b THEN c END END", "(case (when a (case (when b c))))"},
      {"any(x IN xs WHERE x) OR none(y IN ys WHERE CASE y WHEN 1 THEN true END)",
       "(or (any x xs x) (none y ys (case y (when 1 true))))"},
      // A subject is never a variable spelled WHEN: the look-ahead takes it
      // for the keyword, so the first arm reads "when WHEN" and THEN meets 1.
      {"CASE when WHEN 1 THEN 2 END",
       "error: found 'Integer(1)' at 15..16 expected something else"},
      {"CASE WHEN THEN 1 END", "error: found 'Integer(1)' at 15..16 expected something else"},
      {"CASE WHEN a THEN b ELSE END END", "(case (when a b) (else END))"},
      {"CASE END", "error: found end of input at 8..8 expected any"},
      {"CASE x END", "error: found 'Ident(\"END\")' at 7..10 expected something else"},
      {"CASE WHEN a THEN b", "error: found end of input at 18..18 expected any"},
      {"CASE WHEN a THEN b ELSE END", "error: found end of input at 27..27 expected any"},
      {"CASE WHEN a THEN b ELSE c ELSE d END",
       "error: found 'Ident(\"ELSE\")' at 26..30 expected something else"},
      {"CASE WHEN a THEN b WHEN c END",
       "error: found 'Ident(\"END\")' at 26..29 expected something else"},
  });
}

// filter and extract give the same tree as a list comprehension. They differ in what they demand:
// filter needs WHERE, while extract may omit WHERE, the projection after the bar, or both. In that
// tree the first "_" stands for a missing condition and the second for a missing projection.
TEST(ExprGrammar, ReduceFilterExtract) {
  // A form that does not fit is read again as a call, and this can move the error. "reduce(s, x IN
  // xs | s)" lacks "= start value", so the call reading takes s and "x IN xs" as arguments and
  // then stops at the bar, 18..19. In "s = a = b" the first "=" belongs to the accumulator and the
  // rest is one comparison.
  expect_exprs({
      {"filter(x IN xs WHERE x > 1)", "(list-comp x xs (> x 1) _)"},
      {"FILTER(x IN xs)", "(call FILTER (call __in__ x xs))"},
      {"extract(x IN xs)", "(list-comp x xs _ _)"},
      {"EXTRACT(x IN xs WHERE x > 1)", "(list-comp x xs (> x 1) _)"},
      {"extract(x IN xs | x * 2)", "(list-comp x xs _ (* x 2))"},
      {"extract(x IN xs WHERE x > 1 | x * 2)", "(list-comp x xs (> x 1) (* x 2))"},
      {"extract(x IN xs | t WHERE p)",
       "error: found 'Ident(\"WHERE\")' at 20..25 expected something else"},
      {"extract(x IN xs WHERE | t)", "error: found 'Pipe' at 22..23 expected something else"},
      {"filter(x IN a IN b WHERE x)", "(list-comp x (call __in__ a b) x _)"},
      {"reduce(acc = 0, x IN xs | acc + x)", "(reduce acc 0 x xs (+ acc x))"},
      {"REDUCE(s = a = b, x IN xs | s)", "(reduce s (= a b) x xs s)"},
      {"reduce(in = 0, where IN xs | in)", "(reduce in 0 where xs in)"},
      {"reduce(s = 0, x IN xs WHERE x | s)",
       "error: found 'Ident(\"WHERE\")' at 22..27 expected something else"},
      {"reduce(s, x IN xs | s)", "error: found 'Pipe' at 18..19 expected something else"},
      {"reduce(a = filter(x IN xs WHERE x), y IN extract(z IN zs | z) | a + y)",
       "(reduce a (list-comp x xs x _) y (list-comp z zs _ z) (+ a y))"},
  });
}

// Brackets can open a comprehension, a pattern comprehension or a plain list, and what follows
// decides. "[x IN list]" is a comprehension, but a comma or inner parentheses turn the same words
// into a membership test inside a list. A pattern comprehension needs its bar, so "[(a), (b)]"
// ends up as a list of two variables.
TEST(ExprGrammar, ListsMapsAndComprehensions) {
  // One trailing comma is accepted in lists and maps; a leading or doubled one is not. Map keys
  // are names, not strings, and come out as string arguments. A map expression keeps both entries
  // of "{a: 1, a: 2}", unlike the property map of a node pattern, which keeps the last.
  expect_exprs({
      {"[]", "(call __list__)"},
      {"[1, 2,]", "(call __list__ 1 2)"},
      {"[,1]", "error: found 'Comma' at 1..2 expected something else"},
      {"[1,,2]", "error: found 'Comma' at 3..4 expected something else"},
      {"[1, 'a', null, [2]]", "(call __list__ 1 'a' null (call __list__ 2))"},
      {"{}", "(call __map__)"},
      {"{a: 1, b: 2,}", "(call __map__ 'a' 1 'b' 2)"},
      {"{a: 1, a: 2}", "(call __map__ 'a' 1 'a' 2)"},
      {"{'a': 1}", "error: found 'Str(\"a\")' at 1..4 expected something else"},
      {"{1: 2}", "error: found 'Integer(1)' at 1..2 expected something else"},
      {"{MATCH: 1, Name: n.x}", "(call __map__ 'MATCH' 1 'Name' n.x)"},
      {"{a: 1 b: 2}", "error: found 'Ident(\"b\")' at 6..7 expected something else"},
      {"[x IN list]", "(list-comp x list _ _)"},
      {"[x in list]", "(list-comp x list _ _)"},
      {"[x IN list WHERE x > 1]", "(list-comp x list (> x 1) _)"},
      {"[x IN list | x.name]", "(list-comp x list _ x.name)"},
      {"[x IN list WHERE x > 1 | x.name]", "(list-comp x list (> x 1) x.name)"},
      {"[x]", "(call __list__ x)"},
      {"[x IN list, 1]", "(call __list__ (call __in__ x list) 1)"},
      {"[(x IN list)]", "(call __list__ (call __in__ x list))"},
      {"[x IN list WHERE | x]", "error: found 'Pipe' at 17..18 expected something else"},
      {"[(a)-->(b) | b.name]", "(pattern-comp (a)-[]->(b) _ b.name)"},
      {"[(a)-->(b) WHERE b.age > 30 | b.name]", "(pattern-comp (a)-[]->(b) (> b.age 30) b.name)"},
      {"[(a)-->(b)]", "error: found 'RBrack' at 10..11 expected something else"},
      {"[(a), (b)]", "(call __list__ a b)"},
      {"[p = (a)-->(b) | p]", "(pattern-comp p = (a)-[]->(b) _ p)"},
      {"[(n) | n.name]", "(pattern-comp (n) _ n.name)"},
      {"[(n:L {k: 1})<-[:R*2]-(m) | m]", "(pattern-comp (n:L {k: 1})<-[:R*2..2]-(m) _ m)"},
      {"[a = 1]", "(call __list__ (= a 1))"},
  });
}

// A dotted name becomes a function name only when "(" follows: "a.b" is a property, while "a.b(1)"
// calls the single name `a.b`, with blanks around the dot ignored. A call is not a suffix, so
// "f(x)(y)" stops at the second parenthesis.
TEST(ExprGrammar, FunctionCalls) {
  expect_exprs({
      {"myFunc(s)", "(call myFunc s)"},
      {"f()", "(call f)"},
      {"f(1, 2,)", "(call f 1 2)"},
      {"f(,1)", "error: found 'Comma' at 2..3 expected something else"},
      {"f(1,,2)", "error: found 'Comma' at 4..5 expected something else"},
      {"a.b.c(1)", "(call `a.b.c` 1)"},
      {"a . b (1)", "(call `a.b` 1)"},
      {"a.b", "a.b"},
      {"n.name(1)", "(call `n.name` 1)"},
      {"f(g(h(1)))", "(call f (call g (call h 1)))"},
      {"toUpper(n.name) + 'x'", "(+ (call toUpper n.name) 'x')"},
      {"f(1", "error: found end of input at 3..3 expected any"},
      {"a.`b c`(1)", "(call `a.b c` 1)"},
      {"f(x)(y)", "error: found 'LParen' at 4..5 expected something else, or end of input"},
      {"filter(x IN xs WHERE x)[0]", "(index (list-comp x xs x _) 0)"},
  });
}

// Inside a relationship the order is fixed: variable, types, length, properties. Arrows on both
// ends of "<-[]->" mean no direction and print as "-[]-", but the short form "<-->" is refused,
// because after "<-" the next token is "->" where a bracket or a dash is needed.
TEST(ExprGrammar, NodeAndRelationshipPatterns) {
  // Lengths are normalised to a range: "*" is 1.., "*2" is 2..2 and "*..5" is 1..5. A bound must
  // fit an unsigned 32-bit integer, so 4294967295 passes and 4294967296 is an error at that token.
  // The order of the bounds is not checked here, so "*3..1" stays as written.
  expect_patterns({
      {"(n)", "(n)"},
      {"()", "()"},
      {"(:A:B)", "(:A:B)"},
      {"({a: 1})", "({a: 1})"},
      {"(n {})", "(n {})"},
      {"(n:Person:Admin)", "(n:Person:Admin)"},
      {"(n:A:A)", "(n:A:A)"},
      {"(n:match)", "(n:match)"},
      {"(n:MATCH)", "(n:MATCH)"},
      {"(n {a: 1, a: 2})", "(n {a: 2})"},
      {"(n {a: 1, b: n.x + 1,})", "(n {a: 1, b: (+ n.x 1)})"},
      {"(n:'Person')", "error: found 'Str(\"Person\")' at 3..11 expected something else"},
      {"(n:)", "error: found 'RParen' at 3..4 expected something else"},
      {"(n {a: })", "error: found 'RBrace' at 7..8 expected something else"},
      {"(n {a 1})", "error: found 'Integer(1)' at 6..7 expected something else"},
      {"(n {a: 1 b: 2})", "error: found 'Ident(\"b\")' at 9..10 expected something else"},
      {"(n:A|B)", "error: found 'Pipe' at 4..5 expected something else"},
      {"(a)-->(b)", "(a)-[]->(b)"},
      {"(a)<--(b)", "(a)<-[]-(b)"},
      {"(a)--(b)", "(a)-[]-(b)"},
      {"(a)<-[]->(b)", "(a)-[]-(b)"},
      {"(a)<-->(b)", "error: found 'Arrow' at 5..7 expected something else"},
      {"(a)-[r]->(b)", "(a)-[r]->(b)"},
      {"(a)<-[r]-(b)", "(a)<-[r]-(b)"},
      {"(a)-[:KNOWS]->(b)", "(a)-[:KNOWS]->(b)"},
      {"(a)-[:A|B]-(b)", "(a)-[:A|B]-(b)"},
      {"(a)-[:A|:B]-(b)", "(a)-[:A|B]-(b)"},
      {"(a)-[: A | B ]-(b)", "(a)-[:A|B]-(b)"},
      {"(a)-[:A|B|:C]->(b)", "(a)-[:A|B|C]->(b)"},
      {"(a)-[:A:B]->(b)", "error: found 'Colon' at 7..8 expected something else"},
      {"(a)-[r A]->(b)", "error: found 'Ident(\"A\")' at 7..8 expected something else"},
      {"(a)-[r:]->(b)", "error: found 'RBrack' at 7..8 expected something else"},
      {"(a)-[*]->(b)", "(a)-[*1..]->(b)"},
      {"(a)-[*2]->(b)", "(a)-[*2..2]->(b)"},
      {"(a)-[*2..]->(b)", "(a)-[*2..]->(b)"},
      {"(a)-[*2..5]->(b)", "(a)-[*2..5]->(b)"},
      {"(a)-[*..5]->(b)", "(a)-[*1..5]->(b)"},
      {"(a)-[*..]->(b)", "(a)-[*1..]->(b)"},
      {"(a)-[*0]->(b)", "(a)-[*0..0]->(b)"},
      {"(a)-[*3..1]->(b)", "(a)-[*3..1]->(b)"},
      {"(a)-[*4294967295]->(b)", "(a)-[*4294967295..4294967295]->(b)"},
      {"(a)-[*4294967296]->(b)",
       "error: found 'Integer(4294967296)' at 6..16 expected something else"},
      {"(a)-[*1..4294967296]->(b)",
       "error: found 'Integer(4294967296)' at 9..19 expected something else"},
      {"(a)-[*1.5]->(b)", "error: found 'Float(1.5)' at 6..9 expected something else"},
      {"(a)-[*9223372036854775808]->(b)",
       "error: found 'Integer(-9223372036854775808)' at 6..25 expected something else"},
      {"(a)-[*0x10]->(b)", "(a)-[*16..16]->(b)"},
      {"(a)-[*0..]->(b)", "(a)-[*0..]->(b)"},
      {"(a)-[*..0]->(b)", "(a)-[*1..0]->(b)"},
      {"(a)-[r* ]->(b)", "(a)-[r*1..]->(b)"},
      {"(a)-[*", "error: found end of input at 6..6 expected any"},
      {"(a)-[:A|]->(b)", "error: found 'RBrack' at 8..9 expected something else"},
      {"(a)-[r:A|b:B]->(b)", "error: found 'Colon' at 10..11 expected something else"},
      {"(a:A {k: 1}:B)", "error: found 'Colon' at 11..12 expected something else"},
      {"(a)--(b)--(c)", "(a)-[]-(b)-[]-(c)"},
      {"(a)-[*-1]->(b)", "error: found 'Minus' at 6..7 expected something else"},
      {"(a)-[r:T*1..3 {since: 2020}]->(b)", "(a)-[r:T*1..3 {since: 2020}]->(b)"},
      {"(a)-[r {a: 1} *1..3]->(b)", "error: found 'Star' at 14..15 expected something else"},
      {"(a)-[r]->(b)<-[s]-(c)", "(a)-[r]->(b)<-[s]-(c)"},
      {"(a)-[r]->", "error: found end of input at 9..9 expected any"},
      {"(a)-[r](b)", "error: found 'LParen' at 7..8 expected something else"},
      {"(a)[r]->(b)", "error: found 'LBrack' at 3..4 expected something else, or end of input"},
      {"(match:MATCH)-[return:RETURN]->(x)", "(match:MATCH)-[return:RETURN]->(x)"},
      {"(a)-[:`X|Y`]->(b)", "(a)-[:X|Y]->(b)"},
  });
}

TEST(ExprGrammar, SharedListRulesHonourTheirSettings) {
  // Six tokens: colon, A, colon, B, dot, x. The positions checked below count tokens, not
  // characters.
  std::string_view text = ":A:B . x";
  TokenList tokens = tokens_of(text);
  {
    ParserState st(text, tokens);
    // The settings give the marker expected before every name and the least number of names. Two
    // pairs of marker and name are taken, and the dot ends the list without failing it, leaving
    // position 4.
    auto names = labels_rule(st, NameListSettings{TokenKind::Colon, 1});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(st.pos(), 4u);
  }
  {
    ParserState st(text, tokens);
    // Two names are fewer than the required three, so the rule fails as a whole and hands back the
    // four tokens it had read. Callers that try another alternative next depend on this return to
    // the start.
    EXPECT_FALSE(labels_rule(st, NameListSettings{TokenKind::Colon, 3}));
    EXPECT_EQ(st.pos(), 0u);
    // The same state can be used again because the failure above restored the position. With a dot
    // as marker, the leading colon matches nothing and the minimum of one is missed.
    EXPECT_FALSE(labels_rule(st, NameListSettings{TokenKind::Dot, 1}));
  }
  // An item that does not fit is given back whole, its marker included.
  for (std::string_view partial : {":A:", ":A :'B'"}) {
    // In both texts the second colon has no name after it: one ends there, the other goes on with
    // a string. The position must be 2, just after A, and not 3.
    TokenList partial_tokens = tokens_of(partial);
    ParserState st(partial, partial_tokens);
    auto names = labels_rule(st, NameListSettings{TokenKind::Colon, 0});
    ASSERT_TRUE(names) << partial;
    EXPECT_EQ(*names, (std::vector<std::string>{"A"})) << partial;
    EXPECT_EQ(st.pos(), 2u) << partial;
  }
  std::string_view list_text = "1, 2,";
  TokenList list_tokens = tokens_of(list_text);
  {
    ParserState st(list_text, list_tokens);
    // The third setting says whether a trailing separator may be consumed. The tokens are 1,
    // comma, 2, comma.
    auto items = expr_list_rule(st, ExprListSettings{TokenKind::Comma, 0, false});
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 2u);
    EXPECT_EQ(st.pos(), 3u);  // the trailing comma is given back
  }
  {
    ParserState st(list_text, list_tokens);
    // A trailing comma is allowed here but does not count as an item: there are still two against
    // a minimum of three.
    EXPECT_FALSE(expr_list_rule(st, ExprListSettings{TokenKind::Comma, 3, true}));
    EXPECT_EQ(st.pos(), 0u);
  }
  std::string_view chain_text = "-->(b) x";
  TokenList chain_tokens = tokens_of(chain_text);
  {
    ParserState st(chain_text, chain_tokens);
    // The text holds a single step, so asking for two must fail and rewind. Running the next call
    // on the same state shows that the rewind was complete. That step takes five tokens: dash,
    // arrow, parenthesis, b, parenthesis.
    EXPECT_FALSE(pattern_chain_rule(st, 2));
    EXPECT_EQ(st.pos(), 0u);
    auto steps = pattern_chain_rule(st, 1);
    ASSERT_TRUE(steps);
    EXPECT_EQ(steps->size(), 1u);
    EXPECT_EQ(st.pos(), 5u);
  }
}

// The error slot keeps items in the order first noted: an end-of-input
// expectation noted first stays first.
TEST(ExprGrammar, ExpectedItemsKeepTheirOrder) {
  std::string_view text = "a b";
  TokenList tokens = tokens_of(text);
  ParserState st(text, tokens);
  // Token 1 is b. Failing end_of_input there fills the error slot before any expression rule has
  // run.
  st.set_pos(1);
  EXPECT_FALSE(end_of_input(st));
  // Moving the position back leaves the error slot as it is. The parse then records its own
  // expectation at the same token b, and since neither is further along, the two are merged in
  // order of arrival. The plain parse of "a b" notes them the other way round and prints
  // "something else, or end of input".
  st.set_pos(0);
  ASSERT_TRUE(parse_expression(st));
  EXPECT_EQ(st.pos(), 1u);
  EXPECT_EQ(render_syntax_error(*st.error()),
            "found 'Ident(\"b\")' at 2..3 expected end of input, or something else");
}

// The building entry stops before a token no operator takes and leaves the
// candidate errors recorded there for its caller.
TEST(ExprGrammar, BuildingEntryStopsBeforeTheFirstUnusedToken) {
  std::string_view text = "a + b c";
  TokenList tokens = tokens_of(text);
  ParserState st(text, tokens);
  auto e = parse_expression(st);
  ASSERT_TRUE(e);
  EXPECT_EQ(canonical_string(*e), "(+ a b)");
  EXPECT_EQ(st.pos(), 3u);
  // An error is present although the parse succeeded: it records what was tried at token 3 before
  // the expression ended. Nobody called end_of_input, so the message does not mention it, unlike
  // the row for the same text in the primary expression table.
  ASSERT_TRUE(st.error());
  EXPECT_EQ(render_syntax_error(*st.error()),
            "found 'Ident(\"c\")' at 6..7 expected something else");
}

// Validating mode accepts the same texts, stops at the same token and leaves
// the same error as building mode.
TEST(ExprGrammar, ValidatingModeMatchesBuildingMode) {
  // The list mixes full matches, partial matches and failures, and includes cases that depend on a
  // value or a marker and not just on token kinds, such as the integer limits and repeated keys.
  const char* texts[] = {
      "a + b c",
      "n.p:L",
      "-9223372036854775808",
      "9223372036854775808",
      "x[1",
      "CASE x END",
      "[(a)-->(b)]",
      "count(DISTINCT *)",
      "{a: 1, a: 2}",
      "a NOT b",
      "extract(x IN xs | t WHERE p)",
      "f(,1)",
      "[p = (a)-[:T*1..2]->(b) WHERE a.x | b]",
      "",
      "[(n {a: 1, a: 2}) | n]",
      "x IS NOT 1",
      "CASE when WHEN 1 THEN 2 END",
      "- -9223372036854775808",
  };
  for (const char* text : texts) {
    TokenList tokens = tokens_of(text);
    // Each mode gets its own state, since position and error slot are updated during a parse and
    // would otherwise carry over into the second run.
    ParserState build(text, tokens);
    ParserState check(text, tokens);
    bool built = parse_expression(build).has_value();
    EXPECT_EQ(parse_expression_check(check), built) << text;
    EXPECT_EQ(check.pos(), build.pos()) << text;
    // This must be an ASSERT: the comparison below dereferences both errors after testing just the
    // building one.
    ASSERT_EQ(check.error().has_value(), build.error().has_value()) << text;
    if (build.error()) {
      EXPECT_EQ(render_syntax_error(*check.error()), render_syntax_error(*build.error())) << text;
    }
  }
  // The length bound is rejected for its value, not its token kind, so the validating rule has to
  // check the 32-bit limit as well even though it builds no pattern.
  std::string_view pattern = "-[*4294967296]->(b)";
  TokenList tokens = tokens_of(pattern);
  ParserState st(pattern, tokens);
  EXPECT_FALSE(rel_pattern_rule_check(st));
  EXPECT_EQ(render_syntax_error(*st.error()),
            "found 'Integer(4294967296)' at 3..13 expected something else");
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every family of alternatives that re-reads a nested argument after an
// earlier alternative failed late, nested 40 deep. Each level is parsed once
// per position, so these finish at once.
TEST(ExprGrammar, DeepBacktrackingNestsParseQuickly) {
  // If each level read its argument twice, 40 levels would take 2^40 reads, about a million
  // million, and the test would in effect hang. It therefore needs no timer: lost memoization
  // shows up as a run that does not end.
  const int depth = 40;
  // The expected text is just the start of the tree, which is enough to show which alternative won
  // at the outermost level.
  struct Family {
    std::string text;
    std::string_view head;  // how the tree's outermost node starts
  };
  // In most rows an early alternative reads the whole nested argument and fails on what follows.
  // For "sum(x, 1)" the aggregate form reads x, meets the comma and gives up, and the call reads x
  // again. The last rows are plain deep nests; 40 minuses are an even number, so they fold back to
  // 1.
  const Family families[] = {
      {repeat("min(a, ", depth) + "1" + repeat(")", depth), "(call min a"},
      {repeat("percentileDisc(", depth) + "x" + repeat(")", depth), "(call percentileDisc"},
      {repeat("sum(", depth) + "x" + repeat(", 1)", depth), "(call sum"},
      {repeat("any(x IN ", depth) + "xs" + repeat(")", depth), "(call any"},
      {repeat("filter(x IN ", depth) + "xs" + repeat(")", depth), "(call filter"},
      {repeat("reduce(s = ", depth) + "0" + repeat(")", depth), "(call reduce (= s"},
      {repeat("[x IN ", depth) + "xs" + repeat(", 1]", depth), "(call __list__"},
      {repeat("[({k: ", depth) + "1" + repeat("}), 1]", depth), "(call __list__"},
      {repeat("NOT(", depth) + "x" + repeat(", 1)", depth), "(call NOT"},
      {repeat("CASE WHEN ", depth) + "x" + repeat(" THEN 1 END", depth), "(case"},
      {repeat("f(", depth) + "x" + repeat(")", depth), "(call f"},
      {repeat("(", depth) + "x" + repeat(")", depth), "x"},
      {repeat("-", depth) + "1", "1"},
      {repeat("NOT ", depth) + "x", "(not"},
  };
  for (const auto& f : families) {
    std::string out = parse(f.text);
    EXPECT_EQ(out.substr(0, f.head.size()), f.head) << f.text;
  }
}

// Nesting far beyond what the thread's stack holds frame by frame: the
// nested rules continue on fresh stack segments and build the same tree.
TEST(ExprGrammar, VeryDeepNestingBuildsTheSameTree) {
  const int depth = 5000;
  EXPECT_EQ(parse(repeat("(", depth) + "1 + 2" + repeat(")", depth)), "(+ 1 2)");
  // The middle part closes the innermost, empty list, so 4999 more brackets complete the 5000. The
  // first 20 characters cover the outer list and the start of the one inside it.
  EXPECT_EQ(parse(repeat("[", depth) + "]" + repeat("]", depth - 1)).substr(0, 20),
            "(call __list__ (call");
  std::string nots = parse(repeat("NOT ", depth) + "x");
  EXPECT_EQ(nots.substr(0, 10), "(not (not ");
  // Each level adds the six characters of "(not " and ")", and the final x adds one: 6 * 5000 + 1
  // = 30001. An exact length shows that no level was lost without spelling out the whole tree.
  EXPECT_EQ(nots.size(), std::string("(not )").size() * depth + 1);
}

// The grammar inside whole statements, through the parse entry with its
// semantic checks: the reserved markers are reported there.
TEST(ExprGrammar, ThroughTheParseEntry) {
  // Positions count from the start of the statement, so the stray 2 in "RETURN 1 2" is at 9..10.
  // The double minus before the smallest integer is "ok" here because the overflow belongs to
  // running the query, not to parsing it.
  const Case cases[] = {
      {"RETURN 9223372036854775808", "SyntaxError(IntegerOverflow): integer literal out of range"},
      {"RETURN -9223372036854775808", "ok"},
      {"RETURN - -9223372036854775808", "ok"},
      {"MATCH (n) WHERE n.p:L RETURN n",
       "SyntaxError: a label predicate (':Label') requires a variable on its left side"},
      {"MATCH (n) WHERE n:L RETURN n", "ok"},
      {"RETURN 1 2", "found 'Integer(2)' at 9..10 expected something else, or end of input"},
      {"RETURN 1 +", "found end of input at 10..10 expected any"},
      {"MATCH (a)-[r:]->(b) RETURN a", "found 'RBrack' at 13..14 expected something else"},
      {"MATCH p = (a)-[r:KNOWS*1..3]->(b) RETURN [x IN nodes(p) WHERE x.age > 1 | x.name]", "ok"},
      {"RETURN reduce(s = 0, x IN [1, 2] | s + x) AS t, CASE WHEN true THEN 1 END AS c", "ok"},
  };
  for (const auto& c : cases) {
    auto r = parse_query(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.text;
  }
}

// Memoizing the primary rule and re-using the nested expressions of failed
// forms must not change any outcome: random token soups and mutated nests of
// backtracking forms give the same tree or error, and stop at the same token,
// with and without them.
TEST(ExprGrammar, MemoChangesNoOutcome) {
  static const char* const kPieces[] = {
      "a",
      "1",
      "(",
      ")",
      "[",
      "]",
      "{",
      "}",
      ",",
      ":",
      ".",
      "..",
      "+",
      "-",
      "*",
      "=",
      "<",
      "IN",
      "NOT",
      "WHERE",
      "|",
      "CASE",
      "WHEN",
      "THEN",
      "ELSE",
      "END",
      "count",
      "sum",
      "any",
      "x",
      "filter",
      "reduce",
      "IS",
      "NULL",
      "->",
      "<-",
      "$p",
      "'s'",
      "AND",
      "OR",
      "DISTINCT",
      "extract",
      "percentileDisc",
      "2.5",
      "STARTS",
      "WITH",
      "--",
      "f",
  };
  // The fixed seed makes runs repeatable with a given standard library; the distributions may draw
  // differently in another one. Editing the pieces or adding a draw changes every later input, and
  // with it the count checked after the loop.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(1, 24);
  // Reduces one parse to a string holding the tree or "failed", the stopping position and the
  // error, so a single comparison covers all three.
  auto run = [](const std::string& text, const TokenList& tokens, bool memo) {
    expr_detail::set_primary_memo(memo);
    ParserState st(text, tokens);
    auto e = parse_expression(st);
    // The switch lives outside the parser state, so it is turned back on before returning;
    // otherwise later parses in the same process would run without the memo.
    expr_detail::set_primary_memo(true);
    std::string out = e ? canonical_string(*e) : "failed";
    out += " @" + std::to_string(st.pos());
    if (st.error()) out += " " + render_syntax_error(*st.error());
    return out;
  };
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += std::string(kPieces[piece(rng)]) + " ";
    auto tokens = lex(text);
    // A random soup need not lex, and such a text is skipped instead of failing the test.
    if (!tokens) continue;
    std::string with = run(text, *tokens, true);
    EXPECT_EQ(with, run(text, *tokens, false)) << text;
    // A text counts as parsed when some leading expression was read, even with tokens left over,
    // since run does not ask for end of input.
    if (with.rfind("failed", 0) != 0) ++parsed;
  }
  // Guards the test itself: if nearly all soups failed on the first tokens, the comparison above
  // would pass while proving very little.
  EXPECT_GT(parsed, 700);

  // Nested forms that backtrack, whole or with one token dropped or added.
  static const char* const kForms[] = {
      "(#)",
      "# + #",
      "# = #",
      "-#",
      "NOT #",
      "# IN #",
      "[#, #]",
      "[x IN # WHERE # | #]",
      "[x IN #, #]",
      "{k: #}",
      "f(#, #)",
      "count(#)",
      "sum(#, #)",
      "any(x IN # WHERE #)",
      "any(x IN #)",
      "CASE # WHEN # THEN # END",
      "CASE WHEN # THEN # ELSE # END",
      "reduce(s = #, x IN # | #)",
      "#.k",
      "#[#]",
      "#[#..]",
      "n:L",
      "[(a)-[:T*1..2]->(b) | #]",
      "[({k: #}), #]",
      "# IS NULL",
      "extract(x IN # | #)",
      "filter(x IN #)",
      "percentileDisc(#)",
      "NOT(#, #)",
      "a",
      "1",
      "$p",
      "[(a {k: #})-->(b), #]",
      "[p = ({k: #}) | #]",
      "[(a)-[{k: #}]->(b) | #]",
      "min(#)",
      "(# < #)",
      "x[#..#]",
  };
  std::uniform_int_distribution<size_t> form(0, std::size(kForms) - 1);
  // 0 leaves the token list alone, 1 drops a token and 2 inserts one.
  std::uniform_int_distribution<int> coin(0, 2);
  // Replaces every "#" in a randomly chosen form with a generated text one level shallower, ending
  // in "a" at depth 0. At depth 1, for example, "-#" gives "-a". It is a std::function because the
  // lambda has to call itself by name.
  std::function<std::string(int)> generate = [&](int depth) {
    std::string shape = depth == 0 ? "a" : kForms[form(rng)];
    std::string out;
    for (char c : shape) out += c == '#' ? generate(depth - 1) : std::string(1, c);
    return out;
  };
  for (int i = 0; i < 600; ++i) {
    std::string text = generate(4);
    auto tokens = lex(text);
    // Unlike the soups, these texts are built from well-formed pieces, so a lex failure points to
    // a mistake in the forms and ends the test.
    ASSERT_TRUE(tokens) << text;
    int mutation = coin(rng);
    // The empty check also keeps size() - 1 below from wrapping around to a huge index.
    if (mutation > 0 && !tokens->empty()) {
      std::uniform_int_distribution<size_t> at(0, tokens->size() - 1);
      size_t k = at(rng);
      if (mutation == 1) {
        // The mutation changes the tokens and not the text, so the failure message prints the text
        // as it was before, followed by the mutation kind.
        tokens->erase(tokens->begin() + static_cast<long>(k));
      } else {
        // The extra token is lexed from its own short text, so it does not correspond to any place
        // in the generated one. That does no harm to the comparison, as both runs get the same
        // list. Just the first token of a piece is inserted.
        auto extra = lex(kPieces[piece(rng)]);
        if (extra && !extra->empty())
          tokens->insert(tokens->begin() + static_cast<long>(k), (*extra)[0]);
      }
    }
    EXPECT_EQ(run(text, *tokens, true), run(text, *tokens, false)) << text << " / " << mutation;
  }
}

}  // namespace
}  // namespace quilfen::parser
