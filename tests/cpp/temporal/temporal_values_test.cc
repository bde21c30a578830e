// Temporal maps: texts, sort keys, components and readers (their order
// under the query language's comparison is tested with the evaluator, in
// tests/cpp/expr/temporal_order_test.cc).
#include "temporal/temporal_test_util.h"
#include "temporal/values.h"

namespace quilfen::expr::testing {
namespace {

// Each case reads a Time's zone back through its offset fields; the text may be given without a
// colon but is stored with one.
TEST(TemporalValues, TimeZoneEntries) {
  Value t = MakeText("time", "12:00+0530");
  EXPECT_EQ(Field(t, "offset"), "\"+05:30\"");
  // 5 hours 30 minutes is 5 * 3600 + 30 * 60 = 19800 seconds, and 19800 / 60 gives the 330 minutes
  // below.
  EXPECT_EQ(Field(t, "offsetSeconds"), "19800");
  EXPECT_EQ(Field(t, "offsetMinutes"), "330");
  // The reduced reading of Time offsets leaves out the seconds.
  Value s = Must(time_fn(Json(R"({"hour": 12, "timezone": "+01:00:30"})")));
  EXPECT_EQ(Field(s, "offset"), "\"+01:00:30\"");
  // The full offset would be 3630 seconds, so the text and the number differ here on purpose.
  EXPECT_EQ(Field(s, "offsetSeconds"), "3600");
  // A zone name is kept as the offset text of a Time, with offset 0.
  Value n = MakeText("time", "12:00[Europe/Paris]");
  EXPECT_EQ(Field(n, "offset"), "\"Europe/Paris\"");
  EXPECT_EQ(Field(n, "offsetSeconds"), "0");
}

TEST(TemporalValues, DurationTextsAndComponents) {
  struct Case {
    // Seconds and nanos are added before the text is made, so a negative duration may carry
    // positive nanos: -91 s + 0.5 s = -90.5 s, written -1M-30.5S. Nanos of a second or more carry
    // over (1.5S), hours do not carry into days (PT25H), and months split by twelve (14 is 1Y2M).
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
  // The components show the stored parts, not the text's -0.5S: "seconds" stays -1 and the
  // positive half second is in "nanosecondsOfSecond". Only the total joins them: -1000 + 500 =
  // -500 ms.
  Value d = duration_value(0, 0, -1, 500'000'000);
  EXPECT_EQ(Field(d, "seconds"), "-1");
  EXPECT_EQ(Field(d, "nanosecondsOfSecond"), "500000000");
  EXPECT_EQ(Field(d, "milliseconds"), "-500");

  // Division truncates toward zero and remainders keep the sign: -14 months are -4 quarters and -2
  // months, and -4 quarters leave 0 of a year. Months, days and seconds never mix: 10 days are 1
  // week and 3 days, while 93784 s = 26 h + 3 min + 4 s, with hoursOfDay 26 - 24 = 2.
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
  // The nanos alone are -9223372037 s plus 145224192 ns. The seconds are already at the minimum,
  // so that carry saturates, but the remainder is still added: -8 s + 0.145224192 s gives the
  // final -7.854775808S.
  EXPECT_EQ(Text(duration_value(INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN)),
            "P-768614336404564650Y-8M-9223372036854775808DT-2562047788015215H-30M-7.854775808S");
}

TEST(TemporalValues, Readers) {
  // A month or day of 0 reads as 1, like a field left at its default.
  auto ok = date_of(Json(R"({"year": 2024, "month": 0, "day": 0})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(format_date(*ok), "2024-01-01");
  // Invalid fields give an error that prints them as read, so the missing day appears as 0 and not
  // as the 1 it would default to.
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
  // time_of reports no error: a field out of range turns the whole time into midnight. In a plain
  // map the fractions add up, 2 * 1000000 + 3 * 1000 + 4 = 2003004 ns. Nanos of a full second or
  // more are accepted after second 59, as a leap second, but not after 58.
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
  // Only the integer survives. The string, the fraction 1.5 and 2^64 - 1, which does not fit
  // int64_t, each read as 0 without spoiling the other parts.
  EXPECT_EQ(p.months, 1);
  EXPECT_EQ(p.days, 0);
  EXPECT_EQ(p.seconds, 0);
  EXPECT_EQ(p.nanos, 0);
  EXPECT_TRUE(is_temporal_type("LocalDateTime"));
  EXPECT_FALSE(is_temporal_type("Duration"));
}

TEST(TemporalValues, WideLocalDateTime) {
  // date_of refuses the year 300000 in a map, yet the text form of a LocalDateTime takes it; the
  // sign is kept when it is written back.
  Value v = MakeText("localdatetime", "+300000-01-01T12:00");
  EXPECT_EQ(Text(v), "+300000-01-01T12:00:00");
  EXPECT_EQ(Field(v, "hour"), "12");
  // 300000 is divisible by 400, so February 29 exists in this year. A fraction is written with
  // nine digits.
  EXPECT_EQ(Text(MakeText("localdatetime", "-300000-02-29T01:02:03.5")),
            "-300000-02-29T01:02:03.500000000");
  Value d = MakeText("date", "+999999999-12-31");
  EXPECT_EQ(Field(d, "week"), "53");
  EXPECT_EQ(Field(d, "weekYear"), "999999999");
  EXPECT_EQ(Field(d, "quarter"), "4");
  // The last quarter has 31 + 30 + 31 = 92 days.
  EXPECT_EQ(Field(d, "dayOfQuarter"), "92");
}

}  // namespace
}  // namespace quilfen::expr::testing
