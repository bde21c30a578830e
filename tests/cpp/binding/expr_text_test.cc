// Texts of expressions (column names), of values as query literals, and the
// internal-name helper.
#include <gtest/gtest.h>

#include "binding/expr_text.h"
#include "parser/expr_text_util.h"

namespace quilfen::binding {
namespace {

using expr_testing::expr_of;
using parser::Expr;
using parser::Literal;

// Parses each left-hand text and prints it back. The names are lossy, so different expressions can
// share one: `(a + b) * c` prints like `a + b * c`, sum drops DISTINCT while count keeps it, the
// percentile functions drop their second argument, and a path pattern loses its hop bound and
// property map.
TEST(ExprToText, ColumnNames) {
  // A string-literal index prints as a property access, with parentheses around the base unless it
  // is simple: `m['k']` gives `m.k`, but `f(x)['k']` gives `(f(x)).k`. Operators held as internal
  // calls show the internal name, as `x IN l` does with `__in__`.
  const std::pair<const char*, const char*> cases[] = {
      {"n.name", "n.name"},
      {"n", "n"},
      {"$p", "$p"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n)", "count(DISTINCT n)"},
      {"sum(DISTINCT x)", "sum(x)"},
      {"avg(x)", "avg(x)"},
      {"stDevP(x)", "stDevP(x)"},
      {"collect(n.x)", "collect(n.x)"},
      {"percentileDisc(x, 0.5)", "percentileDisc(x)"},
      {"percentileCont(x, $q)", "percentileCont(x)"},
      // No parentheses are added, none are kept.
      {"a + b * c", "a + b * c"},
      {"a + (b * c)", "a + b * c"},
      {"(a + b) * c", "a + b * c"},
      {"(a = 1) AND NOT b <> 2", "a = 1 AND NOT b <> 2"},
      {"a % 2 ^ 3 - 1 / 4", "a % 2 ^ 3 - 1 / 4"},
      {"a OR b XOR c", "a OR b XOR c"},
      {"a >= 1 AND a <= 2 AND a > 0 AND a < 3", "a >= 1 AND a <= 2 AND a > 0 AND a < 3"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "case"},
      {"CASE a WHEN 1 THEN 'x' END", "case"},
      {"m['k']", "m.k"},
      {"f(x)['k']", "(f(x)).k"},
      {"l[0]['k']", "(l[0]).k"},
      {"m[k]", "m[k]"},
      {"l[0]", "l[0]"},
      {"l[1..]", "l[1..]"},
      {"l[..2]", "l[..2]"},
      {"l[1..2]", "l[1..2]"},
      {"{a: 1, b: x}", "{a: 1, b: x}"},
      {"{}", "{}"},
      {"[1, 'a', x]", "[1, 'a', x]"},
      {"'x'", "'x'"},
      {"\"it's\"", "'it's'"},
      {"2.0", "2"},
      {"0.5", "0.5"},
      {"-3", "-3"},
      {"true", "true"},
      {"null", "null"},
      {"x IS NULL", "x IS NULL"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"NOT x", "NOT x"},
      {"x IN l", "__in__(x, l)"},
      {"x =~ 'a.*'", "__regex__(x, 'a.*')"},
      {"n:Person", "n:Person"},
      {"toInteger(x)", "toInteger(x)"},
      {"tointeger(x)", "toInteger(x)"},
      {"tofloat(x)", "toFloat(x)"},
      {"TOFLOAT(x)", "TOFLOAT(x)"},  // only the lower-case spellings are mended
      {"size(coalesce(a, b))", "size(coalesce(a, b))"},
      {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE x > 0)"},
      {"single(x IN xs WHERE x)", "single(x IN xs WHERE x)"},
      {"[x IN xs]", "[x IN xs]"},
      {"[x IN xs WHERE x > 1 | x * 2]", "[x IN xs WHERE x > 1 | x * 2]"},
      {"[x IN xs | x.name]", "[x IN xs | x.name]"},
      {"reduce(acc = 0, x IN xs | acc + x)", "reduce(acc = 0, x IN xs | acc + x)"},
      {"[(a)-[r:T*2]->(b:B {x: 1}) WHERE b.y > 1 | b.name]",
       "[(a)-[r:T*]->(b:B) WHERE b.y > 1 | b.name]"},
      {"[p = (a)<--(:X:Y)-[:T]-() | p]", "[p = (a)<--(:X:Y)-[:T]-() | p]"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expr_to_text(expr_of(text)), want) << text;
}

// Builds expressions by hand to fix forms that the parsed table above does not cover.
TEST(ExprToText, Literals) {
  // Literal lists join without a space; internal map keys that are not
  // string literals print as expressions; a lone trailing key is ignored.
  Expr list = Expr::Literal{Literal::List{{Literal::Int{1}, Literal::List{{Literal::Float{2.0}}}}}};
  EXPECT_EQ(expr_to_text(list), "[1,[2]]");
  // The arguments alternate key and value: k pairs with 1, and 'z' has no partner, so it vanishes
  // from the output.
  Expr map = Expr::call("__map__", {Expr::variable("k"), Expr::Literal{Literal::Int{1}},
                                    Expr::Literal{Literal::Str{"z"}}});
  EXPECT_EQ(expr_to_text(map), "{k: 1}");
  // Large floats are written out in full here, whereas value_to_query_literal already uses an
  // exponent at 1e16.
  EXPECT_EQ(literal_text(Literal::Float{1e21}), "1000000000000000000000");
  EXPECT_EQ(literal_text(Literal::Float{-0.25}), "-0.25");
}

// Unlike column names, these literals keep the number type visible: the real 2.0 stays `2.0`,
// while expr_to_text shortens it to `2`.
TEST(ValueToQueryLiteral, Table) {
  ValueMap bm;
  // Inserted b before a, yet a is expected first, so the output does not follow insertion order.
  bm.set("b", Value::uint(1));
  bm.set("a", Value::string("x"));
  ValueMap spaced;
  // The expected `{a b: 2, a: 1}` matches ordering by the rendered entry, since a space sorts
  // before a colon. Ordering by bare key would put `a` first.
  spaced.set("a", Value::uint(1));
  spaced.set("a b", Value::uint(2));
  // Backslashes and quotes are each escaped once: the two characters `\'` become the four
  // characters `\\\'` between the outer quotes. Escaping quotes first and backslashes afterwards
  // would double the backslash just added.
  const std::pair<Value, const char*> cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::integer(-5), "-5"},
      {Value::real(2.0), "2.0"},
      {Value::real(1e16), "1e+16"},
      {Value::string("it's"), "'it\\'s'"},
      {Value::string("\\"), "'\\\\'"},
      {Value::string("\\'"), "'\\\\\\''"},
      {Value::map(std::move(bm)), "{a: 'x', b: 1}"},
      {Value::map(std::move(spaced)), "{a b: 2, a: 1}"},
      {Value::list({Value::uint(1), Value::list({Value::real(2.5), Value::null()})}),
       "[1, [2.5, null]]"},
      {Value::list({}), "[]"},
      {Value::map({}), "{}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(value_to_query_literal(v), want) << want;
  // Every occurrence is replaced, including the one at the very end.
  EXPECT_EQ(replace_char_with_pair("a.b.", '.', "::"), "a::b::");
}

TEST(VisibleVariableName, InternalPrefixes) {
  // Hiding goes by whole prefixes, not by a leading underscore: `_rel_` is hidden even with
  // nothing after it, while `_rel` and `_targe` stop short of a prefix and stay visible.
  // `_ord_agg_0` is visible although `_ret_agg_0` is not.
  const std::pair<const char*, bool> cases[] = {
      {"_rel_", false},   {"_rel_1", false},      {"_rel", true},       {"_re", true},
      {"_seed_x", false}, {"__pc_node_1", false}, {"rel_", true},       {"_target_0_0", false},
      {"_path_b", false}, {"_ret_agg_0", false},  {"_ord_agg_0", true}, {"n", true},
      {"_targe", true},
  };
  for (const auto& [name, visible] : cases) {
    auto got = visible_variable_name(name);
    EXPECT_EQ(got.has_value(), visible) << name;
    // EXPECT_EQ does not stop the test, so this guard prevents reading an empty result after a
    // failed check. A visible name must come back unchanged.
    if (got) {
      EXPECT_EQ(*got, name);
    }
  }
}

}  // namespace
}  // namespace quilfen::binding
