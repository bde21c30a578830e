// The evaluator and its operators, over both binding sources.
//
// Every case of the tables runs twice, over a VarMap and over a Row holding
// the same bindings (some in layout slots, some in the overlay), and must
// give the same text: the value's compact JSON or "error: " and the message.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "exec/expr/query_context.h"
#include "exec/expr/var_map.h"
#include "exec/row/row.h"
#include "expr/eval_test_util.h"
#include "own_query.h"

namespace quilfen::expr {
namespace {

using testing::eval_text;
using testing::J;

// Because expected is the printed text, it also fixes the number's type: an integer prints as 3, a
// double as 8.0.
struct Case {
  const char* expr;
  const char* expected;
};

// Bindings shared by the tables: v = 5, s = 'héllo', l = [1, 2, 3],
// m = {a: 1}, nul = null.
class EvalTable : public ::testing::Test {
 protected:
  // The layout and the row have to exist before the first bind, which writes through row_. The
  // layout names only v, s and m, so l and nul reach the row's overlay and both storage paths are
  // read by the same tables.
  void SetUp() override {
    params_ = J(R"({"big": 18446744073709551615, "two": 2})").as_map();
    ctx_.params = &params_;
    auto layout = std::make_shared<binding::SlotLayout>();
    layout->add("v");
    layout->add("s");
    layout->add("m");
    row_ = std::make_unique<row::Row>(layout);
    bind("v", J("5"));
    bind("s", J(R"("héllo")"));
    bind("l", J("[1, 2, 3]"));  // overlay in the row
    bind("m", J(R"({"a": 1})"));
    bind("nul", Value::null());  // overlay
  }

  // Writes one value into both sources. A binding added to just one of them would make the two
  // runs in check disagree for reasons unrelated to the evaluator.
  void bind(std::string_view name, Value v) {
    vars_.bind(name, RowSlot(v));
    row_->set(name, RowSlot(v));
  }

  // Both sources are held to the same expected text, so passing also proves that they agree. The
  // expectations do not abort, and one failing row still lets the rest of the table run.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(eval_text(ctx_, vars_, c.expr), c.expected) << "VarMap: " << c.expr;
      EXPECT_EQ(eval_text(ctx_, *row_, c.expr), c.expected) << "Row: " << c.expr;
    }
  }

  // ctx_ keeps a pointer to this map, so it must live at least as long as the context; declared
  // first, it is destroyed after ctx_.
  ValueMap params_;
  EvalContext ctx_;
  VarMap vars_;
  std::unique_ptr<row::Row> row_;
};

// A chain means the conjunction of its neighbouring pairs: 1 < 3 < 2 is (1 < 3) AND (3 < 2), hence
// false. Parentheses break the chain, so (1 < 2) < 3 compares true with 3 and yields null. A false
// pair outweighs a null one, as 2 < 1 < null shows.
TEST_F(EvalTable, ComparisonChains) {
  check({
      {"1 < 2 < 3", "true"},
      {"3 > 2 > 1", "true"},
      {"1 < 3 < 2", "false"},
      {"2 < 1 < null", "false"},
      {"1 < null < 3", "null"},
      {"(1 < 2) < 3", "null"},
      {"1 <= 1 < 2 <> 3 = 3", "true"},
      // Each operand once, left to right: the first error ends the chain.
      {"1 < 1/0 < 3", "error: ArithmeticError: division by zero in 1 / 0"},
      {"1 = 1.0", "true"},
      {"1 = '1'", "false"},
      {"1 < '1'", "null"},
      {"[1, null] = [1, null]", "null"},
      {"[1, null] = [2, null]", "false"},
      {"{a: 1} = {a: 1.0}", "true"},
      {"null = null", "null"},
      {"0.0/0 = 0.0/0", "false"},
      {"0.0/0 <> 0.0/0", "true"},
      {"0.0/0 < 1", "false"},
      {"0.0/0 < 'a'", "null"},
  });
}

