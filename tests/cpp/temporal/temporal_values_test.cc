// Temporal maps: texts, sort keys, components, readers and their order.
#include "exec/expr/compare.h"
#include "exec/expr/sort.h"
#include "temporal/temporal_test_util.h"
#include "temporal/values.h"

namespace quilfen::expr::testing {
namespace {

TEST(TemporalValues, TimeTextsAndKeys) {
  struct Case {
    const char* fn;
    const char* text;
    const char* str;
    const char* key;
  };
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
    EXPECT_EQ(Field(v, "__sort_key__"), std::string("\"") + c.key + "\"") << c.text;
  }
  EXPECT_EQ(compare_values(MakeText("time", "00:30+01:00"), MakeText("time", "23:00Z")),
            Order::Greater);
}

TEST(TemporalValues, TimeZoneEntries) {
  Value t = MakeText("time", "12:00+0530");
  EXPECT_EQ(Field(t, "offset"), "\"+05:30\"");
  EXPECT_EQ(Field(t, "offsetSeconds"), "19800");
  EXPECT_EQ(Field(t, "offsetMinutes"), "330");
  // The reduced reading of Time offsets leaves out the seconds.
  Value s = Must(time_fn(Json(R"({"hour": 12, "timezone": "+01:00:30"})")));
  EXPECT_EQ(Field(s, "offset"), "\"+01:00:30\"");
  EXPECT_EQ(Field(s, "offsetSeconds"), "3600");
  // A zone name is kept as the offset text of a Time, with offset 0.
  Value n = MakeText("time", "12:00[Europe/Paris]");
  EXPECT_EQ(Field(n, "offset"), "\"Europe/Paris\"");
  EXPECT_EQ(Field(n, "offsetSeconds"), "0");
}

TEST(TemporalValues, DateTimeEntriesAndInstantKeys) {
  Value a = MakeText("datetime", "2024-01-01T01:00+01:00");
  Value b = MakeText("datetime", "2024-01-01T00:00Z");
  EXPECT_EQ(Field(a, "__sort_key__"), "\"2024-01-01T00:00:00.000000000\"");
  EXPECT_EQ(Field(a, "__sort_key__"), Field(b, "__sort_key__"));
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
  EXPECT_EQ(Field(l, "epochSeconds"), "1709287200");
  // Before the epoch the counts truncate toward zero.
  Value before = Must(datetime_fromepochmillis(Value::integer(-1500)));
  EXPECT_EQ(Field(before, "epochSeconds"), "-1");
  EXPECT_EQ(Field(before, "epochMillis"), "-1500");
}

TEST(TemporalValues, DurationTextsAndComponents) {
  struct Case {
    int64_t months, days, seconds, nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 90, 0, "PT1M30S"},
      {0, 0, -91, 500'000'000, "PT-1M-30.5S"},
      {0, 0, -1, 500'000'000, "PT-0.5S"},
      {0, 0, 90'000, 0, "PT25H"},
      {14, 3, 0, 0, "P1Y2M3D"},
      {0, 0, 0, 0, "PT0S"},
      {-14, -3, -3600, 0, "P-1Y-2M-3DT-1H"},
      {0, 0, 0, 1'500'000'000, "PT1.5S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(duration_value(c.months, c.days, c.seconds, c.nanos)), c.text);
  }
  Value d = duration_value(0, 0, -1, 500'000'000);
  EXPECT_EQ(Field(d, "seconds"), "-1");
  EXPECT_EQ(Field(d, "nanosecondsOfSecond"), "500000000");
  EXPECT_EQ(Field(d, "milliseconds"), "-500");

  Value big = duration_value(-14, 10, 93'784, 5);
  const std::pair<const char*, const char*> fields[] = {{"years", "-1"},
                                                        {"quarters", "-4"},
                                                        {"monthsOfYear", "-2"},
                                                        {"quartersOfYear", "0"},
                                                        {"monthsOfQuarter", "-2"},
                                                        {"weeks", "1"},
                                                        {"daysOfWeek", "3"},
                                                        {"hours", "26"},
                                                        {"hoursOfDay", "2"},
                                                        {"minutesOfHour", "3"},
                                                        {"secondsOfMinute", "4"},
                                                        {"nanoseconds", "93784000000005"},
                                                        {"microsecondsOfSecond", "0"}};
  for (auto [key, want] : fields) EXPECT_EQ(Field(big, key), want) << key;

  // The products saturate instead of overflowing.
  Value huge = duration_value(0, 0, INT64_MAX, 0);
  EXPECT_EQ(Field(huge, "nanoseconds"), std::to_string(INT64_MAX));
  EXPECT_EQ(Field(duration_value(0, 0, INT64_MIN, 0), "milliseconds"), std::to_string(INT64_MIN));
  EXPECT_EQ(Text(duration_value(INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN)),
            "P-768614336404564650Y-8M-9223372036854775808DT-2562047788015215H-30M-7.854775808S");
}

TEST(TemporalValues, DurationsEqualOnlyWithEqualComponents) {
  Value plus = MakeText("duration", "P1D");
  Value minus = MakeText("duration", "P-1D");
  // The keys hold magnitudes, yet the values differ and order by sign.
  EXPECT_EQ(Field(plus, "__sort_key__"), Field(minus, "__sort_key__"));
  EXPECT_EQ(json::to_string(values_equal(plus, minus)), "false");
  EXPECT_EQ(compare_values(minus, plus), Order::Less);
  EXPECT_EQ(json::to_string(values_equal(plus, MakeText("duration", "PT24H"))), "false");
  EXPECT_EQ(json::to_string(values_equal(plus, MakeText("duration", "P1D"))), "true");

  std::vector<Value> values = {MakeText("duration", "PT1S"),  MakeText("duration", "P-1D"),
                               MakeText("duration", "P1M"),   MakeText("duration", "P1D"),
                               MakeText("duration", "PT-1S"), MakeText("duration", "P-1M")};
  stable_sort_values(values);
  std::string order;
  for (const Value& v : values) order += Text(v) + " ";
  EXPECT_EQ(order, "P-1M P-1D PT-1S PT1S P1D P1M ");
}

TEST(TemporalValues, DatesOutsideYearsZeroToNineThousandOrderChronologically) {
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

TEST(TemporalValues, MixedTypesAreIncomparable) {
  Value d = MakeText("date", "2024-01-01");
  Value dt = MakeText("datetime", "2024-01-01T00:00");
  EXPECT_EQ(compare_values(d, dt), Order::Incomparable);
  EXPECT_EQ(json::to_string(values_equal(d, dt)), "false");
}

TEST(TemporalValues, Readers) {
  auto ok = date_of(Json(R"({"year": 2024, "month": 0, "day": 0})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(format_date(*ok), "2024-01-01");
  EXPECT_EQ(date_of(Json(R"({"year": 2024, "month": 13})")).error(),
            "invalid date fields: 2024-13-0");
  EXPECT_EQ(date_of(Json(R"({"year": 2023, "month": 2, "day": 29})")).error(),
            "invalid date fields: 2023-2-29");
  EXPECT_EQ(date_of(Json(R"({"year": 300000, "month": 1, "day": 1})")).error(),
            "invalid date fields: 300000-1-1");

  struct TimeCase {
    const char* map;
    int64_t second, nanos;
  };
  const TimeCase times[] = {
      {R"({"hour": 25})", 0, 0},
      {R"({"hour": 10, "minute": -1})", 0, 0},
      {R"({"hour": 1, "millisecond": 2, "microsecond": 3, "nanosecond": 4})", 3600, 2'003'004},
      // A temporal map reads its "nanosecond" alone.
      {R"({"__type__": "LocalTime", "hour": 1, "millisecond": 2, "nanosecond": 4})", 3600, 4},
      {R"({"second": 59, "nanosecond": 1999999999})", 59, 1'999'999'999},
      {R"({"second": 58, "nanosecond": 1000000000})", 0, 0},
  };
  for (const auto& c : times) {
    EXPECT_EQ(time_of(Json(c.map)), (TimeOfDay{c.second, c.nanos})) << c.map;
  }
  DurationParts p = duration_parts(Json(R"({"months": 1, "days": "x", "seconds": 1.5,
                                             "nanosecondsOfSecond": 18446744073709551615})"));
  EXPECT_EQ(p.months, 1);
  EXPECT_EQ(p.days, 0);
  EXPECT_EQ(p.seconds, 0);
  EXPECT_EQ(p.nanos, 0);
  EXPECT_TRUE(is_temporal_type("LocalDateTime"));
  EXPECT_FALSE(is_temporal_type("Duration"));
}

TEST(TemporalValues, WideLocalDateTime) {
  Value v = MakeText("localdatetime", "+300000-01-01T12:00");
  EXPECT_EQ(Text(v), "+300000-01-01T12:00:00");
  EXPECT_EQ(Field(v, "hour"), "12");
  EXPECT_EQ(Text(MakeText("localdatetime", "-300000-02-29T01:02:03.5")),
            "-300000-02-29T01:02:03.500000000");
  Value d = MakeText("date", "+999999999-12-31");
  EXPECT_EQ(Field(d, "week"), "53");
  EXPECT_EQ(Field(d, "weekYear"), "999999999");
  EXPECT_EQ(Field(d, "quarter"), "4");
  EXPECT_EQ(Field(d, "dayOfQuarter"), "92");
}

}  // namespace
}  // namespace quilfen::expr::testing
