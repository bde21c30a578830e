/*
 * Turns maps into dates, times of day and date-times, the last two with an optional zone. The
 * readers for times and date-times first look for a base, replace the components the map names,
 * and then shift the clock if both the base and the map carry a zone. Without a base they build
 * the value from components alone. Failures travel back as error text, except in
 * apply_time_overrides, which falls back to its base. No state is kept between calls.
 */
#include "temporal/maps.h"

#include "temporal/parse.h"
#include "temporal/zones.h"

namespace quilfen::temporal {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

// Accepts null, so the result of a find() can be passed in directly.
bool is_temporal_map(const Value* v) { return v && v->is_map() && temporal_type_of(*v); }

// Pads 0 to 9, so week 5 prints as 05; negative and longer numbers stay as they are.
std::string two_digits(int64_t v) {
  std::string s = std::to_string(v);
  return v >= 0 && v < 10 ? "0" + s : s;
}

// The first day of a quarter plus an offset in days.
std::expected<CivilDate, std::string> quarter_day(int64_t year, int64_t quarter, int128 offset) {
  // Quarter q starts in month (q - 1) * 3 + 1, so quarter 3 starts in month 7. Both callers check
  // that the quarter is 1 to 4 before calling.
  auto first = make_date(year, (quarter - 1) * 3 + 1, 1);
  if (!first) return temporal_out_of_range();
  // The offset counts from zero and carries across month ends: quarter 2 with offset 45 goes from
  // April 1 to May 16.
  auto d = civil_from_days(days_from_civil(*first) + offset);
  if (!d) return temporal_out_of_range();
  return *d;
}

// Moves a local date-time by whole seconds.
std::expected<LocalDateTime, std::string> shift_seconds(const LocalDateTime& local,
                                                        int128 seconds) {
  // One running count of seconds lets a shift cross midnight either way: 00:30 moved by -3600
  // becomes 23:30 of the day before. Flooring matters once the count is below zero, where
  // truncation would give a negative time of day.
  int128 total = days_from_civil(local.date) * kSecondsPerDay + local.time.second + seconds;
  auto d = civil_from_days(floor_div(total, kSecondsPerDay));
  if (!d) return temporal_out_of_range();
  return LocalDateTime{*d,
                       {static_cast<int64_t>(floor_mod(total, kSecondsPerDay)), local.time.nanos}};
}

// A time of day moved by whole seconds, wrapping around midnight.
TimeOfDay wrap_seconds(TimeOfDay t, int128 seconds) {
  // The change of day is lost here, so this suits values without a date; shift_seconds is the form
  // that carries it.
  return {static_cast<int64_t>(floor_mod(t.second + seconds, kSecondsPerDay)), t.nanos};
}

}  // namespace

// Tries full calendar date, ordinal, week, quarter, then year with optional month and day. The
// first complete set wins and leftover keys are ignored, so {year, month, week} is a week date
// because day is missing. Each set needs a year.
std::expected<CivilDate, std::string> date_from_map(const Value& map) {
  auto year = int_entry(map, "year");
  auto month = int_entry(map, "month");
  auto day = int_entry(map, "day");
  if (year && month && day) {
    auto d = make_date(*year, *month, *day);
    if (!d)
      return std::unexpected("invalid calendar date: " + str(*year) + "-" + str(*month) + "-" +
                             str(*day));
    return *d;
  }
  auto ordinal = int_entry(map, "ordinalDay");
  if (!ordinal) ordinal = int_entry(map, "dayOfYear");
  if (year && ordinal) {
    auto d = date_from_ordinal(*year, *ordinal);
    if (!d) return std::unexpected("invalid ordinal date: " + str(*year) + "-" + str(*ordinal));
    return *d;
  }
  auto week = int_entry(map, "week");
  if (year && week) {
    // A week without dayOfWeek stands for its Monday: year 2015, week 30 gives 2015-07-20.
    int64_t dow = int_entry(map, "dayOfWeek").value_or(1);
    if (dow < 1 || dow > 7) return std::unexpected("invalid dayOfWeek: " + str(dow));
    auto d = date_from_iso_week(*year, *week, dow);
    if (!d) {
      return std::unexpected("invalid ISO week date: " + str(*year) + "-W" + two_digits(*week) +
                             "-" + str(dow));
    }
    return *d;
  }
  auto quarter = int_entry(map, "quarter");
  if (year && quarter) {
    if (*quarter < 1 || *quarter > 4) return std::unexpected("invalid quarter: " + str(*quarter));
    // dayOfQuarter counts from 1, so day 10 of quarter 2 is offset 9, April 10. Widening before
    // the subtraction keeps the smallest 64-bit value from overflowing.
    int128 offset = static_cast<int128>(int_entry(map, "dayOfQuarter").value_or(1)) - 1;
    return quarter_day(*year, *quarter, offset);
  }
  if (year) {
    // Reached when month, day or both are missing: {year: 2015, month: 7} gives 2015-07-01.
    int64_t m = month.value_or(1);
    int64_t d = day.value_or(1);
    auto date = make_date(*year, m, d);
    if (!date)
      return std::unexpected("invalid date from year: " + str(*year) + "-" + str(m) + "-" + str(d));
    return *date;
  }
  return std::unexpected(std::string("date() map must include at least 'year'"));
}