// AND and OR against sqlite3's three-valued logic, then the type and error
// rules, which sqlite3 does not have.
TEST_F(EvalTable, BooleanLogicAgreesWithSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const char* names[] = {"true", "false", "null"};
  // Parallel to names: the same index stands for the same truth value in both notations, and
  // sqlite3 gets 1 and 0 for true and false.
  const char* sql_values[] = {"1", "0", "NULL"};
  for (const char* op : {"AND", "OR"}) {
    // Three values on each side give nine pairs per operator, eighteen queries in total, which is
    // the complete truth table of both.
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        std::string sql = std::string("SELECT ") + sql_values[a] + " " + op + " " + sql_values[b];
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // The column type is tested first because sqlite3_column_int returns 0 for NULL, which
        // would turn an unknown result such as NULL AND 1 into false.
        std::string expected = sqlite3_column_type(stmt, 0) == SQLITE_NULL ? "null"
                               : sqlite3_column_int(stmt, 0)               ? "true"
                                                                           : "false";
        // The result is already copied into expected, so the statement can go. It has to be
        // finalized before the connection closes, since sqlite3_close refuses while statements are
        // outstanding.
        sqlite3_finalize(stmt);
        std::string text = std::string(names[a]) + " " + op + " " + names[b];
        EXPECT_EQ(eval_text(ctx_, vars_, text), expected) << text;
        EXPECT_EQ(eval_text(ctx_, *row_, text), expected) << text;
      }
    }
  }
  sqlite3_close(db);
}

// The left operand is judged first: its type error wins over an error on the right, as in 1 AND
// 1/0. A deciding left operand hides an evaluation error on the right but not a wrong type there.
// Null decides nothing, so null AND (1/0) still fails. XOR has no deciding operand, and a null on
// one side does not excuse a non-boolean on the other.
TEST_F(EvalTable, BooleanTypesAndErrors) {
  check({
      {"false AND (1/0)", "false"},
      {"true AND (1/0)", "error: ArithmeticError: division by zero in 1 / 0"},
      {"null AND (1/0)", "error: ArithmeticError: division by zero in 1 / 0"},
      {"true OR (1/0)", "true"},
      {"false OR (1/0)", "error: ArithmeticError: division by zero in 1 / 0"},
      {"(1/0) OR true", "error: ArithmeticError: division by zero in 1 / 0"},
      // A type error of the right operand is reported even when the left decides.
      {"false AND 'x'", R"(error: TypeError: AND requires boolean operands, right operand is "x")"},
      {"true OR 'x'", R"(error: TypeError: OR requires boolean operands, right operand is "x")"},
      {"1 AND true", "error: TypeError: AND requires boolean operands, left operand is 1"},
      {"1 AND 1/0", "error: TypeError: AND requires boolean operands, left operand is 1"},
      {"[1] OR false", "error: TypeError: OR requires boolean operands, left operand is [1]"},
      {"null OR 5", "error: TypeError: OR requires boolean operands, right operand is 5"},
      {"true XOR false", "true"},
      {"true XOR true", "false"},
      {"true XOR null", "null"},
      {"null XOR null", "null"},
      {"1 XOR true", "error: TypeError: XOR requires boolean operands, got 1 XOR true"},
      {"true XOR 'a'", R"(error: TypeError: XOR requires boolean operands, got true XOR "a")"},
      {"null XOR 1", "error: TypeError: XOR requires boolean operands, got 1"},
      {"'a' XOR null", R"(error: TypeError: XOR requires boolean operands, got "a")"},
      {"1/0 XOR true", "error: ArithmeticError: division by zero in 1 / 0"},
      {"NOT 1", "error: TypeError: NOT requires a boolean operand, got 1"},
      {"NOT null", "null"},
      {"NOT false", "true"},
      {"null IS NULL", "true"},
      {"1 IS NULL", "false"},
      {"nul IS NOT NULL", "false"},
      {"(1/0) IS NULL", "error: ArithmeticError: division by zero in 1 / 0"},
  });
}

// Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
// is -3, and -7 - (-3 * 2) leaves -1. Signed overflow is an error and never wraps, while an
// operand that is a double moves the whole operation to doubles.
TEST_F(EvalTable, Arithmetic) {
  // The limits are hit exactly. 4611686018427387904 is 2^62, so doubling it overflows, yet
  // doubling its negative lands on -2^63, which still fits. The lowest integer % -1 must be
  // answered as 0 without running the C++ remainder, which is undefined for that pair. With +, a
  // list on either side takes the other operand as an element, even a string, before string
  // concatenation is considered.
  check({
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"7 % -1", "0"},
      {"-9223372036854775808 % -1", "0"},
      {"7 / 0", "error: ArithmeticError: division by zero in 7 / 0"},
      {"-7 % 0", "error: ArithmeticError: division by zero in -7 % 0"},
      {"7 / 0.0", R"({"__type__":"__Infinity__"})"},
      {"-7 / 0.0", R"({"__type__":"__-Infinity__"})"},
      {"0.0 / 0", R"({"__type__":"__NaN__"})"},
      {"7.5 % 2", "1.5"},
      {"9223372036854775807 + 1",
       "error: ArithmeticError: integer overflow in 9223372036854775807 + 1"},
      {"9223372036854775807 + 1.0", "9.223372036854776e+18"},
      {"-9223372036854775808 - 1",
       "error: ArithmeticError: integer overflow in -9223372036854775808 - 1"},
      {"4611686018427387904 * 2",
       "error: ArithmeticError: integer overflow in 4611686018427387904 * 2"},
      {"-9223372036854775808 / -1",
       "error: ArithmeticError: integer overflow in -9223372036854775808 / -1"},
      {"-4611686018427387904 * 2", "-9223372036854775808"},
      // Above the signed range: doubles.
      {"$big + 1", "1.8446744073709552e+19"},
      {"$big - $big", "0.0"},
      {"2 ^ 3", "8.0"},
      {"2 ^ 'a'", "null"},
      {"0 ^ -1", R"({"__type__":"__Infinity__"})"},
      {"(-8) ^ (1 / 3.0)", R"({"__type__":"__NaN__"})"},
      {"null + 1", "null"},
      {"1 - null", "null"},
      {"'a' + 1", R"("a1")"},
      {"1 + 'a'", R"("1a")"},
      {"1.0 + 'a'", R"("1.0a")"},
      {"'a' + 'b'", R"("ab")"},
      {"'a' + null", "null"},
      {"'a' - 'b'", R"(error: TypeError: cannot apply '-' to "a" and "b")"},
      {"true + 1", "error: TypeError: cannot apply '+' to true and 1"},
      {"{a: 1} * 2", R"(error: TypeError: cannot apply '*' to {"a":1} and 2)"},
      {"[1] + [2]", "[1,2]"},
      {"[1] + 2", "[1,2]"},
      {"0 + [1]", "[0,1]"},
      {"'a' + [1]", R"(["a",1])"},
      {"[1] + 'a'", R"([1,"a"])"},
      {"[1] + [[2]]", "[1,[2]]"},
      {"[1] - [1]", "error: TypeError: cannot apply '-' to [1] and [1]"},
      {"0.0/0 + 1", R"({"__type__":"__NaN__"})"},
      {"'x' + 0.0/0", R"("xNaN")"},
      {"0.0/0 + 'x'", R"("NaNx")"},
      {"0.0/0 - 'x'", R"({"__type__":"__NaN__"})"},
      {"0.0/0 + [1]", R"([{"__type__":"__NaN__"},1])"},
  });
}

