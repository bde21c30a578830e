// Truncation of temporal values to a unit: date.truncate(), time.truncate(),
// localtime.truncate(), datetime.truncate() and localdatetime.truncate().
#include <string>

#include "base/ascii.h"
#include "temporal/maps.h"
#include "temporal/temporal.h"
#include "temporal/values.h"

namespace quilfen::temporal {

namespace {

// truncate_temporal checks this before applying date overrides: under these units the fields map
// may change the clock but not the date.
bool is_time_unit(std::string_view unit) {
  return unit == "hour" || unit == "minute" || unit == "second" || unit == "millisecond" ||
         unit == "microsecond" || unit == "nanosecond";
}

}  // namespace

// Cuts a time of day down to a unit; date units and unknown units give
// midnight.
TimeOfDay truncate_time_of_day(TimeOfDay t, std::string_view unit) {
  // Integer division drops the remainder: 13:45:30 is 49530 seconds, and 49530 / 3600 * 3600 gives
  // 46800, which is 13:00.
  if (unit == "hour") return {t.second / 3600 * 3600, 0};
  if (unit == "minute") return {t.second / 60 * 60, 0};
  if (unit == "second") return {t.second, 0};
  if (unit == "millisecond" || unit == "microsecond") {
    int64_t step = unit == "millisecond" ? 1'000'000 : 1'000;
    // Whole units beyond one second exist only in a leap second.
    if (t.nanos >= kNanosPerSecond && t.second % 60 != 59) return t;
    // A leap second survives this cut: 1,500,700,000 nanoseconds cut to milliseconds give
    // 1,500,000,000, still past one second.
    return {t.second, t.nanos / step * step};
  }
  if (unit == "nanosecond") return t;
  return {};
}

namespace {

// The first day of the unit that holds `d`; the week unit moves to the
// Monday, then on to `day_of_week` (2 to 7) when given.
std::expected<CivilDate, std::string> truncate_date(const CivilDate& d, std::string_view unit,
                                                    std::optional<int64_t> day_of_week) {
  // Falls back to the uncut date when make_date refuses the first day, so these units never fail.
  auto first_of = [&](int64_t year, int64_t month) -> CivilDate {
    auto r = make_date(year, month, 1);
    return r ? *r : d;
  };
  // For 2015 this gives 2000, as does the century; the decade gives 2010.
  if (unit == "millennium") return first_of(d.year / 1000 * 1000, 1);
  if (unit == "century") return first_of(d.year / 100 * 100, 1);
  if (unit == "decade") return first_of(d.year / 10 * 10, 1);
  if (unit == "year") return first_of(d.year, 1);
  // August: (8 - 1) / 3 * 3 + 1 = 7, so the quarter starts in July.
  if (unit == "quarter") return first_of(d.year, (d.month - 1) / 3 * 3 + 1);
  if (unit == "month") return first_of(d.year, d.month);
  if (unit == "weekyear") {
    // The Monday of ISO week 1 can lie in the previous calendar year: 2015-07-21 is cut to
    // 2014-12-29.
    auto r = civil_from_days(iso_week1_monday(iso_week_of(d).year));
    if (!r) return temporal_out_of_range();
    return *r;
  }
  if (unit == "week") {
    int128 days = days_from_civil(d);
    int128 monday = days - (weekday_of_days(days) - 1);
    // For 2015-07-21, a Tuesday, monday is 07-20; a dayOfWeek of 4 adds 3 days and gives Thursday
    // 07-23. A value outside 2 to 7 leaves the Monday.
    if (day_of_week && *day_of_week >= 2 && *day_of_week <= 7) monday += *day_of_week - 1;
    auto r = civil_from_days(monday);
    if (!r) return temporal_out_of_range();
    return *r;
  }
  return d;
}

// A string "timezone" in the fields wins over the value's own. The view points into one of the two
// maps, so it must not outlive them.
std::optional<std::string_view> zone_for(const Value* fields, const Value& value) {
  if (fields) {
    if (const std::string* z = string_entry_of(*fields, "timezone")) return *z;
  }
  if (const std::string* z = string_entry_of(value, "timezone")) return *z;
  return std::nullopt;
}

std::string_view result_type(std::string_view name) {
  std::string_view prefix = name.substr(0, name.find('.'));
  if (prefix == "date") return "Date";
  if (prefix == "time") return "Time";
  if (prefix == "localtime") return "LocalTime";
  if (prefix == "datetime") return "DateTime";
  return "LocalDateTime";
}

// The fields without "dayOfWeek", or nothing when nothing else is left.
std::optional<Value> without_day_of_week(const Value& fields) {
  // truncate_date has already used dayOfWeek to pick the day in the week, so it must not be
  // applied a second time.
  ValueMap copy = fields.as_map();
  copy.erase("dayOfWeek");
  if (copy.empty()) return std::nullopt;
  return Value::map(std::move(copy));
}

}  // namespace

TemporalResult truncate_temporal(std::string_view name, const Value& unit_value, const Value& value,
                                 const Value* fields_arg) {
  if (!unit_value.is_string())
    return std::unexpected(std::string(name) + "() unit must be a string");
  // A third argument that is not a map counts as no fields.
  const Value* fields = fields_arg && fields_arg->is_map() ? fields_arg : nullptr;
  const std::string* type = temporal_type_of(value);
  if (!value.is_map() || !type || !is_temporal_type(*type)) return value;
  std::string unit = base::ascii_lower(unit_value.as_string());
  std::string_view result = result_type(name);
  bool time_only = *type == "Time" || *type == "LocalTime";
  // A time holds no date to build from, so datetime.truncate of a LocalTime gives a LocalTime.
  if (time_only && (result == "Date" || result == "DateTime" || result == "LocalDateTime")) {
    result = *type;
  }

  // Overrides come after the cut; in the other order the cut would wipe them. A Date has no clock
  // entries, so it starts from midnight.
  auto time_part = [&]() {
    TimeOfDay t = truncate_time_of_day(time_of(value), unit);
    return fields ? apply_time_overrides(t, *fields) : t;
  };
  auto time_result = [&](TimeOfDay t) -> TemporalResult {
    if (result == "Time") return time_value(t, zone_for(fields, value).value_or("Z"), "Time");
    return time_value(t, std::nullopt, "LocalTime");
  };
  if (time_only) return time_result(time_part());

  auto date = date_of(value);
  if (!date) return std::unexpected(date.error());
  std::optional<int64_t> day_of_week;
  if (fields) day_of_week = int_entry(*fields, "dayOfWeek");
  auto cut = truncate_date(*date, unit, day_of_week);
  if (!cut) return std::unexpected(cut.error());
  CivilDate d = *cut;
  if (fields && !is_time_unit(unit)) {
    std::optional<Value> overrides = unit == "week" ? without_day_of_week(*fields) : *fields;
    if (overrides) {
      auto applied = apply_date_overrides(d, *overrides);
      if (!applied) return std::unexpected(applied.error());
      d = *applied;
    }
  }
  if (result == "Date") return date_value(d);
  TimeOfDay t = time_part();
  if (result == "Time" || result == "LocalTime") return time_result(t);
  if (result == "DateTime") {
    // The zone is resolved again for the new date: 2015-07-21 in Europe/Paris cut to the year
    // moves from +02:00 to +01:00.
    return datetime_value({d, t}, zone_for(fields, value).value_or("Z"), "DateTime");
  }
  return datetime_value({d, t}, std::nullopt, "LocalDateTime");
}

}  // namespace quilfen::temporal
