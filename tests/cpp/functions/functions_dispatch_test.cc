// Name selection, argument counts and the evaluation order of the
// built-in functions.
#include <algorithm>
#include <set>

#include "functions/functions_test_util.h"
#include "parser/expr_names.h"
#include "parser/semantic_kinds.h"

namespace quilfen::expr::testing {
namespace {

// The parser refuses a call of a name it does not know before anything
// runs, so its list and the function table must hold the same names: a row
// the parser does not know is unreachable, and a known name without a row
// passes the checks and fails only when evaluated.
TEST(FunctionDispatch, TableAndParserKnowTheSameNames) {
  const std::vector<std::string_view> table = function_names();
  // Equal neighbours also count as sorted, so this alone does not rule out a repeated row; the
  // size comparison at the end of the test helps with that.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  for (std::string_view name : table) {
    EXPECT_TRUE(parser::is_known_function(name)) << name;
  }
  const std::set<std::string_view> rows(table.begin(), table.end());
  // Never evaluated: a `*` projection item, and an overflowing literal.
  const std::set<std::string_view> reserved = {parser::kStarCall, parser::kNegMinIntCall};
  for (std::string_view name : parser::known_function_names()) {
    // Exactly one of the two must hold. If both are false, the parser accepts a name that has no
    // row and would fail when evaluated; if both are true, a reserved name has gained a row and no
    // longer belongs in the reserved set.
    EXPECT_NE(rows.contains(name), reserved.contains(name)) << name;
  }
  // The loops above do not notice a reserved name that the parser's list lacks. As long as neither
  // list repeats a name, equal sizes mean that both reserved names are there.
  EXPECT_EQ(parser::known_function_names().size(), table.size() + reserved.size());
}

// In the last check the string literal is split after \xB0 because a hex escape takes in every hex
// digit that follows, and the letter d is one. Joined up, the escape would read as \xB0d and no
// longer be the intended byte.
TEST(FunctionDispatch, NamesMatchInAnyAsciiCase) {
  // Arguments are written as JSON text and the result comes back as JSON text, so a string keeps
  // its quotes on both sides. An error comes back as its message behind an exclamation mark.
  EXPECT_EQ(Call("toUpper", {"\"a\""}), "\"A\"");
  EXPECT_EQ(Call("TOUPPER", {"\"a\""}), "\"A\"");
  EXPECT_EQ(Call("toupper", {"\"a\""}), "\"A\"");
  // The distance of a 3-4-5 triangle; the result is a real number, hence 5.0 and not 5.
  EXPECT_EQ(Call("Quilfen.Distance.Euclidean", {"[0,0]", "[3,4]"}), "5.0");
  // Only ASCII letters fold: a dotless capital I is another name.
  EXPECT_EQ(Call("\xC4\xB0"
                 "d",
                 {"1"}),
            "!unknown function: \xC4\xB0"
            "d");
}

TEST(FunctionDispatch, UnknownNamesAreReportedLowerCasedWithoutEvaluating) {
  // The argument <boom> fails with the error "boom" when it is evaluated, and evaluated() lists
  // the indexes of the arguments that were asked for. An unknown name must be refused before
  // either shows.
  FakeCall call({"<boom>"});
  EXPECT_EQ(Outcome(eval_function("FOO", call)), "!unknown function: foo");
  EXPECT_TRUE(call.evaluated().empty());
  EXPECT_EQ(Call("", {}), "!unknown function: ");
  // A name longer than any in the table.
  std::string longer(100, 'X');
  // All 100 characters come back folded to lower case, so a long name is neither cut short nor
  // left as written in the message.
  EXPECT_EQ(Call(longer, {}), "!unknown function: " + std::string(100, 'x'));
}

// With fewer than two arguments these names answer as if they were unknown, not with a message
// about the count. That is why they have no row in the table of count messages below, and why a
// test that only asks whether they are known must pass two arguments.
TEST(FunctionDispatch, MaxAndMinNeedTwoArguments) {
  EXPECT_EQ(Call("max", {"1"}), "!unknown function: max");
  EXPECT_EQ(Call("MIN", {}), "!unknown function: min");
  EXPECT_EQ(Call("max", {"1", "2"}), "2");
}

// Every name of the library with a count it refuses and the message; the
// count is checked before any argument is evaluated.
TEST(FunctionDispatch, ArgumentCountMessages) {
  // The name is passed to eval_function as spelled here, in mixed case for some rows; the message
  // is the bare error text, and the exclamation mark is added where it is compared.
  struct Arity {
    std::string name;
    size_t count;
    std::string message;
  };
  // The name in a message belongs to the function and does not follow the caller's spelling:
  // ceiling answers as ceil(), toInt as toInteger(), and __contains__ as CONTAINS, while rels
  // keeps its own name. Functions that take a range of counts, such as substring with 2 or 3, have
  // a row on each side of it, here 1 and 4.
  const std::vector<Arity> table = {
      {"left", 1, "left() requires exactly 2 arguments"},
      {"right", 3, "right() requires exactly 2 arguments"},
      {"substring", 1, "substring() requires 2 or 3 arguments"},
      {"substring", 4, "substring() requires 2 or 3 arguments"},
      {"trim", 2, "trim() requires exactly 1 argument"},
      {"LTrim", 0, "ltrim() requires exactly 1 argument"},
      {"rtrim", 2, "rtrim() requires exactly 1 argument"},
      {"toUpper", 2, "toupper() requires exactly 1 argument"},
      {"tolower", 0, "tolower() requires exactly 1 argument"},
      {"replace", 2, "replace() requires exactly 3 arguments"},
      {"split", 1, "split() requires exactly 2 arguments"},
      {"reverse", 2, "reverse() requires exactly 1 argument"},
      {"__contains__", 1, "CONTAINS requires 2 arguments"},
      {"__starts_with__", 3, "STARTS WITH requires 2 arguments"},
      {"__ends_with__", 1, "ENDS WITH requires 2 arguments"},
      {"__regex__", 1, "=~ requires 2 arguments"},
      {"size", 2, "size() requires exactly 1 argument"},
      {"head", 0, "head() requires exactly 1 argument"},
      {"last", 2, "last() requires exactly 1 argument"},
      {"tail", 2, "tail() requires exactly 1 argument"},
      {"range", 1, "range() requires 2 or 3 arguments"},
      {"range", 4, "range() requires 2 or 3 arguments"},
      {"__in__", 3, "IN requires 2 arguments"},
      {"abs", 2, "abs() requires exactly 1 argument"},
      {"sign", 0, "sign() requires exactly 1 argument"},
      {"ceil", 2, "ceil() requires exactly 1 argument"},
      {"ceiling", 2, "ceil() requires exactly 1 argument"},
      {"floor", 0, "floor() requires exactly 1 argument"},
      {"round", 0, "round() requires 1 or 2 arguments"},
      {"round", 3, "round() requires 1 or 2 arguments"},
      {"sqrt", 2, "sqrt() requires exactly 1 argument"},
      {"exp", 2, "exp() requires exactly 1 argument"},
      {"log", 2, "log() requires exactly 1 argument"},
      {"log10", 0, "log10() requires exactly 1 argument"},
      {"SIN", 2, "sin() requires exactly 1 argument"},
      {"cos", 2, "cos() requires exactly 1 argument"},
      {"tan", 2, "tan() requires exactly 1 argument"},
      {"asin", 0, "asin() requires exactly 1 argument"},
      {"acos", 2, "acos() requires exactly 1 argument"},
      {"atan", 2, "atan() requires exactly 1 argument"},
      {"atan2", 1, "atan2() requires exactly 2 arguments"},
      {"degrees", 2, "degrees() requires exactly 1 argument"},
      {"radians", 0, "radians() requires exactly 1 argument"},
      {"haversin", 2, "haversin() requires exactly 1 argument"},
      {"toString", 2, "toString() requires exactly 1 argument"},
      {"tointeger", 0, "toInteger() requires exactly 1 argument"},
      {"toInt", 2, "toInteger() requires exactly 1 argument"},
      {"tofloat", 2, "toFloat() requires exactly 1 argument"},
      {"toboolean", 0, "toBoolean() requires exactly 1 argument"},
      {"isnull", 2, "isNull() requires exactly 1 argument"},
      {"ISNOTNULL", 0, "isNotNull() requires exactly 1 argument"},
      {"exists", 2, "exists() requires exactly 1 argument"},
      {"id", 2, "id() requires exactly 1 argument"},
      {"labels", 0, "labels() requires exactly 1 argument"},
      {"type", 2, "type() requires exactly 1 argument"},
      {"properties", 2, "properties() requires exactly 1 argument"},
      {"keys", 0, "keys() requires exactly 1 argument"},
      {"startNode", 2, "startnode() requires exactly 1 argument"},
      {"endNode", 0, "endnode() requires exactly 1 argument"},
      {"nodes", 2, "nodes() requires exactly 1 argument"},
      {"relationships", 2, "relationships() requires exactly 1 argument"},
      {"RELS", 0, "rels() requires exactly 1 argument"},
      {"length", 2, "length() requires exactly 1 argument"},
      {"vector_dist", 1, "vector_dist() requires exactly 2 arguments"},
      {"quilfen.distance.cosine", 3, "quilfen.distance.cosine() requires exactly 2 arguments"},
      {"quilfen.distance.euclidean", 1,
       "quilfen.distance.euclidean() requires exactly 2 arguments"},
      {"quilfen.similarity.jaccard", 1,
       "quilfen.similarity.jaccard() requires exactly 2 arguments"},
      {"quilfen.similarity.overlap", 0,
       "quilfen.similarity.overlap() requires exactly 2 arguments"},
      {"__grouped__", 0, "__grouped__ requires exactly 1 argument"},
      {"__grouped__", 2, "__grouped__ requires exactly 1 argument"},
      {"date.truncate", 0, "date.truncate() requires at least 1 argument"},
      {"LocalDateTime.Truncate", 0, "localdatetime.truncate() requires at least 1 argument"},
      {"datetime.fromepoch", 1, "datetime.fromepoch() requires 2 arguments"},
      {"datetime.fromepochmillis", 0, "datetime.fromepochmillis() requires 1 argument"},
      {"duration.between", 1, "duration.between() requires 2 arguments"},
      {"duration.inmonths", 0, "duration.inmonths() requires 2 arguments"},
      {"duration.indays", 1, "duration.indays() requires 2 arguments"},
      {"duration.inseconds", 1, "duration.inseconds() requires 2 arguments"},
      {"timestamp", 1, "timestamp() requires exactly 0 arguments"},
  };
  for (const Arity& a : table) {
    // Each argument would fail if evaluated. For range with a count of 4, a body that evaluated
    // before counting would answer "!boom" in place of the count message. Rows with a count of 0
    // have nothing to evaluate, so they check the message only.
    FakeCall call(std::vector<std::string>(a.count, "<boom>"));
    EXPECT_EQ(Outcome(eval_function(a.name, call)), "!" + a.message) << a.name;
    EXPECT_TRUE(call.evaluated().empty()) << a.name;
  }
}

// Every one of the 108 names is known (none answers "unknown function").
TEST(FunctionDispatch, EveryNameIsKnown) {
  // The names are written out here instead of being read from function_names(), so that a name
  // dropped from both the function table and the parser's list is still noticed. The first test
  // only compares those two with each other.
  const char* names[] = {"size",
                         "left",
                         "right",
                         "substring",
                         "trim",
                         "ltrim",
                         "rtrim",
                         "toupper",
                         "tolower",
                         "replace",
                         "reverse",
                         "split",
                         "__contains__",
                         "__starts_with__",
                         "__ends_with__",
                         "__regex__",
                         "head",
                         "last",
                         "tail",
                         "range",
                         "keys",
                         "coalesce",
                         "exists",
                         "isnull",
                         "isnotnull",
                         "__in__",
                         "__list__",
                         "__map__",
                         "abs",
                         "sign",
                         "ceil",
                         "ceiling",
                         "floor",
                         "round",
                         "sqrt",
                         "exp",
                         "log",
                         "log10",
                         "sin",
                         "cos",
                         "tan",
                         "asin",
                         "acos",
                         "atan",
                         "atan2",
                         "degrees",
                         "radians",
                         "haversin",
                         "e",
                         "pi",
                         "rand",
                         "max",
                         "min",
                         "tointeger",
                         "toint",
                         "tofloat",
                         "toboolean",
                         "tostring",
                         "id",
                         "labels",
                         "type",
                         "properties",
                         "startnode",
                         "endnode",
                         "nodes",
                         "relationships",
                         "rels",
                         "length",
                         "__path__",
                         "date",
                         "time",
                         "localtime",
                         "datetime",
                         "localdatetime",
                         "duration",
                         "timestamp",
                         "date.truncate",
                         "date.transaction",
                         "date.statement",
                         "date.realtime",
                         "time.truncate",
                         "time.transaction",
                         "time.statement",
                         "time.realtime",
                         "localtime.truncate",
                         "localtime.transaction",
                         "localtime.statement",
                         "localtime.realtime",
                         "datetime.truncate",
                         "datetime.transaction",
                         "datetime.statement",
                         "datetime.realtime",
                         "localdatetime.truncate",
                         "localdatetime.transaction",
                         "localdatetime.statement",
                         "localdatetime.realtime",
                         "datetime.fromepoch",
                         "datetime.fromepochmillis",
                         "duration.between",
                         "duration.inmonths",
                         "duration.indays",
                         "duration.inseconds",
                         "vector_dist",
                         "quilfen.distance.cosine",
                         "quilfen.distance.euclidean",
                         "quilfen.similarity.jaccard",
                         "quilfen.similarity.overlap",
                         "__grouped__"};
  // Guards the list itself against a lost entry. A new function needs its name added above and
  // this number raised with it.
  EXPECT_EQ(std::size(names), 108u);
  for (const char* name : names) {
    // Enough failing arguments for every count rule; whatever the body
    // answers, it is not the unknown-name error.
    std::string out = Call(name, {"<boom>", "<boom>"});
    // The answers differ by function: trim refuses the count, left fails on its first argument,
    // and e returns its value. Two arguments are also the fewest with which max and min count as
    // known, so passing one would make this check fail for them.
    EXPECT_FALSE(out.starts_with("!unknown function")) << name;
  }
}

// Each block pairs a result with the indexes in evaluated(), which are compared in order. A <boom>
// marks an argument that must not be reached, except in the __list__ case, where the first one is
// meant to fail.
TEST(FunctionDispatch, ArgumentsAreEvaluatedLazilyInOrder) {
  {
    // Constants never evaluate their arguments.
    FakeCall call({"<boom>", "<boom>"});
    // Two surplus arguments are accepted here without a message about the count, unlike timestamp,
    // which refuses one.
    EXPECT_EQ(Outcome(eval_function("e", call)), "2.718281828459045");
    EXPECT_TRUE(call.evaluated().empty());
  }
  {
    FakeCall call({"<boom>"});
    // The evaluated list is not compared here, but evaluating the argument would show as "!boom"
    // in place of the number.
    EXPECT_EQ(Outcome(eval_function("pi", call)), "3.141592653589793");
  }
  {
    // coalesce stops at the first non-null value.
    FakeCall call({"null", "1", "<boom>"});
    EXPECT_EQ(Outcome(eval_function("coalesce", call)), "1");
    // Index 0 gives null, so index 1 is tried; its 1 is the answer, and the failing argument at
    // index 2 is left alone.
    EXPECT_EQ(call.evaluated(), (std::vector<size_t>{0, 1}));
  }
  {
    // The first failing argument ends the call; later ones stay unevaluated.
    FakeCall call({"1", "<boom>", "<boom>"});
    EXPECT_EQ(Outcome(eval_function("__list__", call)), "!boom");
    // Index 1 is listed although it failed, since an argument counts as evaluated once it is asked
    // for. The 1 already obtained from index 0 is dropped, and the error becomes the whole result.
    EXPECT_EQ(call.evaluated(), (std::vector<size_t>{0, 1}));
  }
  {
    // substring of a non-string never reaches its length.
    FakeCall call({"5", "1", "<boom>"});
    EXPECT_EQ(Outcome(eval_function("substring", call)), "null");
    // The start at index 1 is evaluated even though the 5 at index 0 is not a string. Moving the
    // type check ahead of it would change this list, and a start that fails could then go
    // unreported.
    EXPECT_EQ(call.evaluated(), (std::vector<size_t>{0, 1}));
  }
  {
    // round(null, x) does not evaluate the precision.
    FakeCall call({"null", "<boom>"});
    // A precision evaluated before the null check would turn this result into "!boom".
    EXPECT_EQ(Outcome(eval_function("round", call)), "null");
  }
  {
    // An odd map literal ignores its last argument.
    FakeCall call({"\"a\"", "1", "<boom>"});
    EXPECT_EQ(Outcome(eval_function("__map__", call)), "{\"a\":1}");
    // Three arguments make one whole pair, the key at index 0 and the value at index 1. The third
    // has no partner and is skipped without being evaluated, so its failure does not surface.
    EXPECT_EQ(call.evaluated(), (std::vector<size_t>{0, 1}));
  }
  {
    // A temporal constructor uses only its first argument.
    FakeCall call({"null", "<boom>"});
    (void)eval_function("date", call);
    // The result is discarded because this block only settles which arguments are read: the null
    // at index 0 and nothing after it.
    EXPECT_EQ(call.evaluated(), (std::vector<size_t>{0}));
  }
  // An unbound variable's error comes back unchanged.
  EXPECT_EQ(Call("size", {"$x"}), "!unbound: x");
}

// Both a value and an error must pass through untouched, so that wrapping an expression in this
// call does not alter its outcome.
TEST(FunctionDispatch, GroupedReturnsItsArgument) {
  EXPECT_EQ(Call("__grouped__", {"3"}), "3");
  EXPECT_EQ(Call("__grouped__", {"<boom>"}), "!boom");
}

}  // namespace
}  // namespace quilfen::expr::testing