// An unbound name is an error when read, but a label test on it gives null, and _path_x reads as
// null where _path does not. Outside an aggregation count(v) is just its argument. The literal
// 9223372036854775808 is 2^63, one past the signed range; a parameter such as $big may hold more.
TEST_F(EvalTable, VariablesParametersAndProperties) {
  check({
      {"v", "5"},
      {"x", "error: unbound variable: x"},
      {"x.name", "error: unbound variable: x"},
      {"_path_x", "null"},
      {"_path_x.name", "null"},
      {"_path", "error: unbound variable: _path"},
      {"$two", "2"},
      {"$p", "error: missing parameter: p"},
      {"count(*)", "null"},
      {"count(v)", "5"},
      {"m.a", "1"},
      {"m.b", "null"},
      {"nul.a", "null"},
      {"v.a", "error: TypeError: property access 'a' on non-map value 5"},
      {"l.a", "error: TypeError: property access 'a' on non-map value [1,2,3]"},
      {"s.a", R"(error: TypeError: property access 'a' on non-map value "héllo")"},
      {"{b: {c: 2}}.b.c", "2"},
      // A node map without an integer id reads as an ordinary null.
      {"{__type__: '__Node__', id: 'x'}.name", "null"},
      {"v:Person", "false"},
      {"nul:Person", "null"},
      {"unbound:Person", "null"},
      {"9223372036854775808", "error: SyntaxError(IntegerOverflow): integer literal out of range"},
      {"[x IN [1] | 9223372036854775808]",
       "error: SyntaxError(IntegerOverflow): integer literal out of range"},
  });
}

// The answer is null only while a null predicate could still change it. For single, [1, null]
// might hold one match or two and stays null, but [1, 1, null] has two already and is false. A
// predicate that is not a boolean, like 5, counts as not satisfied rather than as an error.
TEST_F(EvalTable, QuantifiersTrackNulls) {
  check({
      {"all(x IN [] WHERE x > 0)", "true"},
      {"any(x IN [] WHERE x > 0)", "false"},
      {"none(x IN [] WHERE x > 0)", "true"},
      {"single(x IN [] WHERE x > 0)", "false"},
      {"all(x IN [1, null] WHERE x = 1)", "null"},
      {"all(x IN [0, null] WHERE x > 0)", "false"},
      {"all(x IN [1, 2] WHERE 5)", "false"},
      {"any(x IN [null, 1] WHERE x = 1)", "true"},
      {"any(x IN [null, 2] WHERE x = 1)", "null"},
      {"none(x IN [null, 2] WHERE x = 1)", "null"},
      {"none(x IN [null, 1] WHERE x = 1)", "false"},
      {"single(x IN [1, 1] WHERE x = 1)", "false"},
      {"single(x IN [1, 1, null] WHERE x = 1)", "false"},
      {"single(x IN [1, null] WHERE x = 1)", "null"},
      {"single(x IN [1, 2] WHERE x = 1)", "true"},
      // Elements after the deciding one are not evaluated.
      {"any(x IN [1, 0] WHERE 1 / x = 1)", "true"},
      {"all(x IN [0, 1] WHERE 1 / x = 1)", "error: ArithmeticError: division by zero in 1 / 0"},
      {"any(x IN null WHERE true)", "null"},
      {"all(x IN 5 WHERE true)", "error: quantifier requires a list"},
      {"any(x IN [v] WHERE x = v)", "true"},
  });
}

// The form with an operand matches by value: 1 matches 1.0 inside and outside lists, null matches
// nothing, and two maps do not match here although = calls them equal. In the form without an
// operand only true selects an arm, so WHEN 1 is skipped.
TEST_F(EvalTable, CaseForms) {
  check({
      {"CASE 1 WHEN 1.0 THEN 'a' END", R"("a")"},
      {"CASE null WHEN null THEN 'a' ELSE 'b' END", R"("b")"},
      {"CASE 2 WHEN 1 THEN 'x' END", "null"},
      {"CASE [1] WHEN [1.0] THEN 'list' END", R"("list")"},
      {"CASE {a: 1} WHEN {a: 1} THEN 'map' ELSE 'no' END", R"("no")"},
      {"CASE WHEN 1 THEN 'a' END", "null"},
      {"CASE WHEN null THEN 1 WHEN false THEN 2 WHEN true THEN 3 ELSE 4 END", "3"},
      // Later arms and ELSE are not evaluated once an arm matches.
      {"CASE WHEN true THEN 1 WHEN 1/0 THEN 2 ELSE 1/0 END", "1"},
      {"CASE v WHEN 1/0 THEN 1 END", "error: ArithmeticError: division by zero in 1 / 0"},
  });
}

