/*
 * Exercises the JSON reader and writer as a pair: text is parsed to a Value and written back, and
 * the outcome is compared with an exact text, an ordered model or the original bits. Refused input
 * must give an exact message with line and column. Numbers get the most cases, because integers
 * and doubles stay distinct kinds and a written double has to read back bit for bit. The writer's
 * double functions append to the string they are given, so a string used again has to be cleared
 * first.
 */
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>

namespace quilfen::json {
namespace {

// Folds both outcomes into one string. The "ok: " prefix keeps a successful parse from matching an
// expected error, and since the value is written out again, tests of accepted input use this
// helper as a round trip.
std::string error_text(std::string_view text, size_t max_depth = kDefaultMaxDepth) {
  auto r = parse(text, max_depth);
  if (r) return "ok: " + to_string(*r);
  return r.error().text();
}

TEST(JsonReaderTest, ErrorMessagesAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Lines count from 1 and columns count bytes within the line. A wrong character is reported at
  // its own column, as in nulL at 4, while input that ends early gives the column of the last byte
  // read, as in [1, 2 at 5, or 0 for empty text. A bad UTF-8 sequence is reported at its first
  // byte: after the quote and the a, \xe0 stands in column 3. An out-of-range number is reported
  // at its last digit, so 1e309 gives 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      // Only space, tab, line feed and carriage return are whitespace.
      {"{}\f", "trailing characters at line 1 column 3"},
      {"\v{}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      // Overlong forms and code points above U+10FFFF are not UTF-8.
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected value at line 1 column 4"},
      {"[true, fals]", "expected value at line 1 column 12"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text;
}

TEST(JsonReaderTest, ErrorWithoutPositionIsTheMessage) {
  // With false in the second member the zeros after it are not printed as a line and column.
  Error e{"oops", false, 0, 0};
  EXPECT_EQ(e.text(), "oops");
}

TEST(JsonReaderTest, AcceptsWhitespaceAroundAndEscapes) {
  EXPECT_EQ(error_text(" \t\r\n{ \"a\" : [ 1 , { } ] }\r\n\t "), "ok: {\"a\":[1,{}]}");
  // The raw string hands the escapes to the reader untouched. The last two form a surrogate pair
  // for one character: 0x10000 + (0x3d << 10) + 0x200 is U+1F600.
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00")");
  ASSERT_TRUE(v);
  // The length is given because the text holds a zero byte, at which a plain C string would end:
  // eight escaped characters, the zero, then 2 + 3 + 4 bytes of UTF-8 make 18.
  EXPECT_EQ(v->as_string(), std::string("\"\\/\b\f\n\r\t\0é€😀", 18));
}

TEST(JsonReaderTest, IntegersAtTheLimits) {
  auto u = parse("18446744073709551615");
  ASSERT_TRUE(u && u->is_uint());
  EXPECT_EQ(u->as_uint(), UINT64_MAX);
  auto i = parse("-9223372036854775808");
  ASSERT_TRUE(i && i->is_negative_int());
  EXPECT_EQ(i->as_negative_int(), INT64_MIN);
  // One past the unsigned limit no longer fits an integer and becomes a double; 2^64 is a power of
  // two, so the double is exact.
  auto big = parse("18446744073709551616");
  ASSERT_TRUE(big && big->is_double());
  EXPECT_EQ(big->as_double(), 18446744073709551616.0);
  // One below the signed limit rounds to -2^63 as a double, the same number as the integer limit
  // above, so the check of the kind is what tells the two apart.
  auto small = parse("-9223372036854775809");
  ASSERT_TRUE(small && small->is_double());
  EXPECT_EQ(small->as_double(), -9223372036854775808.0);
  // Without a fraction or exponent -0 is the unsigned integer 0 and loses its sign; -0.0 is a
  // double and keeps it.
  auto zero = parse("-0");
  ASSERT_TRUE(zero && zero->is_uint());
  EXPECT_EQ(zero->as_uint(), 0u);
  auto neg_zero = parse("-0.0");
  ASSERT_TRUE(neg_zero && neg_zero->is_double());
  EXPECT_TRUE(std::signbit(neg_zero->as_double()));
  auto one = parse("1.0");
  ASSERT_TRUE(one && one->is_double());
  // An exponent alone makes a double, even where the value is whole.
  auto exp_int = parse("1e2");
  ASSERT_TRUE(exp_int && exp_int->is_double());
  EXPECT_EQ(exp_int->as_double(), 100.0);
}

TEST(JsonReaderTest, FloatsAreCorrectlyRounded) {
  // The halfway case between 1 and the next double, just above it, and
  // long inputs that need more than 19 digits.
  EXPECT_EQ(parse("1.00000000000000011102230246251565404236316680908203125")->as_double(), 1.0);
  // This differs from the line above in the last digit alone. The one above is exactly 1 + 2^-53
  // and goes to the even neighbour, 1.0; this one is past the middle and must go up. A reader that
  // dropped digits after the nineteenth could not tell them apart.
  EXPECT_EQ(parse("1.00000000000000011102230246251565404236316680908203126")->as_double(),
            std::nextafter(1.0, 2.0));
  // The input lies just below the smallest normal double, 2.2250738585072014e-308, and rounds to
  // the largest subnormal one.
  EXPECT_EQ(parse("2.2250738585072011e-308")->as_double(), 2.225073858507201e-308);
  EXPECT_EQ(parse("0.1")->as_double(), 0.1);
  // Below the smallest subnormal: zero with the sign kept.
  auto tiny = parse("-1e-400");
  // Too small is not an error, unlike too large: 1e309 is refused in the table above, while this
  // gives a negative zero.
  ASSERT_TRUE(tiny && tiny->is_double());
  EXPECT_EQ(tiny->as_double(), 0.0);
  EXPECT_TRUE(std::signbit(tiny->as_double()));
  // A zero stays zero whatever its exponent, so the size of the exponent alone must not trigger
  // the out-of-range error.
  EXPECT_EQ(parse("0e999999999999999999")->as_double(), 0.0);
  EXPECT_EQ(parse("1.7976931348623157e308")->as_double(), std::numeric_limits<double>::max());
}

TEST(JsonReaderTest, NestingLimit) {
  auto nested = [](size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // The default limit admits 128 levels; the 129th bracket is the one refused, hence column 129 in
  // the next check.
  EXPECT_TRUE(parse(nested(128, '[', ']')));
  EXPECT_EQ(error_text(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");
  std::string maps;
  for (int i = 0; i < 129; ++i) maps += "{\"a\":";
  // Each opening is five bytes long, so the 129th brace stands at 128 * 5 + 1 = 641. The text is
  // never closed, which shows that the limit is reported before the reader reaches the end.
  EXPECT_EQ(error_text(maps), "recursion limit exceeded at line 1 column 641");
  EXPECT_EQ(error_text("[[1]]", 1), "recursion limit exceeded at line 1 column 2");
  EXPECT_TRUE(parse(nested(1000, '[', ']'), 1024));
}

TEST(JsonReaderTest, DuplicateKeysLastWinsAndKeysSorted) {
  // Keys sort by their bytes and not as numbers, so "10" comes before "9". The repeated b keeps 3,
  // its later value.
  EXPECT_EQ(error_text(R"({"b":1,"a":2,"b":3,"10":4,"9":5})"), R"(ok: {"10":4,"9":5,"a":2,"b":3})");
  EXPECT_EQ(error_text(R"({"a":1,"a":2})"), R"(ok: {"a":2})");
  auto v = parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
  // Looking at the entries directly shows that the map itself is sorted, and not just the text
  // written from it.
  EXPECT_EQ(v->as_map().entries()[0].first, "a");
}

// Random objects with repeated keys, nested in lists and objects, against an
// ordered-map model: keys in byte order, the last value of a key kept.
struct Generated {
  // The two texts describe the same value: input has free spacing, repeated keys and escapes, and
  // expected is the compact text the writer must give for it.
  std::string input;
  std::string expected;
};

Generated random_json(std::mt19937& rng, int depth) {
  // The input spells é as an escape; the output writes its UTF-8 bytes.
  static const char* kKeys[] = {"a", "b", "10",      "9",
                                "",  "Z", "\\u00e9", "key_long_enough_for_the_heap"};
  // Both arrays are read with the same index, so an entry added to one needs its partner at the
  // same place in the other.
  static const char* kKeysOut[] = {"a", "b", "10", "9",
                                   "",  "Z", "é",  "key_long_enough_for_the_heap"};
  // From depth 3 on a number is forced, which ends the recursion; above that, numbers, lists and
  // objects are equally likely.
  int shape = depth >= 3 ? 0 : static_cast<int>(rng() % 3);
  if (shape == 0) {
    std::string n = std::to_string(static_cast<int>(rng() % 2000) - 1000);
    return {n, n};
  }
  // Now and then a long top-level list or object (64 members and more).
  size_t count = depth == 0 && rng() % 4 == 0 ? 64 + rng() % 64 : rng() % 40;
  if (shape == 1) {
    Generated out{"[", "["};
    for (size_t i = 0; i < count; ++i) {
      Generated item = random_json(rng, depth + 1);
      // The separators carry spaces here and a newline in objects, so the reader has to skip
      // whitespace that the expected text leaves out.
      if (i) {
        out.input += " , ";
        out.expected += ',';
      }
      out.input += item.input;
      out.expected += item.expected;
    }
    out.input += ']';
    out.expected += ']';
    return out;
  }
  // std::map orders its keys as unsigned bytes, the order the reader must keep, so é with its
  // first byte 0xC3 lands after the ASCII keys.
  std::map<std::string, std::string> model;
  Generated out{"{", "{"};
  for (size_t i = 0; i < count; ++i) {
    size_t k = rng() % std::size(kKeys);
    Generated item = random_json(rng, depth + 1);
    if (i) out.input += ",\n";
    out.input += std::string("\"") + kKeys[k] + "\": " + item.input;
    // Assigning overwrites an earlier value of the key, which models that the last one wins. With
    // eight keys to draw from, an object of more than eight members is certain to repeat one.
    model[kKeysOut[k]] = item.expected;
  }
  out.input += '}';
  bool first = true;
  for (const auto& [key, text] : model) {
    if (!first) out.expected += ',';
    first = false;
    out.expected += "\"" + key + "\":" + text;
  }
  out.expected += '}';
  return out;
}

TEST(JsonReaderTest, RandomObjectsMatchAnOrderedMapModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    Generated g = random_json(rng, 0);
    auto v = parse(g.input);
    // The input is printed on failure, as it is the quickest way to replay a bad round on its own.
    ASSERT_TRUE(v) << v.error().text() << "\n" << g.input;
    ASSERT_EQ(to_string(*v), g.expected) << g.input;
  }
}

TEST(JsonWriterTest, Scalars) {
  EXPECT_EQ(to_string(Value::null()), "null");
  EXPECT_EQ(to_string(Value::boolean(true)), "true");
  EXPECT_EQ(to_string(Value::uint(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_string(Value::integer(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(to_string(Value::real(0.0)), "0.0");
  EXPECT_EQ(to_string(Value::real(-0.0)), "-0.0");
  // The float 0.1f is not the double 0.1; once widened, its own digits show and must not be
  // shortened to 0.1.
  EXPECT_EQ(to_string(Value::real(static_cast<double>(0.1f))), "0.10000000149011612");
  std::string out;
  // JSON has no number for infinity or NaN, so each is written as null. The three calls append to
  // one string, which gives the run of nulls checked below.
  write_double(std::numeric_limits<double>::infinity(), out);
  write_double(-std::numeric_limits<double>::infinity(), out);
  write_double(std::numeric_limits<double>::quiet_NaN(), out);
  EXPECT_EQ(out, "nullnullnull");
}

TEST(JsonWriterTest, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(to_string(Value::string(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  // Just the quote and the backslash are escaped here. The slash, the byte 0x7f and non-ASCII
  // characters go out as they are.
  EXPECT_EQ(to_string(Value::string("a\"b\\c/d\x7f é€😀")), "\"a\\\"b\\\\c/d\x7f é€😀\"");
}

// Expected texts from Python's repr of the same doubles, with the exponent
// written without leading zeros and exponent -5 written positionally.
struct FloatCase {
  // The bit pattern names the double exactly, without relying on how a decimal literal is read.
  // For example 0xc004000000000000 has the sign set, exponent 0x400 for a factor of 2 and fraction
  // 0.25, which is -1.25 * 2 = -2.5.
  uint64_t bits;
  const char* text;
};
// Each text has the fewest digits that still read back as the same double. The layout changes at
// fixed sizes: 0x4341c37937e07fff is written out as 9999999999999998.0, and the very next double,
// 0x4341c37937e08000, is 1e+16. At the small end 0.00001 is written out and 1e-6 is not.
const FloatCase kFloatCases[] = {
    {0x3fb999999999999aULL, "0.1"},
    {0x3fd5555555555555ULL, "0.3333333333333333"},
    {0x4341c37937e08000ULL, "1e+16"},
    {0x430c6bf526340000ULL, "1000000000000000.0"},
    {0x42dc12218377de66ULL, "123456789012345.6"},
    {0x43118b54f22aeb00ULL, "1234567890123456.0"},
    {0x4341c37937e07fffULL, "9999999999999998.0"},
    {0x3ee4f8b588e368f1ULL, "0.00001"},
    {0x3eef75104d551d69ULL, "0.000015"},
    {0x3eb0c6f7a0b5ed8dULL, "1e-6"},
    {0x3e8421f5f40d8376ULL, "1.5e-7"},
    {0x3f1a36e2eb1c432dULL, "0.0001"},
    {0x3f202e4b6ce5dc68ULL, "0.00012345"},
    {0x0000000000000001ULL, "5e-324"},
    {0x7fefffffffffffffULL, "1.7976931348623157e+308"},
    {0x0010000000000000ULL, "2.2250738585072014e-308"},
    {0x4059000000000000ULL, "100.0"},
    {0x4480f0cf064dd592ULL, "1e+22"},
    {0xc004000000000000ULL, "-2.5"},
    {0x4340000000000000ULL, "9007199254740992.0"},
    {0x43e0000000000000ULL, "9.223372036854776e+18"},
    {0x43f0000000000000ULL, "1.8446744073709552e+19"},
    {0x444b1ae4d6e2ef50ULL, "1e+21"},
    {0xbe7ad7f29abcaf48ULL, "-1e-7"},
    {0x3fd3333333333334ULL, "0.30000000000000004"},
    {0x405edd2f1a9fbe77ULL, "123.456"},
    {0x54b249ad2594c37dULL, "1e+100"},
    {0x4341c37937e08000ULL, "1e+16"},
    {0x3fe9999999999999ULL, "0.7999999999999999"},
    {0x3ff0000000000000ULL, "1.0"},
    {0xbff0000000000000ULL, "-1.0"},
    {0x5ac3efe348a2bd73ULL, "1.7274652222100615e+129"},
    {0xe0e5f6954939c2d2ULL, "-6.030921194108151e+158"},
    {0xe1c96209866039c9ULL, "-1.1419573916606314e+163"},
    {0x97a28bc3784fc64fULL, "-7.93929484997952e-195"},
    {0x76895e9ac7e1c534ULL, "9.985710781326525e+262"},
    {0xe1215abadf4d8ce9ULL, "-7.624610575374273e+159"},
    {0xdbfcf84c97ec3466ULL, "-1.3160286729853706e+135"},
    {0x054635f01ea408b5ULL, "2.987282129621908e-283"},
    {0xf36696ae5821655dULL, "-7.896883319577983e+247"},
    {0x512355c935999482ULL, "7.336269558027628e+82"},
    {0x97b3a154c85bb097ULL, "-1.6806896769805472e-194"},
    {0x0cd897d71d68917cULL, "8.793409566804254e-247"},
    {0xfefbd1430246326dULL, "-4.769058289281129e+303"},
    {0xe0cf772d0e859d95ULL, "-2.1600450537584663e+158"},
    {0xbe90f13f1a499a48ULL, "-2.524609732712605e-7"},
    {0xe7a147c8b1c7336fULL, "-1.5398598964624156e+191"},
    {0xc5dd41ffe0134d56ULL, "-3.62194152000345e+28"},
    {0x59e59aba35c8648aULL, "1.1425376088717796e+125"},
    {0x83fde904e9921064ULL, "-1.9182444488229091e-289"},
    {0x459eb5850938f225ULL, "2.3759985282142253e+27"},
    {0x9e4d9c18c6190bc5ULL, "-1.0283646498740281e-162"},
    {0x218de9ad1167682aULL, "4.6787426030617534e-147"},
    {0x8da3ee0802e59cbfULL, "-5.837631283808019e-243"},
    {0x9585abacd2c6cf36ULL, "-5.399878824149922e-205"},
    {0xb8f17f6fcc645d6aULL, "-2.1062210201757246e-34"},
    {0x120eb98b6a932834ULL, "1.0624831143803282e-221"},
    {0x1cdb9ea0572a623aULL, "1.1435110747288857e-169"},
    {0x1ec91f6b3a8a77ffULL, "2.233670710491106e-160"},
    {0xb858e8ee03d7bad4ULL, "-2.9281425360047414e-37"},
    {0x3edd6ffb12d48150ULL, "7.018429e-6"},
    {0x41f4f9704ae8eb0dULL, "5630264494.557385"},
    {0xbea41fde0664cc14ULL, "-5.99756288e-7"},
    {0xc1a2002780000000ULL, "-151000000.0"},
    {0x3c52dc9ea68ad5d5ULL, "4.09e-18"},
    {0x4320431b43521000ULL, "2288692000000000.0"},
    {0x40b7e78ba7999966ULL, "6119.545526123"},
    {0x415516d1a6666667ULL, "5528390.600000001"},
    {0x408b0eeda0e5a471ULL, "865.8660295430001"},
    {0xc1c905f65d5f3b64ULL, "-839642298.744"},
    {0x42399c82cc000000ULL, "110000000000.0"},
    {0xc1fc685931000000ULL, "-7625610000.0"},
    {0xbee132576b20e04aULL, "-8.2e-6"},
    {0xc03489096bb98c7eULL, "-20.5353"},
    {0x3c92ad656471b151ULL, "6.48e-17"},
    {0xc41c00d5c8fd99d5ULL, "-1.2914225230636e+20"},
    {0x449282a8335fced6ULL, "2.18531983894e+22"},
    {0x3d67e09d934038d7ULL, "6.7863665e-13"},
    {0x3ceb06ae94381e44ULL, "3.0004999999999997e-15"},
    {0x3da57f237e4144aaULL, "9.7755379706536e-12"},
    {0x3ed8b0bb4a116496ULL, "5.8866400261755e-6"},
    {0x41d938e93b03404fULL, "1692640492.0508"},
    {0x3b910022090d2561ULL, "9e-22"},
    {0x3f65dafde7f7cb7eULL, "0.0026679"},
    {0x3c4cad0f74514ca1ULL, "3.1090599999999998e-18"},
    {0x3fafeb6a9cc6e599ULL, "0.062342960012254874"},
    {0x40e6dc06b851eb85ULL, "46816.21"},
    {0x3cd9a3c7ca24e9b5ULL, "1.423293e-15"},
    {0x3f5f88a9906f7923ULL, "0.001924672689476"},
    {0x3df507f1622f8753ULL, "3.0604172164e-10"},
    {0x4218701a80000000ULL, "26240000000.0"},
    {0xc3ef8b86e9b765e5ULL, "-1.818447020240766e+19"},
    {0x43c50cea22a52a12ULL, "3.0336892180756e+18"},
    {0x3c9cd2b297d889bcULL, "1e-16"},
    {0x3e74e127a12b867cULL, "7.778223957588999e-8"},
    {0x3fb36e34e29bfd33ULL, "0.07590036900000001"},
    {0xbd56b899a2bf5e9fULL, "-3.2288616999999997e-13"},
    {0x3f170e98777e1574ULL, "0.0000879555281"},
    {0x425a7067a9a817aeULL, "454219966112.37"},
    {0xbf557c7aa5ccb62dULL, "-0.0013114164095883272"},
};

TEST(JsonWriterTest, FloatTable) {
  for (const auto& c : kFloatCases) {
    double d = std::bit_cast<double>(c.bits);
    std::string out;
    write_double(d, out);
    EXPECT_EQ(out, c.text) << std::hex << c.bits;
    // The text reads back as the same double.
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    // Comparing bits is stricter than comparing doubles, as a difference in the last place or in
    // the sign of a zero counts.
    EXPECT_EQ(std::bit_cast<uint64_t>(back->as_double()), c.bits) << out;
  }
}

TEST(JsonWriterTest, LayoutBoundaries) {
  struct Case {
    double d;
    const char* text;
  };
  // These sit on both sides of each change of layout. From 1e16 up an exponent with a plus sign is
  // used, and below 1e-5 one without leading zeros, so 9.99e-6 has an exponent while 1e-5 does
  // not. Whole numbers written out get a .0, without which they would read back as integers.
  const Case cases[] = {
      {1e15, "1000000000000000.0"},
      {9.5e15, "9500000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {9.99e-6, "9.99e-6"},
      {-1e-6, "-1e-6"},
      {123.0, "123.0"},
      {-0.5, "-0.5"},
      {1e300, "1e+300"},
      {4.9406564584124654e-324, "5e-324"},
  };
  // A fresh string for each case keeps the appended texts apart.
  for (const auto& c : cases) {
    std::string out;
    write_double(c.d, out);
    EXPECT_EQ(out, c.text);
  }
  std::string positional;
  // This form never uses an exponent, adds no .0 to whole numbers and drops the sign of zero, so
  // unlike write_double it does not preserve the kind of the number. The spaces appended between
  // the calls keep the four results readable in one string.
  write_double_positional(1e19, positional);
  positional += ' ';
  write_double_positional(1.5e-7, positional);
  positional += ' ';
  write_double_positional(-2.5, positional);
  positional += ' ';
  write_double_positional(-0.0, positional);
  EXPECT_EQ(positional, "10000000000000000000 0.00000015 -2.5 0");
}

TEST(JsonWriterTest, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(42);
  std::string out;
  for (int i = 0; i < 20000; ++i) {
    // Random bits spread the values over the whole range of exponents, very large and very small
    // alike, where random decimals would cluster around ordinary sizes.
    double d = std::bit_cast<double>(rng());
    // Patterns for infinity and NaN are skipped, since they are written as null and cannot come
    // back as a double.
    if (!std::isfinite(d)) continue;
    // Without this the text would be appended to that of the round before and the parse would fail
    // on trailing characters.
    out.clear();
    write_double(d, out);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    // A whole double written without a fraction or exponent would come back as an integer, so the
    // kind is checked before the bits.
    ASSERT_TRUE(back->is_double()) << out;
    ASSERT_EQ(std::bit_cast<uint64_t>(back->as_double()), std::bit_cast<uint64_t>(d)) << out;
  }
}

// Inputs written by Python's json.dumps (indented, keys in insertion order,
// non-ASCII as \u escapes) and the compact text expected back, built by the
// same tool with sorted keys, raw UTF-8 and the float layout above.
struct TextCase {
  const char* input;
  const char* expected;
};
// The json delimiter lets the raw strings contain quotes and parentheses freely, and the
// backslashes reach the reader as written. Keys come out in the order of their UTF-8 bytes, so in
// the first case the empty key leads, then the one starting with a quote, then é and 中. Number
// texts change as well: 1e-05 is read and 0.00001 is written.
const TextCase kTextCases[] = {
    {R"json({
 "\u4e2d\f\u4e2d": true,
 "\"\t": {},
 "": true,
 "\u00e9b": "\u20acZ9a\u00df\u4e2d"
})json",
     R"json({"":true,"\"\t":{},"éb":"€Z9aß中","中\f中":true})json"},
    {R"json({
 "0\\": true,
 "\"\b\"\u00df0": {},
 "b\u001f\n\t/\u00df": {
  "": true
 },
 "\rZ\tZ\u001fZ": [
  0.0008166068017854025
 ],
 "b/\f\b\ud834\udd1e\u4e2d": 1e-05
})json",
     R"json({"\rZ\tZ\u001fZ":[0.0008166068017854025],"\"\b\"ß0":{},"0\\":true,"b\u001f\n\t/ß":{"":true},"b/\f\b𝄞中":0.00001})json"},
    {R"json({
 "": 1e+16,
 "a\r\u00df\"": false,
 "a\fZ": "\n Z\\\u20ac"
})json",
     R"json({"":1e+16,"a\fZ":"\n Z\\€","a\rß\"":false})json"},
    {R"json({
 "ZZZ90\ud834\udd1e": "\"\f\ud83d\ude00b\u0001\u00e9",
 "": -696,
 "\u4e2d": [
  false,
  -711,
  true,
  null
 ],
 "\u20ac\u00e9\rZ": [
  true
 ]
})json",
     R"json({"":-696,"ZZZ90𝄞":"\"\f😀b\u0001é","€é\rZ":[true],"中":[false,-711,true,null]})json"},
    {R"json({
 "\u001f9\u001f\u4e2d9\t": null,
 "\u20ac": null,
 "\n": {
  "b\ud83d\ude00\n": true,
  "\u00df": " \u001f\t\u00e9\b\r"
 },
 "b\ud834\udd1e /": {},
 "": "\u4e2d\u001f\b \u20ac"
})json",
     R"json({"":"中\u001f\b €","\n":{"b😀\n":true,"ß":" \u001f\té\b\r"},"\u001f9\u001f中9\t":null,"b𝄞 /":{},"€":null})json"},
    {R"json([
 true,
 "",
 "\r",
 {
  "\u00e9\f\u001f\fa\u001f": {
   "/": null
  },
  "\ud83d\ude00\u0001\"\u001f": null
 },
 0.00027431305938185527,
 5.618117462323433e-29
])json",
     R"json([true,"","\r",{"é\f\u001f\fa\u001f":{"/":null},"😀\u0001\"\u001f":null},0.00027431305938185527,5.618117462323433e-29])json"},
    {R"json([
 {},
 [
  null
 ],
 -1,
 {
  "": "/0\t\b",
  "\b\n\n\u0001\u4e2d": 708,
  "0\f\r": "\r"
 },
 "",
 null
])json",
     R"json([{},[null],-1,{"":"/0\t\b","\b\n\n\u0001中":708,"0\f\r":"\r"},"",null])json"},
    {R"json([
 "\t",
 null,
 " \u00df\ud834\udd1e0",
 "",
 false,
 "\u00e9\ud83d\ude00"
])json",
     R"json(["\t",null," ß𝄞0","",false,"é😀"])json"},
    {R"json([
 -0.0,
 "\u0001\n",
 "a\\\u00e9\u0001\u0001",
 "\ud83d\ude000",
 {
  "b\ud834\udd1e": [],
  "Z\u20ac\u001f": 0
 },
 null
])json",
     R"json([-0.0,"\u0001\n","a\\é\u0001\u0001","😀0",{"Z€\u001f":0,"b𝄞":[]},null])json"},
};

TEST(JsonWriterTest, RandomValuesMatchReferenceTexts) {
  for (const auto& c : kTextCases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(to_string(*v), c.expected);
    // Reading the compact text again must give an equal value, so nothing was lost in writing,
    // even if the expected text itself were wrong.
    auto again = parse(to_string(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

}  // namespace
}  // namespace quilfen::json
