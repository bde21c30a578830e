// Temporal values as maps: builders, readers and their order.
//
// A temporal value is a map with "__type__" ("Date", "Time", "LocalTime",
// "DateTime", "LocalDateTime" or "Duration"), its canonical text "__str__",
// its sort key "__sort_key__" and fixed integer (or, for zones, string)
// component entries. Every temporal function and operator builds its result
// through the builders here, so all values of a type carry the same entries.
//
// Order: values of one type compare by their sort keys, except that
// - dates and date-times compare by the year decoded from the key and then
//   by the rest of the key, so years outside 0..9999 (whose keys begin with
//   a sign) order chronologically;
// - durations compare by their signed months, days and time, so a duration
//   and its negation are not equal (their keys, built from magnitudes, are).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/order.h"
#include "json/value.h"
#include "temporal/calendar.h"
#include "temporal/temporal.h"

namespace quilfen::temporal {

using base::Order;

// The message of a computation that leaves the supported calendar or the
// 64-bit range of a component.
inline constexpr std::string_view kTemporalOutOfRange = "temporal value out of range";
inline std::unexpected<std::string> temporal_out_of_range() {
  return std::unexpected(std::string(kTemporalOutOfRange));
}

// A time of day: second of the day 0..86399 and a fraction in nanoseconds
// 0..999,999,999 (up to 1,999,999,999 in a leap second, when the second of
// the minute is 59).
struct TimeOfDay {
  int64_t second = 0;
  int64_t nanos = 0;
  int128 total_nanos() const { return static_cast<int128>(second) * kNanosPerSecond + nanos; }
  bool operator==(const TimeOfDay&) const = default;
};

struct LocalDateTime {
  CivilDate date;
  TimeOfDay time;
};

// Months, days, seconds and nanoseconds of a Duration.
struct DurationParts {
  int64_t months = 0;
  int64_t days = 0;
  int64_t seconds = 0;
  int64_t nanos = 0;
};

// ---- Builders ----

// Adds "__type__", "__str__" and "__sort_key__" to the components.
Value temporal_value(std::string_view type, ValueMap components, std::string text,
                     std::string sort_key);
// The Date of a date inside the supported calendar.
Value date_value(const CivilDate& date);
// Dates read from text whose year lies outside the supported calendar.
Value wide_date_value(int64_t year, int64_t month, int64_t day);
Value wide_localdatetime_value(int64_t year, int64_t month, int64_t day, TimeOfDay time);
// "Time" (zone "Z" when none is given) or "LocalTime". A zone name the tz
// database does not hold is an error.
TemporalResult time_value(TimeOfDay time, std::optional<std::string_view> zone,
                          std::string_view type);
// "DateTime" (zone "Z" when none is given; the zone resolved at the local
// date-time) or "LocalDateTime" (no zone). Fails when the zone is unknown or
// the instant leaves the supported calendar.
TemporalResult datetime_value(const LocalDateTime& local, std::optional<std::string_view> zone,
                              std::string_view type);
Value duration_value(int64_t months, int64_t days, int64_t seconds, int64_t nanos);
// The same with the time as one count of nanoseconds (seconds saturate).
Value duration_value_nanos(int64_t months, int64_t days, int128 total_nanos);

// ---- Readers ----

// "year", "month", "day" (missing or not integers count 0; month and day 0
// count as 1); "invalid date fields: {year}-{month}-{day}" when the date does
// not exist in the supported calendar.
std::expected<CivilDate, std::string> date_of(const Value& map);
// "hour", "minute", "second" and the fraction ("nanosecond" alone for a map
// with "__type__", else nanosecond + 1000 microsecond + 1e6 millisecond);
// midnight when invalid.
TimeOfDay time_of(const Value& map);
std::expected<LocalDateTime, std::string> datetime_of(const Value& map);
// "months", "days", "seconds", "nanosecondsOfSecond"; a missing or non-integer
// entry counts 0.
DurationParts duration_parts(const Value& map);

// "Date", "Time", "DateTime", "LocalTime" or "LocalDateTime".
bool is_temporal_type(std::string_view type);
// The "__type__" string of a map, or nullptr.
const std::string* temporal_type_of(const Value& v);
// An entry that reads as a signed 64-bit integer.
std::optional<int64_t> int_entry(const Value& map, std::string_view key);
const std::string* string_entry_of(const Value& map, std::string_view key);

// '10:00', '10:00:30', '10:00:00.5' (a leap second shows as :60).
std::string time_text(TimeOfDay time);

// ---- Calendar steps shared by truncation and arithmetic ----

// A time of day cut down to "hour", "minute", "second", "millisecond",
// "microsecond" or "nanosecond"; any other unit gives midnight.
TimeOfDay truncate_time_of_day(TimeOfDay time, std::string_view unit);
// The date moved by whole months (the day clamped to the new month's
// length: 2024-01-31 plus one month is 2024-02-29), then by days. Fails
// when the result leaves the supported calendar.
std::expected<CivilDate, std::string> add_months_days(const CivilDate& date, int128 months,
                                                      int128 days);
// A local date-time of any 64-bit year, the time in nanoseconds of the day.
struct CalendarPoint {
  CivilDate date;
  int128 time_nanos = 0;
};
// The calendar difference from s to e: whole months, then days, then time,
// each with the sign of e - s; the day of a month that is too short is
// clamped (2015-01-31 to 2015-02-28 is one month).
struct CalendarDifference {
  int128 months = 0;
  int128 days = 0;
  int128 nanos = 0;
};
CalendarDifference calendar_difference(const CalendarPoint& s, const CalendarPoint& e);

// The order of two maps of one temporal type (see the header comment);
// nothing when they are not two maps with the same string "__type__" and
// string "__sort_key__" entries.
std::optional<Order> compare_temporal(const Value& a, const Value& b);

}  // namespace quilfen::temporal