// A negative index has the length added: for three elements -1 becomes 2, while -4 becomes -1 and
// reads as null. Out of range is null, but an index of the wrong type is an error on a list. The
// index is evaluated even when the container is null, so its errors still surface. $big is
// reported as Float because it exceeds the signed range.
TEST_F(EvalTable, Subscripts) {
  check({
      {"[1, 2, 3][-1]", "3"},
      {"[1, 2, 3][3]", "null"},
      {"[1, 2, 3][-4]", "null"},
      {"l[$two]", "3"},
      {"[1, 2, 3][1.0]", "error: TypeError: list index must be an integer, got Float(1.0)"},
      {"[1, 2, 3][$big]",
       "error: TypeError: list index must be an integer, got Float(18446744073709551615)"},
      {"[1, 2, 3][true]", "error: TypeError: list index must be an integer, got Boolean(true)"},
      {"[1, 2, 3]['a']", "error: TypeError: list index must be an integer, got String(a)"},
      {"[1, 2, 3][[0]]", "error: TypeError: list index must be an integer, got List"},
      {"[1, 2, 3][{}]", "error: TypeError: list index must be an integer, got Map"},
      // Indexes are 64-bit: 2^32 must not wrap to 0, -2^32 - 1 not to -1.
      {"[1, 2, 3][4294967296]", "null"},
      {"[1, 2, 3][-4294967297]", "null"},
      {"[1, 2, 3][-9223372036854775808]", "null"},
      {"'abc'[0]", "error: TypeError: cannot index into String with an integer"},
      {"true[0]", "error: TypeError: cannot index into Boolean with an integer"},
      {"v[0]", "error: TypeError: cannot index into Number with an integer"},
      {"{a: 1}[0]", "error: TypeError: cannot index into value with an integer"},
      {"{a: 1}[1.5]", "error: TypeError: cannot index into value with an integer"},
      {"'abc'['x']", "null"},
      {"5['x']", "null"},
      {"{a: 1}[true]", "null"},
      {"{a: 1}['a']", "1"},
      {"m['b']", "null"},
      {"null[0]", "null"},
      {"[1][null]", "null"},
      {"null[1/0]", "error: ArithmeticError: division by zero in 1 / 0"},
      {"{__type__: '__Node__', id: 1, properties: {a: 7}}['a']", "7"},
      {"{__type__: '__Edge__', id: 1, properties: 3}['a']", "null"},
  });
}

// Slices of [1, 2, 3, 4, 5] against the results of Python's l[s:e], which
// clamps and counts from the end exactly as slices do here.
TEST_F(EvalTable, SlicesAgreeWithPython) {
  // Negative bounds have the length 5 added and are then clamped to 0..5. For [-7..-3] the start
  // -2 becomes 0 and the end becomes 2, giving [1,2]. In [-2..-3] the start 3 lies past the end 2,
  // which yields an empty list and no error.
  check({
      {"[1,2,3,4,5][..]", "[1,2,3,4,5]"},  {"[1,2,3,4,5][..-7]", "[]"},
      {"[1,2,3,4,5][..-3]", "[1,2]"},      {"[1,2,3,4,5][..-1]", "[1,2,3,4]"},
      {"[1,2,3,4,5][..0]", "[]"},          {"[1,2,3,4,5][..2]", "[1,2]"},
      {"[1,2,3,4,5][..9]", "[1,2,3,4,5]"}, {"[1,2,3,4,5][-7..]", "[1,2,3,4,5]"},
      {"[1,2,3,4,5][-7..-3]", "[1,2]"},    {"[1,2,3,4,5][-5..4]", "[1,2,3,4]"},
      {"[1,2,3,4,5][-2..]", "[4,5]"},      {"[1,2,3,4,5][-2..-3]", "[]"},
      {"[1,2,3,4,5][-2..-1]", "[4]"},      {"[1,2,3,4,5][-2..4]", "[4]"},
      {"[1,2,3,4,5][-1..]", "[5]"},        {"[1,2,3,4,5][-1..4]", "[]"},
      {"[1,2,3,4,5][0..-1]", "[1,2,3,4]"}, {"[1,2,3,4,5][1..]", "[2,3,4,5]"},
      {"[1,2,3,4,5][1..-3]", "[2]"},       {"[1,2,3,4,5][1..0]", "[]"},
      {"[1,2,3,4,5][1..4]", "[2,3,4]"},    {"[1,2,3,4,5][3..-1]", "[4]"},
      {"[1,2,3,4,5][3..2]", "[]"},         {"[1,2,3,4,5][5..]", "[]"},
      {"[1,2,3,4,5][7..9]", "[]"},         {"[1,2,3,4,5][7..]", "[]"},
  });
}

