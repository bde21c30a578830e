// Temporal text: dates, times, date-times, zone suffixes and the designator
// segments of duration texts.
//
// Dates are proleptic Gregorian: calendar dates (2015-07-21, 20150721,
// 2015-07, 201507, 2015), ISO week dates (2015-W30-2, 2015W302, 2015-W30,
// 2015W30) and ordinal dates (2015-202, 2015202), years with a sign and more
// than four digits (+12345-01-01). Times are hh:mm[:ss[.fffffffff]],
// hhmm[ss[.f]] or hh. A zone suffix is Z, an offset (+01:00, +0100, +01) or
// a zone name in brackets after either ([Europe/Paris]).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "temporal/calendar.h"
#include "temporal/values.h"

namespace quilfen::temporal {

// The text without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// A date inside the supported calendar; "cannot parse date: '<trimmed>'".
std::expected<CivilDate, std::string> parse_date(std::string_view text);

// A date of any 64-bit year: [+|-]year-month-day, optionally "T" and a time.
struct WideDate {
  int64_t year;
  int64_t month;
  int64_t day;
  std::optional<TimeOfDay> time;
};
std::optional<WideDate> parse_extended_date(std::string_view text);

// A time of day without zone.
std::optional<TimeOfDay> parse_time_text(std::string_view text);

// The local part of a time text and its zone suffix, when it has one (made
// canonical: "Z", '+01:30', '+01:00[Europe/Paris]', 'Europe/Paris').
struct ZoneSplit {
  std::string_view local;
  std::optional<std::string> zone;
};
ZoneSplit split_zone(std::string_view text);

// A time text with an optional zone suffix (dropped here); "cannot parse
// time: '<text>'".
std::expected<TimeOfDay, std::string> parse_time(std::string_view text);

// date["T"[time][zone]]; "cannot parse datetime: '<text>'".
struct ParsedDateTime {
  CivilDate date;
  std::optional<TimeOfDay> time;
  std::optional<std::string> zone;
};
std::expected<ParsedDateTime, std::string> parse_datetime(std::string_view text);

// Adds the amounts of one designator segment of a duration text ("1Y2M3W4D"
// in the date part, "4H5M6.5S" with `time_part`) to the accumulators. A
// number that does not read counts 0; unknown letters are ignored.
void duration_segment(std::string_view text, bool time_part, double& months, double& days,
                      double& seconds);

}  // namespace quilfen::temporal
