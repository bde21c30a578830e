// The temporal constructors, the clocks and the epoch conversions.
#include <chrono>

#include "json/writer.h"
#include "temporal/maps.h"
#include "temporal/parse.h"
#include "temporal/temporal.h"
#include "temporal/values.h"

namespace quilfen::temporal {

namespace {

// The name comes without parentheses, and the value is shown as JSON: date and 5 give "date()
// argument must be a string or map, got 5".
std::unexpected<std::string> wrong_argument(std::string_view name, const Value& v) {
  return std::unexpected(std::string(name) + "() argument must be a string or map, got " +
                         json::to_string(v));
}

// Separates maps that already are temporal values from plain maps of components, which the
// constructors read differently.
bool has_string_type(const Value& map) { return temporal_type_of(map) != nullptr; }

// The UTC date-time of an instant; nothing outside the supported calendar,
// for negative nanoseconds or above 1,999,999,999, and for 1e9 or more
// outside the 59th second of a minute (a leap second).
std::optional<LocalDateTime> from_timestamp(int64_t seconds, int64_t nanos) {
  // Flooring keeps the second of the day non-negative before 1970: -1 second is day -1 at second
  // 86399, 23:59:59.
  int128 day = floor_div(seconds, kSecondsPerDay);
  auto date = civil_from_days(day);
  if (!date || nanos < 0 || nanos >= 2 * kNanosPerSecond) return std::nullopt;
  auto second_of_day = static_cast<int64_t>(seconds - day * kSecondsPerDay);
  if (nanos >= kNanosPerSecond && second_of_day % 60 != 59) return std::nullopt;
  return LocalDateTime{*date, {second_of_day, nanos}};
}

}  // namespace

UtcInstant utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Floored so that the nanoseconds stay in 0 to 999,999,999 before the epoch too, as
  // from_timestamp refuses negative ones: -1 ns becomes second -1 and 999,999,999 ns.
  return {static_cast<int64_t>(floor_div(ns, kNanosPerSecond)),
          static_cast<int64_t>(floor_mod(ns, kNanosPerSecond))};
}

Value current_temporal(std::string_view name, std::optional<UtcInstant> clock) {
  // Passing one clock to several calls makes them agree on the same instant even if real time
  // moves on between them.
  UtcInstant now = clock.value_or(utc_now());
  auto at = from_timestamp(now.seconds, now.nanoseconds);
  if (!at) return Value::null();
  // The part before the first dot picks the type. Without a dot find returns npos, and substr then
  // takes the whole name.
  std::string_view type = name.substr(0, name.find('.'));
  TemporalResult r = Value::null();
  if (type == "date") return date_value(at->date);
  if (type == "time") r = time_value(at->time, "Z", "Time");
  if (type == "localtime") r = time_value(at->time, std::nullopt, "LocalTime");
  if (type == "datetime") r = datetime_value(*at, "Z", "DateTime");
  if (type == "localdatetime") r = datetime_value(*at, std::nullopt, "LocalDateTime");
  // An unknown type leaves r at null, and a failed conversion becomes null too, so this function
  // reports no errors.
  return r ? *r : Value::null();
}

TemporalResult date_fn(const Value& v) {
  if (v.is_null()) return Value::null();
  if (v.is_string()) {
    auto d = parse_date(v.as_string());
    if (d) return date_value(*d);
    // The wide form is tried only after the ordinary parser fails. If both refuse the text, the
    // caller sees the ordinary parser's error.
    if (auto wide = parse_extended_date(v.as_string())) {
      return wide_date_value(wide->year, wide->month, wide->day);
    }
    return std::unexpected(d.error());
  }
  if (!v.is_map()) return wrong_argument("date", v);
  // A map with a type is converted as a whole, so this comes before the look at the "date" entry,
  // which serves only plain maps.
  if (has_string_type(v)) {
    auto d = date_of(v);
    if (!d) return std::unexpected(d.error());
    return date_value(*d);
  }
  if (const Value* base = v.find("date")) {
    // std::expected has no empty state, so it starts as an error; each branch that goes on
    // replaces it.
    std::expected<CivilDate, std::string> d = std::unexpected(std::string());
    if (base->is_string()) {
      d = parse_date(base->as_string());
    } else if (base->is_map() && has_string_type(*base)) {
      d = date_of(*base);
    } else {
      return std::unexpected(std::string("date() 'date' field must be a temporal value"));
    }
    if (!d) return std::unexpected(d.error());
    // The other entries of the outer map are applied on top of the base date.
    auto applied = apply_date_overrides(*d, v);
    if (!applied) return std::unexpected(applied.error());
    return date_value(*applied);
  }
  auto d = date_from_map(v);
  if (!d) return std::unexpected(d.error());
  return date_value(*d);
}