// The first of week, quarter and ordinalDay that is present decides the form; otherwise year,
// month and day are replaced. dayOfWeek and dayOfQuarter count only beside week and quarter.
std::expected<CivilDate, std::string> apply_date_overrides(const CivilDate& base,
                                                           const Value& map) {
  auto year = int_entry(map, "year");
  if (auto week = int_entry(map, "week")) {
    IsoWeek base_week = iso_week_of(base);
    // The ISO year can differ from the calendar year: 2016-01-01 lies in week 53 of 2015, so a new
    // week there is taken from 2015.
    int64_t y = year.value_or(base_week.year);
    // A missing dayOfWeek keeps the base's weekday, where date_from_map would take Monday.
    int64_t dow = int_entry(map, "dayOfWeek").value_or(weekday_of_days(days_from_civil(base)));
    if (dow < 1 || dow > 7) return std::unexpected("invalid dayOfWeek: " + str(dow));
    auto d = date_from_iso_week(y, *week, dow);
    if (!d) return std::unexpected("invalid ISO week override: " + str(y) + "-W" + str(*week));
    return *d;
  }
  if (auto quarter = int_entry(map, "quarter")) {
    int64_t y = year.value_or(base.year);
    if (*quarter < 1 || *quarter > 4 || !year_in_range(y)) {
      return std::unexpected("invalid quarter override: " + str(*quarter));
    }
    auto doq = int_entry(map, "dayOfQuarter");
    // Without dayOfQuarter the base keeps its place in the quarter: February 15 is day 46, so
    // quarter 3 gives offset 45 and August 15.
    int128 offset = doq ? static_cast<int128>(*doq) - 1 : day_of_quarter(base) - 1;
    return quarter_day(y, *quarter, offset);
  }
  if (auto ordinal = int_entry(map, "ordinalDay")) {
    auto d = date_from_ordinal(year.value_or(base.year), *ordinal);
    if (!d) return std::unexpected("invalid ordinalDay override: " + str(*ordinal));
    return *d;
  }
  // The day is not clamped to the new month: January 31 with month 2 asks for February 31 and is
  // an error.
  int64_t y = year.value_or(base.year);
  int64_t m = int_entry(map, "month").value_or(base.month);
  int64_t d = int_entry(map, "day").value_or(base.day);
  auto date = make_date(y, m, d);
  if (!date)
    return std::unexpected("invalid date override: " + str(y) + "-" + str(m) + "-" + str(d));
  return *date;
}

