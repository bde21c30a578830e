// Temporal values under the query language's comparison and sort: the
// order the sort keys give, equality by components, and incomparable
// kinds.
#include "exec/expr/compare.h"
#include "exec/expr/sort.h"
#include "temporal/temporal_test_util.h"
#include "temporal/values.h"

namespace quilfen::expr::testing {
namespace {

// Builds temporal values from text and checks their printed form, the stored __sort_key__ and how
// they compare and sort. The key alone does not settle the order: durations of opposite sign share
// a key, and years outside four digits have keys whose text order is not chronological, so the
// comparison is tested apart from the stored text. Equality results are compared as JSON text,
// which keeps false distinct from null. Times and datetimes with an offset are ordered by their
// UTC moment while their text keeps the offset.
TEST(TemporalOrder, TimeTextsAndKeys) {
  struct Case {
    const char* fn;
    const char* text;
    const char* str;
    const char* key;
  };
  // A time's key is its nanoseconds since midnight, zero-padded to 20 digits so that text order
  // equals number order. For 08:15:00.5+01:00 the UTC time is 07:15:00.5, which is 26100.5 seconds
  // or 26100500000000 nanoseconds. A result below midnight wraps into the day before, so
  // 00:30+01:00 gives 84600 seconds.
  const Case cases[] = {
      {"time", "12:00", "12:00Z", "00000043200000000000"},
      {"localtime", "12:00:01", "12:00:01", "00000043201000000000"},
      {"localtime", "10:00:00.000001", "10:00:00.000001", "00000036000000001000"},
      // 00:30+01:00 is 23:30 UTC: it orders after 23:00Z.
      {"time", "00:30+01:00", "00:30+01:00", "00000084600000000000"},
      {"time", "23:00Z", "23:00Z", "00000082800000000000"},
      {"time", "08:15:00.5+01:00", "08:15:00.5+01:00", "00000026100500000000"},
  };
  for (const auto& c : cases) {
    Value v = MakeText(c.fn, c.text);
    EXPECT_EQ(Text(v), c.str);
    // Field gives JSON text, so a string entry is compared with its quotes.
    EXPECT_EQ(Field(v, "__sort_key__"), std::string("\"") + c.key + "\"") << c.text;
  }
  EXPECT_EQ(compare_values(MakeText("time", "00:30+01:00"), MakeText("time", "23:00Z")),
            Order::Greater);
}

TEST(TemporalOrder, DateTimeEntriesAndInstantKeys) {
  Value a = MakeText("datetime", "2024-01-01T01:00+01:00");
  Value b = MakeText("datetime", "2024-01-01T00:00Z");
  EXPECT_EQ(Field(a, "__sort_key__"), "\"2024-01-01T00:00:00.000000000\"");
  EXPECT_EQ(Field(a, "__sort_key__"), Field(b, "__sort_key__"));
  // Equality follows the instant: 01:00+01:00 and 00:00Z are equal though their texts differ.
  EXPECT_EQ(json::to_string(values_equal(a, b)), "true");
  EXPECT_NE(Text(a), Text(b));

  Value z = MakeText("datetime", "2024-03-01T10:00");
  EXPECT_EQ(Text(z), "2024-03-01T10:00Z");
  EXPECT_EQ(Field(z, "timezone"), "\"Z\"");
  EXPECT_EQ(Field(z, "offsetSeconds"), "0");

  Value p = MakeText("datetime", "2024-03-01T10:00:30.25+01:00[Europe/Paris]");
  EXPECT_EQ(Text(p), "2024-03-01T10:00:30.25+01:00[Europe/Paris]");
  EXPECT_EQ(Field(p, "timezone"), "\"Europe/Paris\"");
  EXPECT_EQ(Field(p, "offset"), "\"+01:00\"");
  EXPECT_EQ(Field(p, "epochMillis"), "1709283630250");

  Value l = MakeText("localdatetime", "2024-03-01T10:00");
  EXPECT_EQ(Field(l, "timezone"), "<missing>");
  // With no zone the count is taken as if the clock time were UTC: 1709287200 is
  // 2024-03-01T10:00Z.
  EXPECT_EQ(Field(l, "epochSeconds"), "1709287200");
  // Before the epoch the counts truncate toward zero.
  Value before = Must(datetime_fromepochmillis(Value::integer(-1500)));
  // -1500 ms is -1.5 s, which truncates to -1; rounding down would give -2.
  EXPECT_EQ(Field(before, "epochSeconds"), "-1");
  EXPECT_EQ(Field(before, "epochMillis"), "-1500");
}

TEST(TemporalOrder, DurationsEqualOnlyWithEqualComponents) {
  Value plus = MakeText("duration", "P1D");
  Value minus = MakeText("duration", "P-1D");
  // The keys hold magnitudes, yet the values differ and order by sign.
  EXPECT_EQ(Field(plus, "__sort_key__"), Field(minus, "__sort_key__"));
  EXPECT_EQ(json::to_string(values_equal(plus, minus)), "false");
  EXPECT_EQ(compare_values(minus, plus), Order::Less);
  // A day and 24 hours are different components, so they are not equal even though both may span
  // the same time.
  EXPECT_EQ(json::to_string(values_equal(plus, MakeText("duration", "PT24H"))), "false");
  EXPECT_EQ(json::to_string(values_equal(plus, MakeText("duration", "P1D"))), "true");

  // By magnitude alone P-1D and P1D would tie and end up side by side; the expected order puts the
  // negative ones first, largest magnitude leading.
  std::vector<Value> values = {MakeText("duration", "PT1S"),  MakeText("duration", "P-1D"),
                               MakeText("duration", "P1M"),   MakeText("duration", "P1D"),
                               MakeText("duration", "PT-1S"), MakeText("duration", "P-1M")};
  stable_sort_values(values);
  std::string order;
  for (const Value& v : values) order += Text(v) + " ";
  EXPECT_EQ(order, "P-1M P-1D PT-1S PT1S P1D P1M ");
}

TEST(TemporalOrder, DatesOutsideYearsZeroToNineThousandOrderChronologically) {
  // Byte order would go wrong here: '+' sorts before '-' and both before digits, putting +10000
  // ahead of 0000, and -0005 would come before -0010. The sort has to read the signed year
  // instead.
  std::vector<Value> dates;
  for (const char* t : {"+10000-01-01", "2024-05-01", "-0005-06-01", "0000-01-01", "-0010-01-01",
                        "+999999999-01-01", "9999-12-31", "-0005-01-01", "+262142-12-31"}) {
    dates.push_back(MakeText("date", t));
  }
  stable_sort_values(dates);
  std::string order;
  for (const Value& v : dates) order += Text(v) + " ";
  EXPECT_EQ(order,
            "-0010-01-01 -0005-01-01 -0005-06-01 0000-01-01 2024-05-01 9999-12-31 +10000-01-01 "
            "+262142-12-31 +999999999-01-01 ");
  // The stored key keeps its text.
  EXPECT_EQ(Field(MakeText("date", "-0005-06-01"), "__sort_key__"), "\"-0005-06-01\"");
  EXPECT_EQ(compare_values(MakeText("date", "-0010-01-01"), MakeText("date", "-0005-01-01")),
            Order::Less);
  EXPECT_EQ(json::to_string(eval_comparison(MakeText("localdatetime", "+10000-01-01T00:00"),
                                            MakeText("localdatetime", "9999-12-31T23:59"),
                                            ComparisonOp::Gt)),
            "true");
  // DateTime keys hold the UTC instant: one before year 0 after its offset.
  EXPECT_EQ(compare_values(MakeText("datetime", "0000-01-01T00:30+01:00"),
                           MakeText("datetime", "0000-01-01T00:00Z")),
            Order::Less);
}

TEST(TemporalOrder, MixedTypesAreIncomparable) {
  Value d = MakeText("date", "2024-01-01");
  Value dt = MakeText("datetime", "2024-01-01T00:00");
  // Ordering gives no answer across types, but equality does: it is a plain false.
  EXPECT_EQ(compare_values(d, dt), Order::Incomparable);
  EXPECT_EQ(json::to_string(values_equal(d, dt)), "false");
}

}  // namespace
}  // namespace quilfen::expr::testing
