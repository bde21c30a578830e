// Durations, temporal arithmetic, truncation, durations between values,
// epoch conversions and the statement clock.
#include "temporal/temporal_test_util.h"
#include "temporal/values.h"

namespace quilfen::expr::testing {
namespace {

// Pins down temporal results as text. Operands are built from text or JSON by D, MakeText and
// Json, go through the function or operator under test, and come back through Text, Op or Field,
// so an expectation is a formatted value, "null", an "error: " message or, from Op, "no rule". The
// last two differ: "no rule" leaves the operand pair to the caller, while an error means the
// operation applied and failed. Tables of cases run through one loop that streams the inputs into
// the failure message. The tests share no state, and the clock test passes its instant in, so
// order does not matter.
Value D(std::string_view text) { return MakeText("duration", text); }

// Fractions spill into smaller units: half a month is half of the average 30.436875 days, 1314873
// seconds, which gives 15 days and 18873 seconds, or 5:14:33. Weeks become days, years become 12
// months, and the sign stays on each part. An unknown unit letter, as in "P1Q", adds nothing
// instead of failing.
TEST(TemporalDuration, Texts) {
  // The dashed and colon forms need exactly three fields in each segment, so "1-2" and "1:2" fail
  // as whole segments, while a bad field among three is named by itself. Messages quote the
  // trimmed text, which is why two blanks are reported as ''. The last row overflows when its
  // years are turned into months.
  const std::pair<const char*, const char*> cases[] = {
      {"PT1H30M", "PT1H30M"},
      {"P1.5D", "P1DT12H"},
      {"P0.5M", "P15DT5H14M33S"},
      {"P1Y2M3DT4H5M6.789S", "P1Y2M3DT4H5M6.789S"},
      {"P0001-02-03T04:05:06.5", "P1Y2M3DT4H5M6.5S"},
      {"P2W", "P14D"},
      {" P1D ", "P1D"},
      {"P", "PT0S"},
      {"P1Q", "PT0S"},
      {"PT-1M-30.5S", "PT-1M-30.5S"},
      {"P1-2T3:4:5", "error: invalid duration date segment: '1-2'"},
      {"PT1:2", "error: invalid duration time segment: '1:2'"},
      {"P1-+-3", "error: invalid duration field: '+'"},
      {"PT1:2:x", "error: invalid duration seconds field: 'x'"},
      {"PT1:y:3", "error: invalid duration field: 'y'"},
      {"P1-2-3T1:2:3.25", "P1Y2M3DT1H2M3.25S"},
      {"1D", "error: invalid duration string: '1D'"},
      {"  ", "error: invalid duration string: ''"},
      {"P9223372036854775807-0-0", "error: temporal value out of range"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(Text(duration_fn(Str(text))), want) << text;
  Value d = D("P1Y2M3DT4H5M6.789S");
  // Years fold into months: 1 * 12 + 2 = 14. Days stay apart from both months and seconds, since
  // neither a month nor a calendar day has a fixed length.
  EXPECT_EQ(Field(d, "months"), "14");
  EXPECT_EQ(Field(d, "days"), "3");
  // The whole time part in seconds, 4 * 3600 + 5 * 60 + 6 = 14706; the fraction .789 is held
  // separately as nanoseconds.
  EXPECT_EQ(Field(d, "seconds"), "14706");
  EXPECT_EQ(Field(d, "nanosecondsOfSecond"), "789000000");
}

// A map field that is not a number counts as absent, so {"days": "x"} is a zero duration. Mixed
// signs are summed within the time part: -60 s + 1.5 ms + 3 ns = -59.998499997 s.
TEST(TemporalDuration, Maps) {
  // The 1e300 row saturates where a text such as "P9223372036854775807-0-0" is an error: the time
  // part stops at INT64_MAX nanoseconds, 9223372036.854775807 s, which prints as 2562047 hours, 47
  // minutes and 16.85... seconds.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hours": 1.5})", "PT1H30M"},
      {R"({"months": 1.5})", "P1M15DT5H14M33S"},
      {R"({"days": "x"})", "PT0S"},
      {R"({"years": 1, "weeks": 2, "minutes": -1, "milliseconds": 1.5, "nanoseconds": 3})",
       "P1Y14DT-59.998499997S"},
      {R"({"seconds": 1e300})", "PT2562047H47M16.854775807S"},
  };
  for (auto [map, want] : cases) EXPECT_EQ(Text(duration_fn(Json(map))), want) << map;
  // A Duration read as a map adds its weeks to its days.
  EXPECT_EQ(Text(duration_fn(D("P8D"))), "P15D");
}

// Scaling accepts the number on either side of '*' but only on the right of '/'. Months that do
// not divide evenly cascade down as in the constructor, so P1M / 2 equals P0.5M. Addition works
// part by part and never turns 30 days into a month.
TEST(TemporalArithmetic, DurationOperators) {
  EXPECT_EQ(Op(D("PT1H"), '*', Value::integer(2)), "PT2H");
  EXPECT_EQ(Op(Value::integer(2), '*', D("PT1H")), "PT2H");
  EXPECT_EQ(Op(D("P1M"), '/', Value::integer(2)), "P15DT5H14M33S");
  EXPECT_EQ(Op(D("P1D"), '*', Value::real(-0.5)), "PT-12H");
  EXPECT_EQ(Op(Value::integer(2), '/', D("PT1H")), "no rule");
  EXPECT_EQ(Op(D("P1M"), '+', D("P30D")), "P1M30D");
  // The time part is subtracted as a whole, 1 s - 1.5 s = -0.5 s, so the sign lands on the
  // fraction and no borrow from another part shows.
  EXPECT_EQ(Op(D("PT1S"), '-', D("PT1.5S")), "PT-0.5S");
  // Division by zero saturates the parts instead of failing.
  EXPECT_EQ(Field(Must(*temporal_arithmetic(D("PT1S"), Value::integer(0), '/')), "seconds"),
            std::to_string(INT64_MAX / 1'000'000'000));
  // Addition and subtraction report overflow of a part, unlike the scaling above, which saturates.
  // One more month than INT64_MAX has no representation, and wrapping would turn a huge duration
  // negative.
  EXPECT_EQ(Op(duration_value(INT64_MAX, 0, 0, 0), '+', D("P1M")),
            "error: temporal value out of range");
  EXPECT_EQ(Op(duration_value(0, 0, INT64_MIN, 0), '-', D("PT1S")),
            "error: temporal value out of range");
}

// Months are applied first and the day is clamped to the target month, then days and time follow.
// For 2024-01-31T23:00 + P1MT2H that means 2024-02-29T23:00, then two hours on to
// 2024-03-01T01:00. Applying the time first would start from February 1 and end in March on
// another hour.
TEST(TemporalArithmetic, TemporalPlusDuration) {
  struct Case {
    const char* fn;
    const char* value;
    char op;
    const char* duration;
    const char* expected;
  };
  // A date takes just the whole days of a time part, cut toward zero: PT1H moves nothing and PT25H
  // moves one day, in both directions. Times of day wrap at midnight and ignore days. Zoned values
  // move on the wall clock, so PT24H across the Paris change still reads 12:00 with the new
  // offset. The dates +262142-12-31 and -262143-01-01 are the ends of the supported range;
  // stepping over either is an error.
  const Case cases[] = {
      {"date", "2024-01-31", '+', "P1M", "2024-02-29"},
      {"date", "2024-03-01", '-', "PT1H", "2024-03-01"},
      {"date", "2024-03-01", '+', "PT25H", "2024-03-02"},
      {"date", "2024-03-01", '-', "PT25H", "2024-02-29"},
      {"localtime", "23:30", '+', "PT1H", "00:30"},
      {"time", "23:30", '+', "P1D", "23:30Z"},
      {"time", "00:30+01:00", '-', "PT1H", "23:30+01:00"},
      {"datetime", "2024-03-30T12:00[Europe/Paris]", '+', "P1D",
       "2024-03-31T12:00+02:00[Europe/Paris]"},
      {"datetime", "2024-03-30T12:00[Europe/Paris]", '+', "PT24H",
       "2024-03-31T12:00+02:00[Europe/Paris]"},
      {"localdatetime", "2024-01-31T23:00", '+', "P1MT2H", "2024-03-01T01:00"},
      {"localdatetime", "2024-01-01T00:00", '-', "PT0.000000001S", "2023-12-31T23:59:59.999999999"},
      {"datetime", "2024-01-01T00:00+05:00", '+', "PT1H", "2024-01-01T01:00+05:00"},
      {"date", "+262142-12-31", '+', "P1D", "error: temporal value out of range"},
      {"date", "-262143-01-01", '-', "P1M", "error: temporal value out of range"},
      {"date", "2024-01-01", '+', "P9223372036854775807D", "error: temporal value out of range"},
      {"localdatetime", "2024-01-01T00:00", '+', "PT9223372036854775807S",
       "error: temporal value out of range"},
  };
  // The operands and the operator are streamed into the failure text, since a table row has no
  // line of its own in the report.
  for (const auto& c : cases) {
    EXPECT_EQ(Op(MakeText(c.fn, c.value), c.op, D(c.duration)), c.expected)
        << c.value << " " << c.op << " " << c.duration;
  }
  Value d = D("P1D");
  // Addition commutes, so the duration may stand on the left; subtracting a date from a duration
  // has no meaning and therefore no rule.
  EXPECT_EQ(Op(d, '+', MakeText("date", "2024-02-28")), "2024-02-29");
  EXPECT_EQ(Op(d, '-', MakeText("date", "2024-02-28")), "no rule");
  // Invalid date fields and wide dates leave the operator to its type error.
  EXPECT_EQ(Op(Json(R"({"__type__": "Date", "year": 2024, "month": 13})"), '+', d), "no rule");
  // This year can be written and parsed as a date but lies beyond the range that arithmetic
  // supports, so the pair is declined before any calculation, not reported as out of range.
  EXPECT_EQ(Op(MakeText("date", "+999999999-01-01"), '+', d), "no rule");
  EXPECT_EQ(Op(MakeText("date", "2024-01-01"), '+', Value::integer(1)), "no rule");
}

// Unless both sides are zoned, a difference is given in whole days: March 10 23:00 minus March 1
// 01:00 is P9D, although 22 hours remain. The same clock readings with zones on both sides give
// P9DT22H below.
TEST(TemporalArithmetic, DateDifferences) {
  EXPECT_EQ(Op(MakeText("date", "2024-03-10"), '-', MakeText("date", "2024-03-01")), "P9D");
  EXPECT_EQ(Op(MakeText("localdatetime", "2024-03-10T23:00"), '-',
               MakeText("localdatetime", "2024-03-01T01:00")),
            "P9D");
  // One side is a plain date, so the zone and the 23:00 of the other side do not show in the
  // result.
  EXPECT_EQ(Op(MakeText("date", "2024-03-10"), '-', MakeText("datetime", "2024-03-11T23:00Z")),
            "P-1D");
  // Two zoned values are instants: offsets and times count.
  EXPECT_EQ(
      Op(MakeText("datetime", "2024-03-10T23:00Z"), '-', MakeText("datetime", "2024-03-01T01:00Z")),
      "P9DT22H");
  // Midnight at +01:00 is 23:00Z of the previous day, one hour before midnight UTC, hence the
  // negative hour although the wall clocks agree.
  EXPECT_EQ(Op(MakeText("datetime", "2024-01-01T00:00+01:00"), '-',
               MakeText("datetime", "2024-01-01T00:00Z")),
            "PT-1H");
  EXPECT_EQ(Op(MakeText("time", "10:00"), '-', MakeText("time", "09:00")), "no rule");
}

// Truncation cuts the value to the unit first and then applies the override fields. For week with
// dayOfWeek 3 and year 2023, Friday 2024-05-17 goes back to Monday the 13th, on to Wednesday the
// 15th, and then the year is replaced, giving 2023-05-15.
TEST(TemporalTruncate, Rules) {
  struct Case {
    const char* name;
    const char* unit;
    const char* fn;
    const char* value;
    const char* fields;  // nullptr: no third argument
    const char* expected;
  };
  // Units ignore case, and an unknown unit leaves the value as it is. Years are cut toward zero,
  // so decade turns -15 into -10, not -20. A week year starts on the Monday of ISO week 1:
  // 2021-01-01 belongs to week year 2020, which began on 2019-12-30. A dayOfWeek of 9 is ignored,
  // yet a day of 32 is an error. With the unit hour a "day" override has no effect. A value
  // without a date keeps its own type, whatever the function name asks for.
  const Case cases[] = {
      {"date.truncate", "month", "date", "2024-05-17", nullptr, "2024-05-01"},
      {"date.truncate", "QUARTER", "date", "2024-05-17", nullptr, "2024-04-01"},
      {"date.truncate", "week", "date", "2024-05-17", nullptr, "2024-05-13"},
      {"date.truncate", "week", "date", "2024-05-17", R"({"dayOfWeek": 3})", "2024-05-15"},
      {"date.truncate", "week", "date", "2024-05-17", R"({"dayOfWeek": 9})", "2024-05-13"},
      {"date.truncate", "week", "date", "2024-05-17", R"({"dayOfWeek": 3, "year": 2023})",
       "2023-05-15"},
      {"date.truncate", "weekyear", "date", "2021-01-01", nullptr, "2019-12-30"},
      {"date.truncate", "decade", "date", "2024-05-17", nullptr, "2020-01-01"},
      {"date.truncate", "decade", "date", "-0015-05-17", nullptr, "-0010-01-01"},
      {"date.truncate", "millennium", "date", "2024-05-17", nullptr, "2000-01-01"},
      {"date.truncate", "century", "date", "+12345-05-17", nullptr, "+12300-01-01"},
      {"date.truncate", "fortnight", "date", "2024-05-17", nullptr, "2024-05-17"},
      {"date.truncate", "month", "date", "2024-05-17", R"({"day": 10})", "2024-05-10"},
      {"date.truncate", "month", "date", "2024-05-17", R"({"day": 32})",
       "error: invalid date override: 2024-5-32"},
      {"date.truncate", "hour", "datetime", "2024-05-17T10:45Z", nullptr, "2024-05-17"},
      {"datetime.truncate", "hour", "datetime", "2024-05-17T10:45:30.5+02:00", nullptr,
       "2024-05-17T10:00+02:00"},
      {"datetime.truncate", "day", "datetime", "2024-05-17T10:45:30.5+02:00", nullptr,
       "2024-05-17T00:00+02:00"},
      {"datetime.truncate", "day", "datetime", "2024-05-17T10:45+02:00",
       R"({"timezone": "Europe/Paris", "hour": 9})", "2024-05-17T09:00+02:00[Europe/Paris]"},
      {"datetime.truncate", "hour", "localdatetime", "2024-05-17T10:45",
       R"({"minute": 5, "day": 1})", "2024-05-17T10:05Z"},
      {"datetime.truncate", "month", "date", "2024-05-17", nullptr, "2024-05-01T00:00Z"},
      {"localdatetime.truncate", "minute", "datetime", "2024-05-17T10:45:30Z", nullptr,
       "2024-05-17T10:45"},
      {"time.truncate", "hour", "datetime", "2024-05-17T10:45Z", nullptr, "10:00Z"},
      {"time.truncate", "second", "localtime", "10:45:30.123", nullptr, "10:45:30Z"},
      {"time.truncate", "minute", "time", "10:45:30+05:00", R"({"timezone": "+01:00"})",
       "10:45+01:00"},
      {"localtime.truncate", "millisecond", "time", "10:45:30.123456789+05:00", nullptr,
       "10:45:30.123"},
      {"datetime.truncate", "day", "time", "10:45:30+05:00", nullptr, "00:00+05:00"},
      {"date.truncate", "microsecond", "localtime", "10:45:30.123456789", nullptr,
       "10:45:30.123456"},
      {"date.truncate", "week", "date", "-262143-01-01", nullptr,
       "error: temporal value out of range"},
  };
  for (const auto& c : cases) {
    // The empty Value is just a placeholder; the null pointer passed below is what says that there
    // was no third argument.
    Value fields = c.fields ? Json(c.fields) : Value();
    EXPECT_EQ(Text(truncate_temporal(c.name, Str(c.unit), MakeText(c.fn, c.value),
                                     c.fields ? &fields : nullptr)),
              c.expected)
        << c.name << " " << c.unit << " " << c.value;
  }
  Value d = MakeText("date", "2024-05-17");
  EXPECT_EQ(Text(truncate_temporal("date.truncate", Value::integer(1), d, nullptr)),
            "error: date.truncate() unit must be a string");
  // Values that cannot be truncated come back unchanged: a plain number, null and a duration are
  // not errors. The unit, by contrast, has to be a string.
  EXPECT_EQ(Text(truncate_temporal("date.truncate", Str("day"), Value::integer(42), nullptr)),
            "42");
  EXPECT_EQ(Text(truncate_temporal("date.truncate", Str("month"), Value::null(), nullptr)), "null");
  EXPECT_EQ(Text(truncate_temporal("date.truncate", Str("day"), D("P1D"), nullptr)), "P1D");
  Value not_a_map = Value::integer(5);
  // A third argument that is not a map behaves like a missing one, so the month is cut and nothing
  // is overridden.
  EXPECT_EQ(Text(truncate_temporal("date.truncate", Str("month"), d, &not_a_map)), "2024-05-01");
}

TEST(TemporalTruncate, TimeOfDay) {
  // The first member counts seconds since midnight, the second nanoseconds: 12:34:56.789123456 is
  // 45296 and 789123456. Three distinct digit groups make it visible which unit was cut.
  TimeOfDay t{12 * 3600 + 34 * 60 + 56, 789'123'456};
  const std::pair<const char*, TimeOfDay> cases[] = {
      {"hour", {12 * 3600, 0}},
      {"minute", {12 * 3600 + 34 * 60, 0}},
      {"second", {t.second, 0}},
      {"millisecond", {t.second, 789'000'000}},
      {"microsecond", {t.second, 789'123'000}},
      {"nanosecond", t},
      {"day", {0, 0}},
  };
  for (auto [unit, want] : cases) EXPECT_EQ(truncate_time_of_day(t, unit), want) << unit;
  // Whole milliseconds beyond a second exist only in a leap second.
  EXPECT_EQ(truncate_time_of_day({59, 1'500'000'001}, "millisecond"),
            (TimeOfDay{59, 1'500'000'000}));
  // Second 58 cannot carry a leap second, so its 1.5 billion nanoseconds are no valid time and the
  // value is returned untouched.
  EXPECT_EQ(truncate_time_of_day({58, 1'500'000'001}, "millisecond"),
            (TimeOfDay{58, 1'500'000'001}));
}

// The span runs from a to b. A negative one is measured from the earlier value and then negated:
// for 2015-03-01 to 2015-01-15, January 15 plus one month is February 15, 14 more days reach March
// 1, and the answer is P-1M-14D. Counting back from March 1 would give 17 days instead.
TEST(TemporalBetween, Rules) {
  struct Case {
    const char* name;
    const char* fa;
    const char* a;
    const char* fb;
    const char* b;
    const char* expected;
  };
  // The indays form compares dates, so 12 hours back across midnight is P-1D, not zero. Noon to
  // noon over the Paris spring change is PT23H because real time counts here, unlike in addition.
  // When one side has no date, clock times alone are compared, and indays and inmonths are zero.
  // The last row equals the distance from 2024-01-01 back to 1970-01-01, 54 years.
  const Case cases[] = {
      {"duration.between", "date", "2024-01-31", "date", "2024-03-01", "P1M1D"},
      {"duration.between", "date", "2024-03-01", "date", "2024-01-31", "P-1M-1D"},
      {"duration.between", "date", "2015-03-01", "date", "2015-01-15", "P-1M-14D"},
      {"duration.indays", "date", "2024-01-01", "date", "2024-03-01", "P60D"},
      {"duration.indays", "localdatetime", "2024-01-02T00:00", "localdatetime", "2024-01-01T12:00",
       "P-1D"},
      {"duration.inmonths", "date", "2024-01-15", "date", "2024-01-10", "PT0S"},
      {"duration.inmonths", "date", "2024-01-31", "date", "2024-02-29", "P1M"},
      {"duration.inmonths", "date", "2024-03-15", "date", "2024-01-20", "P-1M"},
      // Two zoned values are instants (b is brought to a's offset).
      {"duration.inseconds", "datetime", "2024-01-01T00:00+01:00", "datetime", "2024-01-01T00:00Z",
       "PT1H"},
      {"duration.between", "datetime", "2024-03-30T12:00[Europe/Paris]", "datetime",
       "2024-03-31T12:00[Europe/Paris]", "PT23H"},
      {"duration.indays", "datetime", "2024-01-02T00:00+01:00", "datetime",
       "2024-01-01T00:00-12:00", "P-1D"},
      // A local value against a zoned one: wall clocks.
      {"duration.inseconds", "localdatetime", "2024-01-01T00:00", "datetime",
       "2024-01-01T00:00+05:00", "PT0S"},
      {"duration.between", "time", "10:00+01:00", "time", "10:00Z", "PT1H"},
      {"duration.indays", "time", "10:00", "time", "12:00", "PT0S"},
      {"duration.inmonths", "time", "10:00", "time", "12:00", "PT0S"},
      // A local time is taken in the other operand's zone.
      {"duration.between", "localtime", "10:00", "time", "10:00+02:00", "PT0S"},
      {"duration.between", "localtime", "12:00", "datetime", "2024-07-01T10:00[Europe/Paris]",
       "PT-2H"},
      {"duration.inseconds", "time", "23:00Z", "localdatetime", "2024-01-01T01:00", "PT-22H"},
      {"duration.between", "date", "2024-01-01", "duration", "P1D", "P-54Y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(duration_between(c.name, MakeText(c.fa, c.a), MakeText(c.fb, c.b))), c.expected)
        << c.name << " " << c.a << " " << c.b;
  }
  Value date = MakeText("date", "2024-01-01");
  // A non-temporal operand yields a zero duration, but null still propagates as null.
  EXPECT_EQ(Text(duration_between("duration.between", Value::integer(42), date)), "PT0S");
  EXPECT_EQ(Text(duration_between("duration.between", Value::null(), date)), "null");
  // One side with invalid fields: measured on the stored fields.
  Value odd = Json(R"({"__type__": "Date", "year": 2024, "month": 14, "day": 1})");
  // Month 14 of 2024 rolls over to February 2025: 366 days of 2024 plus 31 of January make 397.
  EXPECT_EQ(Text(duration_between("duration.indays", date, odd)), "P397D");
  // Unlike the arithmetic operators, this accepts years far outside the supported date range:
  // 999999999 - 2024 = 999997975.
  EXPECT_EQ(Text(duration_between("duration.between", date, MakeText("date", "+999999999-01-01"))),
            "P999997975Y");
}

TEST(TemporalCalendar, Difference) {
  // Takes times as whole seconds of the day and returns "months days seconds", so one string
  // compares all three parts at once.
  auto diff = [](CivilDate a, int64_t ta, CivilDate b, int64_t tb) {
    CalendarDifference d =
        calendar_difference({a, ta * kNanosPerSecond}, {b, tb * kNanosPerSecond});
    return std::to_string(static_cast<int64_t>(d.months)) + " " +
           std::to_string(static_cast<int64_t>(d.days)) + " " +
           std::to_string(static_cast<int64_t>(d.nanos / kNanosPerSecond));
  };
  // January 31 plus one month is clamped to February 28, so reaching the 28th completes the month.
  // One day earlier it is not complete, and the next line counts 27 days instead.
  EXPECT_EQ(diff({2015, 1, 31}, 0, {2015, 2, 28}, 0), "1 0 0");
  EXPECT_EQ(diff({2015, 1, 31}, 0, {2015, 2, 27}, 0), "0 27 0");
  // The end is one hour short of a full month, so no month counts: 30 days and 23 hours, 23 * 3600
  // = 82800 seconds.
  EXPECT_EQ(diff({2015, 1, 1}, 43200, {2015, 2, 1}, 39600), "0 30 82800");
  EXPECT_EQ(diff({2015, 1, 1}, 43200, {2015, 1, 2}, 39600), "0 0 82800");
  EXPECT_EQ(diff({2015, 3, 1}, 0, {2015, 1, 15}, 0), "-1 -14 0");
  auto moved = add_months_days({2024, 1, 31}, 1, 0);
  // Stops the test before the empty result would be dereferenced.
  ASSERT_TRUE(moved);
  EXPECT_EQ(format_date(*moved), "2024-02-29");
}

// A nanosecond part of a billion or more is accepted just for a leap second, when the second of
// the minute is 59: 59 s with 1.5 billion ns prints as :60.5, while 58 s with the same part is
// refused. Negative nanoseconds are refused, not borrowed from the seconds.
TEST(TemporalEpoch, Conversions) {
  auto epoch = [](int64_t s, int64_t n) {
    return Text(datetime_fromepoch(Value::integer(s), Value::integer(n)));
  };
  EXPECT_EQ(epoch(0, 0), "1970-01-01T00:00Z");
  EXPECT_EQ(epoch(59, 1'500'000'000), "1970-01-01T00:00:60.5Z");
  EXPECT_EQ(epoch(58, 1'500'000'000), "error: datetime.fromepoch() timestamp out of range");
  EXPECT_EQ(epoch(0, -1), "error: datetime.fromepoch() timestamp out of range");
  // The nanoseconds are range-checked whole, not read by their low 32 bits.
  EXPECT_EQ(epoch(0, 4'294'967'296), "error: datetime.fromepoch() timestamp out of range");
  EXPECT_EQ(epoch(0, 2'000'000'000), "error: datetime.fromepoch() timestamp out of range");
  EXPECT_EQ(epoch(INT64_MAX, 0), "error: datetime.fromepoch() timestamp out of range");
  EXPECT_EQ(epoch(INT64_MIN, 0), "error: datetime.fromepoch() timestamp out of range");
  // The last second of the supported range; one more would start year 262143 and fails in the next
  // line.
  EXPECT_EQ(epoch(8210266876799, 0), "+262142-12-31T23:59:59Z");
  EXPECT_EQ(epoch(8210266876800, 0), "error: datetime.fromepoch() timestamp out of range");
  EXPECT_EQ(Text(datetime_fromepoch(Value::real(1.5), Value::integer(0))),
            "error: datetime.fromepoch() seconds must be an integer");
  EXPECT_EQ(Text(datetime_fromepoch(Value::integer(0), Str("1"))),
            "error: datetime.fromepoch() nanoseconds must be an integer");
  // An unsigned value too large for int64 is reported as a wrong argument, not as a timestamp out
  // of range.
  EXPECT_EQ(Text(datetime_fromepoch(Value::uint(UINT64_MAX), Value::integer(0))),
            "error: datetime.fromepoch() seconds must be an integer");
  EXPECT_EQ(Text(datetime_fromepoch(Value::integer(0), Value::null())), "null");
  // Negative milliseconds are floored to the earlier second: -1 becomes second -1 plus 999 ms.
  // Cutting toward zero would leave a negative fraction.
  EXPECT_EQ(Text(datetime_fromepochmillis(Value::integer(-1))), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Text(datetime_fromepochmillis(Str("1"))),
            "error: datetime.fromepochmillis() argument must be an integer");
  EXPECT_EQ(Text(datetime_fromepochmillis(Value::integer(INT64_MIN))),
            "error: datetime.fromepochmillis() timestamp out of range");
  EXPECT_EQ(Text(datetime_fromepochmillis(Value::null())), "null");
}

TEST(TemporalClock, StatementClockFixesEveryClockName) {
  // 2024-05-17T10:45:30.5Z
  const std::optional<UtcInstant> at = UtcInstant{1715942730, 500'000'000};
  // The suffixes realtime, statement and transaction read the same passed instant, so calls within
  // a statement agree. A duration has no current value and gives null.
  EXPECT_EQ(Text(current_temporal("date", at)), "2024-05-17");
  EXPECT_EQ(Text(current_temporal("date.realtime", at)), "2024-05-17");
  EXPECT_EQ(Text(current_temporal("time.statement", at)), "10:45:30.5Z");
  EXPECT_EQ(Text(current_temporal("localtime.transaction", at)), "10:45:30.5");
  EXPECT_EQ(Text(current_temporal("datetime", at)), "2024-05-17T10:45:30.5Z");
  EXPECT_EQ(Text(current_temporal("localdatetime.realtime", at)), "2024-05-17T10:45:30.5");
  EXPECT_EQ(Text(current_temporal("duration", at)), "null");
  // The epoch itself is a valid instant; zero must not be taken for a missing clock.
  EXPECT_EQ(Text(current_temporal("datetime", UtcInstant{0, 0})), "1970-01-01T00:00Z");
  // Without a statement clock: the system clock, in UTC.
  Value now = current_temporal("datetime", std::nullopt);
  // Field returns the value as JSON text, so the quotes belong to the expected string.
  EXPECT_EQ(Field(now, "timezone"), "\"Z\"");
  auto ms = timestamp_fn();
  ASSERT_TRUE(ms);
  // The bound checks the unit as well as the clock: a count in seconds would be a thousand times
  // smaller and fail.
  EXPECT_GT(ms->as_uint(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace quilfen::expr::testing
