// String functions and string operators.
#include "functions/functions_test_util.h"

namespace quilfen::expr::testing {
namespace {

TEST(StringFunctions, Table) {
  RunCases({
      // left / right: code points; null first, then the checks in order.
      {"left", {"\"héllo\"", "2"}, "\"hé\""},
      {"right", {"\"héllo\"", "2"}, "\"lo\""},
      {"right", {"\"abc\"", "5"}, "\"abc\""},
      {"left", {"\"hello\"", "0"}, "\"\""},
      {"left", {"null", "-1"}, "null"},
      {"left", {"\"a\"", "null"}, "null"},
      {"left", {"5", "1"}, "!left() first argument must be a string"},
      {"right", {"5", "1"}, "!right() first argument must be a string"},
      {"left", {"\"a\"", "1.0"}, "!left() second argument must be an integer"},
      {"right", {"\"a\"", "9223372036854775808"}, "!right() second argument must be an integer"},
      {"left", {"\"a\"", "-1"}, "!left() length argument must not be negative"},
      {"right", {"\"a\"", "-1"}, "!right() length argument must not be negative"},
      {"left", {"\"abc\"", "9223372036854775807"}, "\"abc\""},
      {"left", {"<boom>", "-1"}, "!boom"},
      // substring
      {"substring", {"\"hello\"", "1", "3"}, "\"ell\""},
      {"substring", {"\"hello\"", "1"}, "\"ello\""},
      {"substring", {"\"hello\"", "-2"}, "\"hello\""},
      {"substring", {"\"hello\"", "-2", "3"}, "\"hel\""},
      {"substring", {"\"hello\"", "1.9"}, "\"hello\""},
      {"substring", {"\"hello\"", "2", "-1"}, "\"\""},
      {"substring", {"\"hello\"", "10"}, "\"\""},
      {"substring", {"\"hello\"", "1", "\"x\""}, "\"\""},
      {"substring", {"\"hello\"", "1", "null"}, "null"},
      {"substring", {"\"hello\"", "1", "2.5"}, "\"\""},
      {"substring", {"5", "1"}, "null"},
      {"substring", {"\"abc\"", "\"1\""}, "null"},
      {"substring", {"null", "1"}, "null"},
      {"substring", {"\"héllo\"", "1", "2"}, "\"él\""},
      // start + length past 2^63 saturates instead of wrapping.
      {"substring", {"\"hello\"", "2", "9223372036854775807"}, "\"llo\""},
      {"substring", {"\"hello\"", "9223372036854775807", "9223372036854775807"}, "\"\""},
      {"substring", {"\"hello\"", "18446744073709551615"}, "\"hello\""},
      // trimming: the Unicode White_Space set
      {"trim", {"\" a \""}, "\"a\""},
      {"trim", {"\"\\t\\n\\u000b\\f\\r a\\u0085\""}, "\"a\""},
      {"ltrim", {"\"\\u00a0\\u3000a\\u3000\""}, "\"a\u3000\""},
      {"rtrim", {"\"\\u2028 a\\u00a0\\u3000\""}, "\"\u2028 a\""},
      {"trim", {"\"\\u1680\\u2000\\u200a\\u2029\\u202f\\u205fx\""}, "\"x\""},
      // zero-width space and U+001F are not White_Space
      {"trim", {"\"\u200bx\\u001f\""}, "\"\u200bx\\u001f\""},
      {"trim", {"\"   \""}, "\"\""},
      {"trim", {"5"}, "null"},
      {"ltrim", {"null"}, "null"},
      // case mapping: full Unicode mappings
      {"toUpper", {"\"straße\""}, "\"STRASSE\""},
      {"toupper", {"\"ß\""}, "\"SS\""},
      {"tolower", {"\"ÀB\""}, "\"àb\""},
      // a capital sigma ending a word lower-cases to the final form
      {"tolower",
       {"\"\u039f\u0394\u039f\u03a3 \u039f\u03a3\u039f\""},
       "\"\u03bf\u03b4\u03bf\u03c2 \u03bf\u03c3\u03bf\""},
      {"toupper", {"\"ﬁ\""}, "\"FI\""},
      {"toLower", {"\"\u0130\""}, "\"i\u0307\""},
      {"tolower", {"42"}, "null"},
      {"toupper", {"null"}, "null"},
      // replace
      {"replace", {"\"aaa\"", "\"aa\"", "\"b\""}, "\"ba\""},
      {"replace", {"\"abc\"", "\"\"", "\"-\""}, "\"-a-b-c-\""},
      {"replace", {"\"añ\"", "\"\"", "\"-\""}, "\"-a-ñ-\""},
      {"replace", {"\"abc\"", "\"b\"", "null"}, "null"},
      {"replace", {"\"abc\"", "\"x\"", "\"y\""}, "\"abc\""},
      {"replace", {"1", "\"x\"", "<boom>"}, "!boom"},
      // split
      {"split", {"\"a,,b\"", "\",\""}, "[\"a\",\"\",\"b\"]"},
      {"split", {"\",a,\"", "\",\""}, "[\"\",\"a\",\"\"]"},
      {"split", {"\"\"", "\",\""}, "[\"\"]"},
      {"split", {"\"abc\"", "\"\""}, "[\"\",\"a\",\"b\",\"c\",\"\"]"},
      {"split", {"\"a::b\"", "\"::\""}, "[\"a\",\"b\"]"},
      {"split", {"1", "\",\""}, "null"},
      {"split", {"\"a\"", "1"}, "null"},
      // reverse: strings by code point, lists by element
      {"reverse", {"\"añb\""}, "\"bña\""},
      {"reverse", {"[1,2,3]"}, "[3,2,1]"},
      {"reverse", {"5"}, "null"},
      // size
      {"size", {"\"héllo\""}, "5"},
      {"size", {"[1,null]"}, "2"},
      {"size", {"null"}, "null"},
      {"size", {"{\"a\":1}"}, "!size() argument must be a list or string"},
      {"size", {"1"}, "!size() argument must be a list or string"},
      // the substring operators compare bytes
      {"__contains__", {"\"abc\"", "\"\""}, "true"},
      {"__contains__", {"\"abc\"", "\"bd\""}, "false"},
      {"__starts_with__", {"\"abc\"", "\"ab\""}, "true"},
      {"__starts_with__", {"\"abc\"", "null"}, "null"},
      {"__ends_with__", {"\"abc\"", "\"bc\""}, "true"},
      {"__ends_with__", {"\"abc\"", "\"abcd\""}, "false"},
      {"__contains__", {"1", "\"1\""}, "null"},
      {"__contains__", {"<boom>", "\"1\""}, "!boom"},
  });
}

TEST(StringFunctions, CharactersOfMalformedUtf8CountOneByteEach) {
  // Stored text may hold bytes the JSON reader would refuse; a stray byte
  // counts as one character and is never cut through.
  struct Raw : FakeCall {
    using FakeCall::FakeCall;
    EvalResult eval(size_t i) override {
      if (i == 0)
        return Value::string(
            std::string("a\xC3"
                        "b\xE2\x82",
                        5));
      return FakeCall::eval(i);
    }
  };
  Raw left({"x", "2"});
  auto r = eval_function("left", left);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_string(), std::string("a\xC3", 2));
  Raw size({"x"});
  EXPECT_EQ(Outcome(eval_function("size", size)), "5");
}

TEST(RegexMatch, WholeSubjectMatch) {
  RunCases({
      {"__regex__", {"\"abc\"", "\"b\""}, "false"},
      {"__regex__", {"\"abc\"", "\".*b.*\""}, "true"},
      {"__regex__", {"\"abc\"", "\"a.\""}, "false"},
      {"__regex__", {"\"abc\"", "\"a.c\""}, "true"},
      {"__regex__", {"\"ABC\"", "\"(?i)abc\""}, "true"},
      {"__regex__", {"\"héllo\"", "\"h.llo\""}, "true"},
      {"__regex__", {"\"a\\nb\"", "\"a.b\""}, "false"},
      // A pattern closing the wrapper's group still has to cover the subject.
      {"__regex__", {"\"ab\"", "\"a)|(b\""}, "false"},
      {"__regex__", {"\"a\"", "\"a)|(b\""}, "true"},
      // a non-string subject or pattern stands for the empty string
      {"__regex__", {"5", "\"\""}, "true"},
      {"__regex__", {"123", "\"1.*\""}, "false"},
      {"__regex__", {"\"\"", "[1]"}, "true"},
      {"__regex__", {"null", "\"(\""}, "null"},
      {"__regex__", {"\"a\"", "null"}, "null"},
  });
  std::string bad = Call("__regex__", {"\"a\"", "\"(\""});
  EXPECT_TRUE(bad.starts_with("!invalid regex: ")) << bad;
  EXPECT_GT(bad.size(), std::string("!invalid regex: ").size());
  // Backreferences are outside the linear-time dialect and refused.
  EXPECT_TRUE(Call("__regex__", {"\"aa\"", "\"(a)\\\\1\""}).starts_with("!invalid regex: "));
}

// A backtracking engine takes exponential time on (a+)+$ against a long run
// of a's followed by a character that fails the match; this one is linear,
// so the test completes at once (it would hang otherwise).
TEST(RegexMatch, NestedQuantifiersRunInLinearTime) {
  std::string subject(10000, 'a');
  subject += '!';
  FakeCall call({"\"" + subject + "\"", "\"(a+)+$\""});
  EXPECT_EQ(Outcome(eval_function("__regex__", call)), "false");
  FakeCall matching({"\"" + std::string(10000, 'a') + "\"", "\"(a+)+$\""});
  EXPECT_EQ(Outcome(eval_function("__regex__", matching)), "true");
  FakeCall alternation({"\"" + subject + "\"", "\"(a|aa)+\""});
  EXPECT_EQ(Outcome(eval_function("__regex__", alternation)), "false");
}

TEST(RegexMatch, CacheKeepsAnswersAcrossManyPatterns) {
  // More distinct patterns than the cache holds, each asked twice in turn:
  // evictions never mix one pattern's program up with another's.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      std::string p = "\"x" + std::to_string(i) + "\"";
      EXPECT_EQ(Call("__regex__", {"\"x" + std::to_string(i) + "\"", p}), "true");
      EXPECT_EQ(Call("__regex__", {"\"x" + std::to_string(i + 1) + "\"", p}), "false");
    }
  }
  clear_regex_cache();
  EXPECT_EQ(Call("__regex__", {"\"x1\"", "\"x1\""}), "true");
}

}  // namespace
}  // namespace quilfen::expr::testing
