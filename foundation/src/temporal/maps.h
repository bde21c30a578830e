// Temporal values from maps: components ({year: 2015, week: 30}), a base
// value or text named under "date", "time" or "datetime" with some
// components replaced, or a temporal value itself.
//
// A key is read "as an integer" when it holds a number that reads as a
// signed 64-bit integer; floats, strings and other values count as absent.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "json/value.h"
#include "temporal/calendar.h"
#include "temporal/values.h"

namespace quilfen::temporal {

// A calendar, ordinal, ISO week or quarter date from components.
std::expected<CivilDate, std::string> date_from_map(const Value& map);
// A base date with the components present in the map replaced.
std::expected<CivilDate, std::string> apply_date_overrides(const CivilDate& base, const Value& map);
// A time of day from hour, minute, second, millisecond, microsecond and
// nanosecond (each 0 when absent); an invalid time is an error.
std::expected<TimeOfDay, std::string> time_from_components(const Value& map);
// A base time with the clock components present in the map replaced; a
// result that is not a valid time leaves the base unchanged.
TimeOfDay apply_time_overrides(TimeOfDay base, const Value& map);
// "timezone" when it is a string, else "offset" when it is a string.
std::optional<std::string> zone_from_map(const Value& map);

struct TimeAndZone {
  TimeOfDay time;
  std::optional<std::string> zone;
};
// The reading of time() and localtime().
std::expected<TimeAndZone, std::string> time_from_map(const Value& map);

struct DateTimeAndZone {
  LocalDateTime local;
  std::optional<std::string> zone;
};
// The reading of datetime() and localdatetime().
std::expected<DateTimeAndZone, std::string> datetime_from_map(const Value& map);

}  // namespace quilfen::temporal