std::expected<TimeOfDay, std::string> time_from_components(const Value& map) {
  int64_t hour = int_entry(map, "hour").value_or(0);
  int64_t minute = int_entry(map, "minute").value_or(0);
  int64_t second = int_entry(map, "second").value_or(0);
  // The sub-second keys add up: millisecond 500, microsecond 250 and nanosecond 7 give 500250007.
  // The sum is 128 bits wide because a 64-bit value times 1,000,000 may not fit in 64 bits.
  int128 nanos = static_cast<int128>(int_entry(map, "nanosecond").value_or(0)) +
                 int128(1000) * int_entry(map, "microsecond").value_or(0) +
                 int128(1'000'000) * int_entry(map, "millisecond").value_or(0);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      nanos < 0 || nanos >= kNanosPerSecond) {
    return std::unexpected("InvalidArgumentValue: time component out of range: hour " + str(hour) +
                           ", minute " + str(minute) + ", second " + str(second) + ", nanosecond " +
                           int128_to_string(nanos));
  }
  return TimeOfDay{hour * 3600 + minute * 60 + second, static_cast<int64_t>(nanos)};
}

TimeOfDay apply_time_overrides(TimeOfDay base, const Value& map) {
  // base.second counts from midnight, so the clock fields are split out of it: 45296 is 12:34:56.
  int128 hour = int_entry(map, "hour").value_or(base.second / 3600);
  int128 minute = int_entry(map, "minute").value_or(base.second % 3600 / 60);
  int128 second = int_entry(map, "second").value_or(base.second % 60);
  int128 nanos = base.nanos;
  auto ms = int_entry(map, "millisecond");
  auto us = int_entry(map, "microsecond");
  auto ns = int_entry(map, "nanosecond");
  // The base's nanos are cut into three groups of three digits and a key replaces its own group:
  // 123456789 with microsecond 5 becomes 123005789.
  if (ms || us || ns) {
    nanos = static_cast<int128>(us.value_or(base.nanos / 1000 % 1000)) * 1000 +
            static_cast<int128>(ms.value_or(base.nanos / 1'000'000)) * 1'000'000 +
            ns.value_or(base.nanos % 1000);
  }
  // Nanos may reach just under two seconds when the second is 59, a common way to hold a leap
  // second. time_from_components has no such allowance.
  bool valid = hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
               second <= 59 && nanos >= 0 &&
               (nanos < kNanosPerSecond || (second == 59 && nanos < 2 * kNanosPerSecond));
  if (!valid) return base;
  return {static_cast<int64_t>(hour * 3600 + minute * 60 + second), static_cast<int64_t>(nanos)};
}