// Strings are sliced by character, not by byte: é takes two bytes in UTF-8, yet [1..3] returns
// "él". A null bound makes the result null, whereas a bound that is not a signed integer acts as
// if left out, so [0.5..2] starts at the beginning. A start of 2^32 must give an empty list; cut
// to 32 bits it would be 0 and return everything.
TEST_F(EvalTable, SliceRules) {
  check({
      {"'héllo'[1..3]", R"("él")"},
      {"s[-3..]", R"("llo")"},
      {"s[..-1]", R"("héll")"},
      {"[1, 2, 3][2..1]", "[]"},
      {"[1, 2, 3][null..]", "null"},
      {"[1, 2, 3][..null]", "null"},
      {"[1, 2, 3][0.5..2]", "[1,2]"},
      {"[1, 2, 3][1.5..]", "[1,2,3]"},
      {"[1, 2, 3]['a'..'b']", "[1,2,3]"},
      {"[1, 2, 3][$big..]", "[1,2,3]"},
      {"[1, 2, 3][4294967296..]", "[]"},
      {"[1, 2, 3][..-4294967296]", "[]"},
      {"[1, 2, 3][-9223372036854775808..]", "[1,2,3]"},
      {"5[1..2]", "null"},
      {"null[1..]", "null"},
      {"m[0..1]", "null"},
      {"null[1/0..]", "error: ArithmeticError: division by zero in 1 / 0"},
  });
}

// A filter keeps an element only when it is true, so 'a' > 0, being null, drops 'a'. reduce looks
// at the list before the initial value: over a null list 1/0 is never evaluated. If both variables
// share a name, the element hides the accumulator, which is why the reduce over [1, 2] ends with
// 2. The accumulator and element are gone afterwards, so v is 5 again in 5 + 1 + 5.
TEST_F(EvalTable, ComprehensionsAndReduce) {
  check({
      {"[x IN [1, 2, 3] WHERE x > 1]", "[2,3]"},
      {"[x IN [1, 'a'] WHERE x > 0]", "[1]"},
      {"[x IN [1, 2] | x * 10]", "[10,20]"},
      {"[x IN [1, 2, 3] WHERE x <> 2 | [x, v]]", "[[1,5],[3,5]]"},
      {"[x IN null | x]", "null"},
      {"[x IN 5 | x]", "error: list comprehension requires a list"},
      {"[x IN [1, 0] | 1 / x]", "error: ArithmeticError: division by zero in 1 / 0"},
      // A comprehension variable shadows an outer one only inside.
      {"[v IN [1, 2] | v] + [v]", "[1,2,5]"},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "6"},
      {"reduce(s = '', x IN ['a', 'b', 'c'] | s + x)", R"("abc")"},
      {"reduce(s = 0, x IN [] | s + x)", "0"},
      {"reduce(s = 0, x IN null | s + x)", "null"},
      {"reduce(s = 1/0, x IN null | s)", "null"},
      {"reduce(s = 1/0, x IN [1] | s)", "error: ArithmeticError: division by zero in 1 / 0"},
      {"reduce(s = 0, x IN 5 | s)", "error: reduce() requires a list"},
      {"reduce(x = 0, x IN [1, 2] | x)", "2"},
      {"reduce(a = [], x IN [1, 2, 3] | [a])", "[[[[]]]]"},
      {"reduce(s = v, x IN [1] | s + x) + v", "11"},
  });
}