namespace {

// Shared by time() and localtime(), which differ only in type: for anything but "Time", a zone in
// the text or map is dropped.
TemporalResult time_like(const Value& v, std::string_view name, std::string_view type) {
  bool zoned = type == "Time";
  if (v.is_null()) return Value::null();
  if (v.is_string()) {
    auto t = parse_time(v.as_string());
    if (!t) return std::unexpected(t.error());
    // parse_time's result is used for the time alone, so the zone is split from the same text
    // separately. This runs only once the text is known to parse.
    auto zone = zoned ? split_zone(v.as_string()).zone : std::nullopt;
    return time_value(*t, zone, type);
  }
  if (!v.is_map()) return wrong_argument(name, v);
  auto t = time_from_map(v);
  if (!t) return std::unexpected(t.error());
  return time_value(t->time, zoned ? t->zone : std::nullopt, type);
}

}  // namespace

TemporalResult time_fn(const Value& v) { return time_like(v, "time", "Time"); }

TemporalResult localtime_fn(const Value& v) { return time_like(v, "localtime", "LocalTime"); }

TemporalResult datetime_fn(const Value& v) {
  if (v.is_null()) return Value::null();
  if (v.is_string()) {
    auto p = parse_datetime(v.as_string());
    if (!p) return std::unexpected(p.error());
    // Text holding only a date gets a default TimeOfDay.
    return datetime_value({p->date, p->time.value_or(TimeOfDay{})}, p->zone, "DateTime");
  }
  if (!v.is_map()) return wrong_argument("datetime", v);
  // A value that already has a type keeps its own date, time and zone entry; the component reader
  // below is for plain maps.
  if (has_string_type(v)) {
    auto local = datetime_of(v);
    if (!local) return std::unexpected(local.error());
    std::optional<std::string_view> zone;
    if (const std::string* tz = string_entry_of(v, "timezone")) zone = *tz;
    return datetime_value(*local, zone, "DateTime");
  }
  auto read = datetime_from_map(v);
  if (!read) return std::unexpected(read.error());
  return datetime_value(read->local, read->zone, "DateTime");
}

// Unlike datetime(), this drops any zone, accepts dates beyond the calendar as text, and sends
// maps with a type through the same reader as plain ones.
TemporalResult localdatetime_fn(const Value& v) {
  if (v.is_null()) return Value::null();
  if (v.is_string()) {
    auto p = parse_datetime(v.as_string());
    if (p) {
      return datetime_value({p->date, p->time.value_or(TimeOfDay{})}, std::nullopt,
                            "LocalDateTime");
    }
    if (auto wide = parse_extended_date(v.as_string())) {
      return wide_localdatetime_value(wide->year, wide->month, wide->day,
                                      wide->time.value_or(TimeOfDay{}));
    }
    return std::unexpected(p.error());
  }
  if (!v.is_map()) return wrong_argument("localdatetime", v);
  auto read = datetime_from_map(v);
  if (!read) return std::unexpected(read.error());
  return datetime_value(read->local, std::nullopt, "LocalDateTime");
}

TemporalResult datetime_fromepoch(const Value& seconds, const Value& nanoseconds) {
  // Null wins over a type error: a null beside a string gives null.
  if (seconds.is_null() || nanoseconds.is_null()) return Value::null();
  auto s = seconds.as_i64();
  if (!s) return std::unexpected(std::string("datetime.fromepoch() seconds must be an integer"));
  auto n = nanoseconds.as_i64();
  if (!n)
    return std::unexpected(std::string("datetime.fromepoch() nanoseconds must be an integer"));
  // The nanoseconds are not carried into the seconds: 0 seconds with -1 nanoseconds is out of
  // range, not the instant before the epoch.
  auto at = from_timestamp(*s, *n);
  if (!at) return std::unexpected(std::string("datetime.fromepoch() timestamp out of range"));
  return datetime_value(*at, "Z", "DateTime");
}

TemporalResult datetime_fromepochmillis(const Value& milliseconds) {
  if (milliseconds.is_null()) return Value::null();
  auto m = milliseconds.as_i64();
  if (!m)
    return std::unexpected(std::string("datetime.fromepochmillis() argument must be an integer"));
  // Floor division leaves a non-negative remainder, which from_timestamp requires. -1 ms becomes
  // second -1 and 999,000,000 ns, where truncation would give second 0 and a negative rest.
  auto s = static_cast<int64_t>(floor_div(*m, 1000));
  auto n = static_cast<int64_t>(floor_mod(*m, 1000)) * 1'000'000;
  auto at = from_timestamp(s, n);
  if (!at) return std::unexpected(std::string("datetime.fromepochmillis() timestamp out of range"));
  return datetime_value(*at, "Z", "DateTime");
}

TemporalResult timestamp_fn() {
  UtcInstant now = utc_now();
  // utc_now floors, so any instant before the epoch has negative seconds and this one test covers
  // it.
  if (now.seconds < 0)
    return std::unexpected(std::string("second time provided was later than self"));
  // Anything below a millisecond is cut off: 1 second and 500,900,000 ns give 1500.
  return Value::integer(now.seconds * 1000 + now.nanoseconds / 1'000'000);
}

}  // namespace quilfen::temporal