namespace {

// Returns a message, or nothing when the key is absent or in range. The limit itself is already
// out of range.
std::optional<std::string> check_time_component(const Value& map, std::string_view key,
                                                int64_t limit) {
  auto v = int_entry(map, key);
  if (v && (*v < 0 || *v >= limit)) {
    return "InvalidArgumentValue: " + std::string(key) + " component out of range: " + str(*v);
  }
  return std::nullopt;
}

std::optional<std::string> string_of(const Value& map, std::string_view key) {
  if (const std::string* s = string_entry_of(map, key)) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> zone_from_map(const Value& map) {
  if (auto z = string_of(map, "timezone")) return z;
  return string_of(map, "offset");
}

// A value's own zone is read from "offset" before "timezone", while zone_from_map, used for the
// zone asked for, prefers "timezone".
std::expected<TimeAndZone, std::string> time_from_map(const Value& map) {
  if (temporal_type_of(map)) {
    auto zone = string_of(map, "offset");
    if (!zone) zone = string_of(map, "timezone");
    return TimeAndZone{time_of(map), zone};
  }
  const Value* base = map.find("time");
  TimeAndZone out;
  if (base && base->is_string()) {
    auto t = parse_time(base->as_string());
    if (!t) return std::unexpected(t.error());
    // parse_time drops the zone, so the text is split once more to keep it.
    out = {*t, split_zone(base->as_string()).zone};
  } else if (is_temporal_map(base)) {
    auto zone = string_of(*base, "offset");
    if (!zone) zone = string_of(*base, "timezone");
    out = {time_of(*base), zone};
  } else {
    auto t = time_from_components(map);
    if (!t) return std::unexpected(t.error());
    auto zone = string_of(map, "offset");
    if (!zone) zone = zone_from_map(map);
    return TimeAndZone{*t, zone};
  }
  // Overrides apply on the base's clock, before any move: offsets of 3600 and 10800 seconds with
  // hour 5 turn 05:00 into 07:00.
  out.time = apply_time_overrides(out.time, map);
  // A new zone moves the time from the base's zone into it.
  if (auto zone = zone_from_map(map)) {
    // A base without a zone keeps its clock reading and just gains the new zone.
    if (out.zone) {
      int128 delta =
          static_cast<int128>(time_offset_seconds(*zone)) - time_offset_seconds(*out.zone);
      out.time = wrap_seconds(out.time, delta);
    }
    out.zone = zone;
  }
  return out;
}

// Later keys win: "datetime" supplies date, time and zone, then "date" replaces the date and
// "time" the time.
std::expected<DateTimeAndZone, std::string> datetime_from_map(const Value& map) {
  if (temporal_type_of(map)) {
    auto d = date_of(map);
    if (!d) return std::unexpected(d.error());
    return DateTimeAndZone{{*d, time_of(map)}, string_of(map, "timezone")};
  }
  std::optional<CivilDate> base_date;
  std::optional<TimeOfDay> base_time;
  std::optional<std::string> base_zone;
  if (const Value* dt = map.find("datetime"); is_temporal_map(dt)) {
    auto d = date_of(*dt);
    if (!d) return std::unexpected(d.error());
    base_date = *d;
    base_time = time_of(*dt);
    base_zone = string_of(*dt, "timezone");
  }
  if (const Value* d = map.find("date"); d && d->is_string()) {
    auto parsed = parse_date(d->as_string());
    if (!parsed) return std::unexpected(parsed.error());
    base_date = *parsed;
  } else if (is_temporal_map(d)) {
    auto read = date_of(*d);
    if (!read) return std::unexpected(read.error());
    base_date = *read;
  }
  if (const Value* t = map.find("time"); t && t->is_string()) {
    auto parsed = parse_time(t->as_string());
    if (!parsed) return std::unexpected(parsed.error());
    base_time = *parsed;
  } else if (is_temporal_map(t)) {
    base_time = time_of(*t);
    base_zone = string_of(*t, "timezone");
  }

  // Without a base date the map must bring its own year, even when "time" names a base.
  auto date = base_date ? apply_date_overrides(*base_date, map) : date_from_map(map);
  if (!date) return std::unexpected(date.error());
  TimeOfDay time;
  if (base_time) {
    // apply_time_overrides answers an invalid time with the unchanged base, so each key is checked
    // here first to get an error. The limits are exclusive.
    static constexpr std::pair<const char*, int64_t> kLimits[] = {
        {"hour", 24},          {"minute", 60},           {"second", 60},
        {"millisecond", 1000}, {"microsecond", 1000000}, {"nanosecond", 1000000000}};
    for (auto [key, limit] : kLimits) {
      if (auto error = check_time_component(map, key, limit)) return std::unexpected(*error);
    }
    time = apply_time_overrides(*base_time, map);
  } else {
    auto t = time_from_components(map);
    if (!t) return std::unexpected(t.error());
    time = *t;
  }
  DateTimeAndZone out{{*date, time}, base_zone};
  if (auto zone = zone_from_map(map)) {
    if (base_zone) {
      // The same local date-time seen from the new zone.
      auto from = resolve_timezone(out.local.date, out.local.time.second, *base_zone);
      if (!from) return std::unexpected(from.error());
      auto to = resolve_timezone(out.local.date, out.local.time.second, *zone);
      if (!to) return std::unexpected(to.error());
      // Unlike in time_from_map, the date can move too: offsets 0 and 7200 turn 2015-07-21 23:00
      // into 2015-07-22 01:00.
      auto moved =
          shift_seconds(out.local, static_cast<int128>(to->offset_seconds) - from->offset_seconds);
      if (!moved) return std::unexpected(moved.error());
      out.local = *moved;
    }
    out.zone = zone;
  }
  return out;
}

}  // namespace quilfen::temporal