// Building or walking a long value looks at the interrupt of the statement
// the evaluation works for, which no thread slot carries: a stop asked of
// the statement ends each of these loops.
TEST(EvalInterrupt, LongLoopsStopOnTheStatementsInterrupt) {
  graph::Graph none;
  std::string commas, letters;
  ValueList items;
  // The inputs are long on purpose: a loop that looks at the interrupt only every so many steps
  // could finish a short one before its first look.
  for (int i = 0; i < 3000; ++i) {
    commas += "a,";
    letters += "ab";
    items.push_back(Value::integer(i));
  }
  ValueMap params;
  params.set("items", Value::list(std::move(items)));
  params.set("commas", Value::string(commas));
  params.set("letters", Value::string(letters));
  // Declared before the query that receives its address, so it is still alive when the query is
  // destroyed.
  base::Interrupt stop;
  const quilfen::testing::OwnQuery own(none, params, &stop);
  const exec::QueryContext& qc = own.query;
  EvalContext ctx;
  ctx.params = &params;
  // This pointer is how the evaluator reaches the interrupt; the loops below are given no other
  // route to it.
  ctx.query = &qc;
  const VarMap vars;
  const char* loops[] = {
      "size(range(1, 5000))",
      "size([x IN $items | x])",
      "reduce(s = 0, x IN $items | s + x)",
      "all(x IN $items WHERE x >= 0)",
      "size(split($commas, ','))",
      "size(split($letters, ''))",
      "size(replace($letters, 'a', 'c'))",
      "size(replace($letters, '', '-'))",
  };
  // First pass with no stop asked: each expression must succeed, which proves that the errors of
  // the second pass come from the request and not from the expressions.
  for (const char* text : loops) {
    EXPECT_FALSE(testing::eval_text(ctx, vars, text).starts_with("error")) << text;
  }
  // Asked once for all the loops. The request stays set after the first loop has seen it, so each
  // of the others must stop too.
  stop.request();
  for (const char* text : loops) {
    EXPECT_EQ(testing::eval_text(ctx, vars, text), "error: query interrupted") << text;
  }
}

