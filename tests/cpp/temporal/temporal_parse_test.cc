// Temporal constructors from text and maps, and the zone texts.
#include "temporal/parse.h"
#include "temporal/temporal_test_util.h"
#include "temporal/zones.h"

namespace quilfen::expr::testing {
namespace {

// Feeds text, maps and temporal values to the constructors and compares the text form of the
// result, or the "error: " message, with the expected one. Tables name the constructor as a
// string, which Make resolves, so one loop covers the different types. The tests also take on the
// steps beneath the constructors: splitting a zone suffix from the text, reading and printing
// offsets, and resolving a zone name for a given local date and time. Cases are independent and
// share no state.
struct TextCase {
  const char* fn;
  const char* arg;
  const char* expected;  // "__str__", or "error: " and the message
};

// Missing parts default to the first month, first day and midnight, and a week without a day means
// its Monday: 2015-W30 is July 20, and W30-2 the 21st. Surrounding white space, even the wide
// U+3000, is trimmed before parsing and before the text is quoted in an error. A date constructor
// accepts a full date-time and drops the time.
TEST(TemporalParse, TextForms) {
  // A time without a zone becomes UTC, while localtime and localdatetime drop any offset without
  // shifting the clock. When an offset and a bracketed name disagree, the name wins and the wall
  // clock stays: 12:00+01:00[Europe/Paris] in July is 12:00+02:00. The 'T' must be upper case.
  // Errors from localdatetime speak of "datetime". A localdatetime with the year 300000 prints its
  // seconds even though they are zero.
  const TextCase cases[] = {
      {"date", "2015", "2015-01-01"},
      {"date", "-123", "-0123-01-01"},
      {"date", "2015-07", "2015-07-01"},
      {"date", "201507", "2015-07-01"},
      {"date", "2015-W30", "2015-07-20"},
      {"date", "12015-W30", "+12015-07-20"},
      {"date", " 2015-07-21\u3000", "2015-07-21"},
      {"date", "2015-7-21", "2015-07-21"},
      {"date", "-0044-03-15", "-0044-03-15"},
      {"date", "+999999999-12-31", "+999999999-12-31"},
      {"date", "2015-07-21T10:00", "2015-07-21"},
      {"date", "2015-13", "error: cannot parse date: '2015-13'"},
      {"date", "201513", "error: cannot parse date: '201513'"},
      {"date", "2015-W54", "error: cannot parse date: '2015-W54'"},
      {"date", "2015-02-29", "error: cannot parse date: '2015-02-29'"},
      {"date", " 20x5 ", "error: cannot parse date: '20x5'"},
      {"time", "21:40:32.142", "21:40:32.142Z"},
      {"time", "214032", "21:40:32Z"},
      {"time", "2140", "21:40Z"},
      {"time", "21", "21:00Z"},
      {"time", "12:00+0100", "12:00+01:00"},
      {"time", "12:00+01", "12:00+01:00"},
      {"time", "12:00-00:00", "12:00Z"},
      {"time", "24", "error: cannot parse time: '24'"},
      {"time", "21:60", "error: cannot parse time: '21:60'"},
      {"time", "12:00+19:00", "error: cannot parse time: '12:00+19:00'"},
      {"localtime", "12:00+01:00", "12:00"},
      {"localtime", "10:00:00.123456789", "10:00:00.123456789"},
      {"datetime", "2015-07-21T", "2015-07-21T00:00Z"},
      {"datetime", "2015-07-21", "2015-07-21T00:00Z"},
      {"datetime", "2015-W30-2T10:30+0100", "2015-07-21T10:30+01:00"},
      {"datetime", "2015-07-21T12:00Z[Europe/Paris]", "2015-07-21T12:00+02:00[Europe/Paris]"},
      {"datetime", "2015-07-21T12:00+01:00[Europe/Paris]", "2015-07-21T12:00+02:00[Europe/Paris]"},
      {"datetime", "2015-07-21T25:00", "error: cannot parse datetime: '2015-07-21T25:00'"},
      {"datetime", "2015-07-21t10:00", "error: cannot parse datetime: '2015-07-21t10:00'"},
      {"localdatetime", "2015-07-21T10:00+05:00", "2015-07-21T10:00"},
      {"localdatetime", "+300000-01-01", "+300000-01-01T00:00:00"},
      {"localdatetime", "x", "error: cannot parse datetime: 'x'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(Make(c.fn, Str(c.arg))), c.expected) << c.fn << " " << c.arg;
}

// Years are padded to four digits, and from 10000 on they carry a plus sign, which keeps the text
// parseable as a year. The sign does not count toward the padding: -1 is -0001.
TEST(TemporalParse, FormatYear) {
  EXPECT_EQ(format_year(5), "0005");
  EXPECT_EQ(format_year(2015), "2015");
  EXPECT_EQ(format_year(10000), "+10000");
  EXPECT_EQ(format_year(-1), "-0001");
  // The magnitude of INT64_MIN does not fit in int64, so negating the year before printing would
  // overflow.
  EXPECT_EQ(format_year(INT64_MIN), "-9223372036854775808");
}

// A bare name loses its brackets, but a name behind an offset or Z keeps them, so later steps can
// tell the two apart. Offsets are normalized on the way: -0530 becomes -05:30.
TEST(TemporalParse, ZoneSuffixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"12:00+01:00", "+01:00"},
      {"12:00Z[Europe/Paris]", "Z[Europe/Paris]"},
      {"12:00[Europe/Paris]", "Europe/Paris"},
      {"[Europe/Paris]", "Europe/Paris"},
      {"12:00-0530", "-05:30"},
      {"12:00", "none"},
  };
  for (auto [text, zone] : cases) {
    ZoneSplit s = split_zone(text);
    // The word "none" stands for an absent zone, which an empty string could not distinguish from
    // an empty one.
    EXPECT_EQ(s.zone.value_or("none"), zone) << text;
  }
  EXPECT_EQ(split_zone("12:00+01:00").local, "12:00");
}

TEST(TemporalZones, OffsetsAndNames) {
  // Parsing needs a sign or Z and checks the form, not the range: +99:99 is 99 * 3600 + 99 * 60 =
  // 362340, although a time constructor refuses +19:00. Without colons, two or four digits are
  // accepted, but "+123" is not. Hours whose seconds overflow int64 give no value.
  const std::pair<const char*, std::optional<int64_t>> offsets[] = {
      {"Z", 0},
      {"+00:00", 0},
      {"-00:00", 0},
      {"+00", 0},
      {"+0530", 19800},
      {"-05", -18000},
      {"+01:00:30", 3630},
      {"+99:99", 362340},
      {"+5:3", 18180},
      {"", std::nullopt},
      {"X", std::nullopt},
      {"+123", std::nullopt},
      {"01:00", std::nullopt},
      {"+1:a", std::nullopt},
      {"+9999999999999999:00", std::nullopt},
  };
  for (auto [text, want] : offsets) EXPECT_EQ(parse_offset(text), want) << text;
  EXPECT_EQ(format_offset(0), "Z");
  // The sign is taken off before hours and minutes are split: 19800 is 5 hours and 30 minutes.
  // Seconds are printed just when they are not zero.
  EXPECT_EQ(format_offset(-19800), "-05:30");
  EXPECT_EQ(format_offset(30), "+00:00:30");
  // Again a magnitude that int64 cannot hold: 9223372036854775808 seconds are 2562047788015215
  // hours, 30 minutes and 8 seconds.
  EXPECT_EQ(format_offset(INT64_MIN), "-2562047788015215:30:08");
  // Seconds of the offset are dropped here, though parse_offset keeps them and gives 3630 for the
  // same text.
  EXPECT_EQ(time_offset_seconds("+01:00:30"), 3600);
  // The offset in front counts and the name is ignored, the reverse of resolve_timezone below. A
  // name alone gives 0, since this function receives no date to look up its rules with.
  EXPECT_EQ(time_offset_seconds("-02:30[Europe/Paris]"), -9000);
  EXPECT_EQ(time_offset_seconds("Europe/Paris"), 0);
  // Overflow saturates here, where parse_offset returns nothing.
  EXPECT_EQ(time_offset_seconds("+9223372036854775807:00"), INT64_MAX);

  CivilDate july{2024, 7, 1}, january{2024, 1, 15};
  // The second argument is the local time in seconds since midnight. Date and time are needed
  // because a named zone has no single offset: the same name gives +02:00 in July and +01:00 in
  // January.
  auto paris = resolve_timezone(july, 12 * 3600, "Europe/Paris");
  // The lines below dereference the result, so a failure has to end the test here.
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->offset_text, "+02:00");
  EXPECT_EQ(paris->zone_name, "Europe/Paris");
  EXPECT_EQ(resolve_timezone(january, 12 * 3600, "Europe/Paris")->offset_seconds, 3600);
  // An offset in front of a name is ignored; a bracketless offset has no name.
  EXPECT_EQ(resolve_timezone(january, 0, "+05:00[Europe/Paris]")->offset_text, "+01:00");
  EXPECT_EQ(resolve_timezone(january, 0, "+05:00")->zone_name, std::nullopt);
  // Negative zero is normalized to "Z", so equal offsets have one text.
  EXPECT_EQ(resolve_timezone(january, 0, "-00:00")->offset_text, "Z");
  // Unknown or mis-cased names are errors, not UTC.
  for (const char* zone : {"europe/paris", "Mars/Base", "+01:00[Mars/Base]", "[]", "01:00"}) {
    auto r = resolve_timezone(january, 0, zone);
    // Reading error() needs a failed result, so a zone that resolves by mistake must stop the test
    // first.
    ASSERT_FALSE(r) << zone;
    EXPECT_TRUE(r.error().starts_with("unknown time zone: ")) << r.error();
  }
  // The message quotes the name without its brackets, and the error reaches the caller of the
  // constructor unchanged.
  EXPECT_EQ(Text(datetime_fn(Str("2024-01-01T10:00[europe/paris]"))),
            "error: unknown time zone: europe/paris");
  EXPECT_EQ(Text(time_fn(Str("10:00[Mars/Base]"))), "error: unknown time zone: Mars/Base");
  // Far years take the zone's rules of a year 400-year cycles away.
  EXPECT_EQ(Text(datetime_fn(Str("+200000-07-01T12:00[Europe/Paris]"))),
            "+200000-07-01T12:00+02:00[Europe/Paris]");
}

TEST(TemporalParse, DaylightSavingGapsAndRepeats) {
  // In a gap the offset before the transition applies, so the instant lands
  // after the gap and shows the local time there; in a repeated hour the
  // earlier instant is taken.
  Value gap = MakeText("datetime", "2024-03-31T02:30[Europe/Paris]");
  // 02:30 read at +01:00 is 01:30Z, half an hour after the change at 01:00Z, where the clock shows
  // 03:30+02:00.
  EXPECT_EQ(Text(gap), "2024-03-31T03:30+02:00[Europe/Paris]");
  // The sort key holds the UTC instant, so values from different zones order by when they happen
  // and not by their wall clocks.
  EXPECT_EQ(Field(gap, "__sort_key__"), "\"2024-03-31T01:30:00.000000000\"");
  Value repeat = MakeText("datetime", "2024-10-27T02:30[Europe/Paris]");
  EXPECT_EQ(Text(repeat), "2024-10-27T02:30+02:00[Europe/Paris]");
  Value ny = MakeText("datetime", "2024-03-10T02:30[America/New_York]");
  // The same rule west of UTC: 02:30 at -05:00 is 07:30Z, after the change at 07:00Z, so the new
  // offset applies.
  EXPECT_EQ(Field(ny, "offset"), "\"-04:00\"");
}

// Like TextCase, but the argument is JSON text that is parsed into a map before the call.
struct MapCase {
  const char* fn;
  const char* map;
  const char* expected;
};

// A map either spells out its fields or starts from a base value under "date" or "time" and
// overrides parts of it. With a base, the fields not given are kept: week 1 on Tuesday 2015-07-21
// stays a Tuesday, 2014-12-30, and quarter 1 keeps the day and the month's place in the quarter,
// January 21.
TEST(TemporalParse, Maps) {
  // Numbers with a fraction part, even 7.0, count as absent for date fields, so a year of 2015.0
  // is missing. Month with day wins over week, ordinalDay over dayOfYear, and offset over
  // timezone. A dayOfQuarter of 0 steps back to June 30. Subsecond fields add up before the range
  // check, so 1000 ms fails as 1000000000 ns. An hour of 25 over a base time is ignored by time()
  // but an error in datetime(). A new timezone shifts a base time that had an offset, 12:00+01:00
  // to 13:00+02:00, and is merely attached to one without.
  const MapCase cases[] = {
      {"date", R"({"year": 2016, "month": 2, "day": 29})", "2016-02-29"},
      {"date", R"({"year": 2015, "month": 2, "day": 29})",
       "error: invalid calendar date: 2015-2-29"},
      {"date", R"({"year": 2015})", "2015-01-01"},
      {"date", R"({"year": 2015, "month": 7})", "2015-07-01"},
      {"date", R"({"year": 2015, "day": 5})", "2015-01-05"},
      {"date", R"({"year": 2015, "month": 7.0, "day": 5})", "2015-01-05"},
      {"date", R"({"month": 7})", "error: date() map must include at least 'year'"},
      {"date", R"({"year": 2015.0})", "error: date() map must include at least 'year'"},
      {"date", R"({"year": 2015, "month": 13})", "error: invalid date from year: 2015-13-1"},
      {"date", R"({"year": 2015, "ordinalDay": 202})", "2015-07-21"},
      {"date", R"({"year": 2015, "dayOfYear": 202})", "2015-07-21"},
      {"date", R"({"year": 2015, "dayOfYear": 1, "ordinalDay": 202})", "2015-07-21"},
      {"date", R"({"year": 2015, "ordinalDay": 366})", "error: invalid ordinal date: 2015-366"},
      {"date", R"({"year": 2015, "week": 30})", "2015-07-20"},
      {"date", R"({"year": 2015, "week": 30, "dayOfWeek": 8})", "error: invalid dayOfWeek: 8"},
      {"date", R"({"year": 2015, "week": 54})", "error: invalid ISO week date: 2015-W54-1"},
      {"date", R"({"year": 2015, "week": 5, "dayOfWeek": 2, "month": 1, "day": 1})", "2015-01-01"},
      {"date", R"({"year": 2015, "week": 0})", "error: invalid ISO week date: 2015-W00-1"},
      {"date", R"({"year": 2015, "quarter": 3, "dayOfQuarter": 21})", "2015-07-21"},
      {"date", R"({"year": 2015, "quarter": 3, "dayOfQuarter": 0})", "2015-06-30"},
      {"date", R"({"year": 2015, "quarter": 5})", "error: invalid quarter: 5"},
      {"date", R"({"year": 2015, "quarter": 1, "dayOfQuarter": 9223372036854775807})",
       "error: temporal value out of range"},
      {"date", R"({"date": "2015-07-21", "week": 1})", "2014-12-30"},
      {"date", R"({"date": "2015-07-21", "quarter": 1})", "2015-01-21"},
      {"date", R"({"date": "2015-07-21", "quarter": 1, "dayOfQuarter": 3})", "2015-01-03"},
      {"date", R"({"date": "2015-07-21", "quarter": 0})", "error: invalid quarter override: 0"},
      {"date", R"({"date": "2015-07-21", "ordinalDay": 32})", "2015-02-01"},
      {"date", R"({"date": "2015-07-21", "ordinalDay": 400})",
       "error: invalid ordinalDay override: 400"},
      {"date", R"({"date": "2015-07-21", "week": 60})",
       "error: invalid ISO week override: 2015-W60"},
      {"date", R"({"date": "2015-07-21", "week": 2, "dayOfWeek": 0})",
       "error: invalid dayOfWeek: 0"},
      {"date", R"({"date": "2015-07-21", "day": 31, "month": 6})",
       "error: invalid date override: 2015-6-31"},
      {"date", R"({"date": "2015-07-21", "year": 2016})", "2016-07-21"},
      {"date", R"({"date": "bad"})", "error: cannot parse date: 'bad'"},
      {"date", R"({"date": 42})", "error: date() 'date' field must be a temporal value"},
      {"time", R"({"hour": 24})",
       "error: InvalidArgumentValue: time component out of range: hour 24, minute 0, second 0, "
       "nanosecond 0"},
      {"time", R"({"hour": 12, "millisecond": 500, "microsecond": 250})", "12:00:00.50025Z"},
      {"time", R"({"hour": 12, "millisecond": 1000})",
       "error: InvalidArgumentValue: time component out of range: hour 12, minute 0, second 0, "
       "nanosecond 1000000000"},
      {"time", R"({"time": "12:00", "hour": 25})", "12:00Z"},
      {"time", R"({"time": "12:00+01:00", "timezone": "+02:00"})", "13:00+02:00"},
      {"time", R"({"time": "12:00", "timezone": "+02:00"})", "12:00+02:00"},
      {"time", R"({"time": "12:00:30.5", "millisecond": 7})", "12:00:30.007Z"},
      {"time", R"({"hour": 9, "offset": "-03:00", "timezone": "+01:00"})", "09:00-03:00"},
      {"time", R"({"time": "nope"})", "error: cannot parse time: 'nope'"},
      {"localtime", R"({"hour": 9, "timezone": "+01:00"})", "09:00"},
      {"datetime",
       R"({"year": 2015, "month": 7, "day": 21, "hour": 12, "timezone": "Europe/Paris"})",
       "2015-07-21T12:00+02:00[Europe/Paris]"},
      {"datetime", R"({"date": "2015-07-21", "time": "12:00", "hour": 25})",
       "error: InvalidArgumentValue: hour component out of range: 25"},
      {"datetime", R"({"date": "2015-07-21", "time": "12:00", "nanosecond": -1})",
       "error: InvalidArgumentValue: nanosecond component out of range: -1"},
      {"datetime", R"({"date": "2015-07-21", "time": "12:00:30", "minute": 5})",
       "2015-07-21T12:05:30Z"},
      {"datetime", R"({"year": 2015})", "2015-01-01T00:00Z"},
      {"datetime", R"({"year": 2015, "minute": 60})",
       "error: InvalidArgumentValue: time component out of range: hour 0, minute 60, second 0, "
       "nanosecond 0"},
      {"localdatetime",
       R"({"year": 2015, "week": 1, "dayOfWeek": 3, "hour": 4, "timezone": "+01:00"})",
       "2014-12-31T04:00"},
      {"datetime", R"({"year": 2015, "month": 7, "day": 21, "timezone": "Mars/Base"})",
       "error: unknown time zone: Mars/Base"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(Make(c.fn, Json(c.map))), c.expected) << c.fn << " " << c.map;
}

TEST(TemporalParse, MapsWithBaseValues) {
  // One zoned base value serves the checks below, so they show what each constructor keeps of it:
  // date, clock, offset or name.
  Value paris = MakeText("datetime", "2015-07-21T23:30+02:00[Europe/Paris]");
  Value map =
      Value::map(ValueMap::from_entries({{"datetime", paris}, {"timezone", Str("+05:00")}}));
  // The same instant seen from the new zone: the date moves on.
  EXPECT_EQ(Text(datetime_fn(map)), "2015-07-22T02:30+05:00");
  // The date text has no zone, so the offset of the result can come just from this time.
  Value base_time = MakeText("time", "10:00+01:00");
  Value with_time =
      Value::map(ValueMap::from_entries({{"date", Str("2015-07-21")}, {"time", base_time}}));
  EXPECT_EQ(Text(datetime_fn(with_time)), "2015-07-21T10:00+01:00");
  // A time has no date to resolve a name with, so it keeps the offset that was in force and loses
  // the zone name.
  EXPECT_EQ(Text(time_fn(paris)), "23:30+02:00");
  EXPECT_EQ(Text(localtime_fn(paris)), "23:30");
  EXPECT_EQ(Text(date_fn(paris)), "2015-07-21");
  EXPECT_EQ(Text(datetime_fn(MakeText("date", "2024-03-01"))), "2024-03-01T00:00Z");
  // A local value is labelled as UTC without moving its clock; in the other direction, the next
  // line keeps the Paris wall clock and drops the zone.
  EXPECT_EQ(Text(datetime_fn(MakeText("localdatetime", "2024-03-01T10:00"))), "2024-03-01T10:00Z");
  EXPECT_EQ(Text(localdatetime_fn(paris)), "2015-07-21T23:30");
  // The base under "date" may be a temporal value as well as text; its day 21 is then replaced by
  // 1.
  Value with_date =
      Value::map(ValueMap::from_entries({{"date", paris}, {"day", Value::integer(1)}}));
  EXPECT_EQ(Text(date_fn(with_date)), "2015-07-01");
  // A temporal map with impossible date fields reports them.
  EXPECT_EQ(Text(date_fn(Json(R"({"__type__": "Date", "year": 2015, "month": 14})"))),
            "error: invalid date fields: 2015-14-0");
}

// The message ends with the offending value in its printed form, so 1.0 must keep its fraction and
// a list its brackets.
TEST(TemporalParse, WrongArgumentsAndNull) {
  EXPECT_EQ(Text(date_fn(Value::integer(42))),
            "error: date() argument must be a string or map, got 42");
  EXPECT_EQ(Text(time_fn(Json("[1]"))), "error: time() argument must be a string or map, got [1]");
  EXPECT_EQ(Text(localtime_fn(Value::boolean(true))),
            "error: localtime() argument must be a string or map, got true");
  EXPECT_EQ(Text(datetime_fn(Value::real(1.5))),
            "error: datetime() argument must be a string or map, got 1.5");
  EXPECT_EQ(Text(localdatetime_fn(Value::integer(-1))),
            "error: localdatetime() argument must be a string or map, got -1");
  EXPECT_EQ(Text(duration_fn(Value::real(1.0))),
            "error: duration() argument must be a string or map, got 1.0");
  // Null is no wrong argument: each constructor passes it through, so a missing input gives a
  // missing result instead of an error.
  for (auto* fn :
       {&date_fn, &time_fn, &localtime_fn, &datetime_fn, &localdatetime_fn, &duration_fn}) {
    EXPECT_EQ(Text((*fn)(Value::null())), "null");
  }
}

}  // namespace
}  // namespace quilfen::expr::testing