TEST(Row, SlotsOverlayAndLayout) {
  auto layout = std::make_shared<binding::SlotLayout>();
  layout->add("a");
  layout->add("b");
  // Adding a known name again makes no second slot, so c still gets position 2.
  layout->add("a");
  layout->add("c");
  ASSERT_EQ(layout->names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(layout->find("c"), 2u);
  EXPECT_EQ(layout->find("d"), std::nullopt);

  row::Row r(layout);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(r.get(name), nullptr) << name;
  r.set("b", RowSlot::node(7));
  ASSERT_NE(r.get("b"), nullptr);
  EXPECT_EQ(*r.get("b")->node_id(), 7u);
  // Storing an empty slot unbinds the name: get returns a null pointer, just as for a slot never
  // set.
  r.set("b", RowSlot());
  EXPECT_EQ(r.get("b"), nullptr);

  // Names the layout does not know go to the overlay, once each.
  r.set("x", RowSlot(Value::uint(1)));
  r.set("x", RowSlot::relationships({3, 4}));
  // The second set of x replaced the first entry instead of adding another that a lookup could
  // miss.
  ASSERT_EQ(r.overlay().size(), 1u);
  EXPECT_EQ(*r.get("x")->relationship_ids(), (std::vector<uint64_t>{3, 4}));

  // A copy is independent.
  row::Row copy = r.clone();
  copy.set("x", RowSlot::relationship(9));
  // Position 0 is a in the layout, so this write by position must be visible through get by name.
  copy.set_slot(0, RowSlot(Value::uint(2)));
  // The original still holds its relationship list under x, and a is still unbound there, so
  // neither the overlay nor the slots are shared with the clone.
  EXPECT_NE(r.get("x")->relationship_ids(), nullptr);
  EXPECT_EQ(r.get("a"), nullptr);
  EXPECT_EQ(*copy.get("a")->value(), Value::uint(2));

  // A row holds only the window of positions it was given, whatever the
  // layout's width; positions outside read as Empty.
  auto wide = std::make_shared<binding::SlotLayout>();
  for (int i = 0; i < 1000; ++i) wide->add("v" + std::to_string(i));
  row::Row sparse(wide);
  EXPECT_EQ(sparse.slot_count() - sparse.first_slot(), 0u);
  sparse.set("v500", RowSlot::node(1));
  sparse.set_slot(502, RowSlot::node(3));
  // Extends the window toward the front, after 502 has extended it toward the back; values already
  // stored must keep their positions.
  sparse.set("v498", RowSlot::node(0));
  EXPECT_EQ(sparse.first_slot(), 498u);
  // slot_count is one past the last position held, not the number held: the window 498 to 502
  // spans 503 - 498 = 5 slots.
  EXPECT_EQ(sparse.slot_count(), 503u);
  EXPECT_EQ(*sparse.get("v500")->node_id(), 1u);
  EXPECT_EQ(*sparse.slot(502).node_id(), 3u);
  EXPECT_EQ(*sparse.get("v498")->node_id(), 0u);
  // Two kinds of gap must look alike: v499 and v501 lie inside the window but were never set, v0
  // and v999 lie outside it.
  for (const char* unbound : {"v0", "v499", "v501", "v999"}) {
    EXPECT_EQ(sparse.get(unbound), nullptr) << unbound;
  }
  EXPECT_TRUE(sparse.slot(7).is_empty());
  // Only the three bound slots are carried over; the empty ones between them are left out.
  EXPECT_EQ(row_to_var_map(sparse).size(), 3u);

  // The pattern-comprehension view: layout slots, then overlay entries.
  VarMap vars = row_to_var_map(copy);
  EXPECT_EQ(vars.size(), 2u);
  EXPECT_EQ(*vars.get("x")->relationship_id(), 9u);

  // A map over the row reads it live; its own bindings replace or hide the
  // row's without touching the row, and each name is listed once.
  VarMap over = VarMap::over(copy);
  EXPECT_EQ(over.size(), 2u);
  over.bind("a", RowSlot(Value::uint(5)));
  over.bind("y", RowSlot::node(1));
  // x lives in the row, so erasing it from the map can only hide it. The first call reports that a
  // visible name went away; the second finds it hidden already and returns false.
  EXPECT_TRUE(over.erase("x"));
  EXPECT_FALSE(over.erase("x"));
  EXPECT_EQ(over.get("x"), nullptr);
  EXPECT_EQ(*over.get("a")->value(), Value::uint(5));
  EXPECT_EQ(*copy.get("a")->value(), Value::uint(2));
  EXPECT_NE(copy.get("x"), nullptr);
  std::vector<std::string> listed;
  over.for_each([&](std::string_view name, const RowSlot&) { listed.emplace_back(name); });
  // Sorted before comparing so that the check does not depend on the order in which for_each
  // visits names.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "y"}));
  // The map reads through to the row, so the row must outlive it and later bindings show up at
  // once.
  copy.set("z", RowSlot::node(4));  // bound in the row after the map was made
  EXPECT_EQ(*over.get("z")->node_id(), 4u);
  // a, y and the new z; x remains hidden, and a counts once although both the row and the map bind
  // it.
  EXPECT_EQ(over.size(), 3u);
}

}  // namespace
}  // namespace quilfen::expr
