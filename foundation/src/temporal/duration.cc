// Durations: duration(), the arithmetic operators on temporal values, and
// duration.between() with inMonths(), inDays() and inSeconds().
#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/writer.h"
#include "temporal/parse.h"
#include "temporal/temporal.h"
#include "temporal/values.h"
#include "temporal/zones.h"

namespace quilfen::temporal {

namespace {

// Days in a month when fractions of months are carried down.
constexpr double kDaysPerMonth = 30.436875;

// Rounds toward zero, so the whole part and the rest share a sign: -1.5 splits into -1 and -0.5.
double trunc_part(double x) { return std::trunc(x); }
// The fraction carried down to the next unit; none from an infinite or NaN
// part (a duration divided by zero saturates instead of vanishing).
double fraction(double x) { return std::isfinite(x) ? x - std::trunc(x) : 0.0; }

// A decimal integer with an optional sign, within 64 bits.
std::optional<int64_t> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" or "-" is refused.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign for an unsigned target, which refuses "--5"; the pointer test refuses
  // trailing text such as "5x", and ec reports more than 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // A negative number may be one larger in magnitude: 9223372036854775808 is accepted only after a
  // minus, and the unsigned subtraction below turns it into INT64_MIN.
  if (negative ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A decimal number: an optional sign, digits with at most one point.
std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t digits = 0;
  size_t points = 0;
  // This scan keeps out exponents, "inf" and "nan", which from_chars would accept for a double.
  for (char c : body) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return std::nullopt;
  }
  // At least one digit is needed, so "." fails while ".5" and "5." pass.
  if (digits == 0 || points > 1) return std::nullopt;
  std::string text(body);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The sign is taken from s because body has lost it. It is applied to the whole number, so
  // "-0.5" keeps its sign although its integer part is 0.
  return !s.empty() && s[0] == '-' ? -v : v;
}

// Empty fields are kept, so "1--2" gives "1", "" and "2", and empty text gives one empty part.
// Callers rely on the exact count. The parts are views into s and live only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool has_ascii_letter(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

// Reads two notations: amounts with unit letters, and fixed fields separated by '-' and ':'.
// Letter amounts may have fractions, which are carried down to smaller units; in the fixed form
// only the seconds may.
TemporalResult duration_from_text(std::string_view raw) {
  std::string_view t = trim_unicode_space(raw);
  if (t.empty() || t[0] != 'P') {
    return std::unexpected("invalid duration string: '" + std::string(t) + "'");
  }
  std::string_view body = t.substr(1);
  // Only the first T separates date from time. With no T, at is npos, date_part is the whole body
  // and time_part stays empty.
  size_t at = body.find('T');
  std::string_view date_part = body.substr(0, at);
  std::optional<std::string_view> time_part;
  if (at != std::string_view::npos) time_part = body.substr(at + 1);
  bool time_has_colon = time_part && time_part->find(':') != std::string_view::npos;
  // A colon in the time part decides for the fixed form even when the date part is empty. So
  // P1DT2H is read by letters, while PT1:02:03 and P2012-02-02T14:37:21 are read by fields.
  if ((has_ascii_letter(date_part) || date_part.empty()) && !time_has_colon) {
    double months = 0, days = 0, seconds = 0;
    duration_segment(date_part, false, months, days, seconds);
    if (time_part) duration_segment(*time_part, true, months, days, seconds);
    // Order matters here: a month's fraction goes into days before the fraction of days goes into
    // seconds. Half a month is 15.2184375 days, and 0.2184375 days is 18873 seconds, so the result
    // is 0 months, 15 days and 18873 seconds.
    days += (months - trunc_part(months)) * kDaysPerMonth;
    seconds += (days - trunc_part(days)) * 86400;
    return duration_value(double_to_i64(months), double_to_i64(days), double_to_i64(seconds),
                          double_to_i64(std::round((seconds - trunc_part(seconds)) * 1e9)));
  }
  // P<years>-<months>-<days>T<hours>:<minutes>:<seconds>
  int128 months = 0, days = 0, seconds = 0;
  int64_t nanos = 0;
  if (!date_part.empty()) {
    auto parts = split(date_part, '-');
    // Exactly three fields are needed. A leading minus counts as a separator, so "-1-2-3" splits
    // into four parts and is refused.
    if (parts.size() != 3) {
      return std::unexpected("invalid duration date segment: '" + std::string(date_part) + "'");
    }
    int64_t v[3];
    for (int i = 0; i < 3; ++i) {
      auto n = parse_integer(parts[i]);
      if (!n) return std::unexpected("invalid duration field: '" + std::string(parts[i]) + "'");
      v[i] = *n;
    }
    // Computed in 128 bits because twelve times a 64-bit year can overflow. The days come from a
    // single 64-bit field, so the range test further down leaves them out.
    months = int128(12) * v[0] + v[1];
    days = v[2];
  }
  if (time_part) {
    auto parts = split(*time_part, ':');
    if (parts.size() != 3) {
      return std::unexpected("invalid duration time segment: '" + std::string(*time_part) + "'");
    }
    int64_t hm[2];
    for (int i = 0; i < 2; ++i) {
      auto n = parse_integer(parts[i]);
      if (!n) return std::unexpected("invalid duration field: '" + std::string(parts[i]) + "'");
      hm[i] = *n;
    }
    auto s = parse_decimal(parts[2]);
    if (!s)
      return std::unexpected("invalid duration seconds field: '" + std::string(parts[2]) + "'");
    // 1:02:03.5 gives 3600 + 120 + 3 = 3723 seconds here and 500,000,000 nanoseconds below.
    seconds = int128(3600) * hm[0] + int128(60) * hm[1] + double_to_i64(trunc_part(*s));
    nanos = double_to_i64(std::round((*s - trunc_part(*s)) * 1e9));
  }
  if (!fits_i64(months) || !fits_i64(seconds)) return temporal_out_of_range();
  return duration_value(static_cast<int64_t>(months), static_cast<int64_t>(days),
                        static_cast<int64_t>(seconds), nanos);
}

// A missing or non-numeric entry counts as 0, so a days entry holding the text "3" adds nothing
// and raises no error.
double number_entry(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_number() ? v->number_as_double() : 0.0;
}

Value duration_from_map(const Value& map) {
  // Each unit passes its fraction to the next. 1.5 years are exactly 18 months, while 1.5 months
  // leave 0.5 * 30.436875 = 15.2184375 days, whose own fraction ends up in seconds_part.
  double m = 12 * number_entry(map, "years") + number_entry(map, "months");
  double d = (m - trunc_part(m)) * kDaysPerMonth + 7 * number_entry(map, "weeks") +
             number_entry(map, "days");
  double seconds_part = (d - trunc_part(d)) * 86400 + number_entry(map, "seconds") +
                        3600 * number_entry(map, "hours") + 60 * number_entry(map, "minutes");
  // The three small units are cut to whole nanoseconds one by one, and the seconds are rounded.
  // Each term saturates at 64 bits, so the 128-bit sum cannot overflow, and the total is clamped
  // once more.
  int128 n =
      static_cast<int128>(double_to_i64(trunc_part(1e6 * number_entry(map, "milliseconds")))) +
      double_to_i64(trunc_part(1e3 * number_entry(map, "microseconds"))) +
      double_to_i64(trunc_part(number_entry(map, "nanoseconds"))) +
      double_to_i64(std::round(seconds_part * 1e9));
  int64_t total = saturate_i64(n);
  // Quotient and remainder both truncate toward zero, so they share a sign: -1.5 seconds become -1
  // second and -500,000,000 nanoseconds.
  return duration_value(double_to_i64(m), double_to_i64(d), total / kNanosPerSecond,
                        total % kNanosPerSecond);
}

}  // namespace

// Only text can be refused for its content; a map gives a duration whatever its entries are.
TemporalResult duration_fn(const Value& v) {
  if (v.is_null()) return Value::null();
  if (v.is_string()) return duration_from_text(v.as_string());
  if (v.is_map()) return duration_from_map(v);
  return std::unexpected("duration() argument must be a string or map, got " + json::to_string(v));
}

// ---- Calendar steps ----

std::expected<CivilDate, std::string> add_months_days(const CivilDate& date, int128 months,
                                                      int128 days) {
  // Months are counted from zero so that one division yields year and month. 2024-01-31 plus one
  // month is 2024 * 12 + 0 + 1 = 24289, which is year 2024 and remainder 1, February.
  int128 index = static_cast<int128>(date.year) * 12 + (date.month - 1) + months;
  int128 year = floor_div(index, 12);
  // Must come before the cast to 64 bits, since a very large month count could wrap into a valid
  // year.
  if (!year_in_range(year)) return temporal_out_of_range();
  auto y = static_cast<int64_t>(year);
  int64_t month = static_cast<int64_t>(floor_mod(index, 12)) + 1;
  // The day is clamped to the new month before any days are added. 2024-01-31 plus one month and
  // one day passes through 29 February and ends on 1 March.
  int64_t day = std::min(date.day, month_length(y, month));
  // The days can still leave the calendar after the year passed its test, so the range is checked
  // again here.
  auto moved = civil_from_days(days_from_civil(y, month, day) + days);
  if (!moved) return temporal_out_of_range();
  return *moved;
}

// Works on the pair in time order and applies the sign at the end, so swapping a and b only flips
// the signs, and months, days and nanos never disagree in sign.
CalendarDifference calendar_difference(const CalendarPoint& a, const CalendarPoint& b) {
  auto earlier = [](const CalendarPoint& x, const CalendarPoint& y) {
    int128 dx = days_from_civil(x.date);
    int128 dy = days_from_civil(y.date);
    return dx != dy ? dx < dy : x.time_nanos < y.time_nanos;
  };
  int sign = earlier(b, a) ? -1 : 1;
  const CalendarPoint& s = sign > 0 ? a : b;
  const CalendarPoint& e = sign > 0 ? b : a;
  int128 months = (static_cast<int128>(e.date.year) * 12 + e.date.month) -
                  (static_cast<int128>(s.date.year) * 12 + s.date.month);
  // The last month counts only if the end day reaches the start day, clamped to the end month.
  // From 2023-01-31, 28 February completes one month; 30 March does not complete the second,
  // leaving one month and 30 days.
  if (e.date.day < std::min(s.date.day, month_length(e.date.year, e.date.month))) --months;
  // The start moved forward by whole months, its day clamped; it lies
  // between s and e, so its year fits wherever theirs do.
  auto anchor_days = [&](int128 m) {
    int128 index = static_cast<int128>(s.date.year) * 12 + (s.date.month - 1) + m;
    int128 year = floor_div(index, 12);
    int64_t month = static_cast<int64_t>(floor_mod(index, 12)) + 1;
    int64_t day = std::min(s.date.day, month_length(static_cast<int64_t>(year), month));
    return days_from_civil(year, month, day);
  };
  int128 end_days = days_from_civil(e.date);
  int128 days = end_days - anchor_days(months);
  int128 time = e.time_nanos - s.time_nanos;
  if (time < 0) {
    // A day must be borrowed for the negative time, and with none left a month is opened first.
    // 2023-01-31 12:00 to 2023-02-28 06:00 starts as 1 month, 0 days and -6 hours and becomes 0
    // months, 27 days and 18 hours. Since s is not after e, this happens only with at least one
    // whole month.
    if (days == 0) {
      --months;
      days = end_days - anchor_days(months);
    }
    --days;
    time += kNanosPerDay;
  }
  return {sign * months, sign * days, sign * time};
}

namespace {

// ---- Operators ----

const std::string* type_of(const Value& v) { return v.is_map() ? temporal_type_of(v) : nullptr; }

bool is_duration(const Value& v) {
  const std::string* t = type_of(v);
  return t && *t == "Duration";
}

// A null t, as type_of returns for a value without a type, gives false, so callers need no test of
// their own.
bool is_date_bearing_type(const std::string* t) {
  return t && (*t == "Date" || *t == "DateTime" || *t == "LocalDateTime");
}

bool is_time_only_type(const std::string* t) { return t && (*t == "Time" || *t == "LocalTime"); }

std::optional<int64_t> checked(int128 v) {
  if (!fits_i64(v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Months, days and time are scaled separately, then the fractions are carried down. Three days
// times 0.5 give d = 1.5, which becomes 1 day and 43200 seconds.
TemporalResult scale_duration(const Value& duration, double k) {
  DurationParts p = duration_parts(duration);
  // With k infinite, after a division by zero, a part of 0 becomes NaN and converts to 0, while a
  // non-zero part saturates at the 64-bit limit.
  double m = k * static_cast<double>(p.months);
  double d = k * static_cast<double>(p.days) + fraction(m) * kDaysPerMonth;
  double n = k * (1e9 * static_cast<double>(p.seconds) + static_cast<double>(p.nanos)) +
             fraction(d) * 86400 * 1e9;
  int64_t total = double_to_i64(n);
  return duration_value(double_to_i64(m), double_to_i64(d), total / kNanosPerSecond,
                        total % kNanosPerSecond);
}

// Months, days and time are added separately with no carry between them, as a month has no fixed
// number of days. Only seconds and nanoseconds are merged into one count.
TemporalResult combine_durations(const Value& a, const Value& b, int sign) {
  DurationParts pa = duration_parts(a);
  DurationParts pb = duration_parts(b);
  // The product with sign is taken in 128 bits, because negating INT64_MIN would overflow in 64.
  auto months = checked(static_cast<int128>(pa.months) + sign * static_cast<int128>(pb.months));
  auto days = checked(static_cast<int128>(pa.days) + sign * static_cast<int128>(pb.days));
  int128 time = (static_cast<int128>(pa.seconds) * kNanosPerSecond + pa.nanos) +
                sign * (static_cast<int128>(pb.seconds) * kNanosPerSecond + pb.nanos);
  if (!months || !days || !fits_i64(floor_div(time, kNanosPerSecond)))
    return temporal_out_of_range();
  return duration_value_nanos(*months, *days, time);
}

// A local date-time moved by a count of nanoseconds.
std::expected<LocalDateTime, std::string> add_nanos(const CivilDate& date, TimeOfDay time,
                                                    int128 delta) {
  // A zero shift returns the time exactly as it was, without rebuilding it from a nanosecond
  // total.
  if (delta == 0) return LocalDateTime{date, time};
  // Date and time become one count, so a shift past midnight moves the date by itself: 23:59:59
  // plus 2 seconds is 00:00:01 on the next day. The floor operations below do the same backwards.
  int128 total = days_from_civil(date) * kNanosPerDay + time.total_nanos() + delta;
  auto d = civil_from_days(floor_div(total, kNanosPerDay));
  if (!d) return temporal_out_of_range();
  int128 rest = floor_mod(total, kNanosPerDay);
  return LocalDateTime{
      *d,
      {static_cast<int64_t>(rest / kNanosPerSecond), static_cast<int64_t>(rest % kNanosPerSecond)}};
}

// The view refers to the string stored in v, so v must outlive it.
std::optional<std::string_view> zone_entry(const Value& v) {
  if (const std::string* z = string_entry_of(v, "timezone")) return *z;
  return std::nullopt;
}

// A sign of -1 subtracts. An empty optional means the operand's own date could not be read, so the
// operation does not apply; an error inside it means the result leaves the calendar.
std::optional<TemporalResult> add_duration(const Value& temporal, const std::string& type,
                                           const Value& duration, int sign) {
  DurationParts p = duration_parts(duration);
  int128 months = sign * static_cast<int128>(p.months);
  int128 days = sign * static_cast<int128>(p.days);
  int128 seconds = sign * static_cast<int128>(p.seconds);
  int128 delta = seconds * kNanosPerSecond + sign * static_cast<int128>(p.nanos);
  // The division by kSecondsPerDay truncates, so 36 hours move a date by one day, and -36 hours by
  // one day back.
  if (type == "Date") {
    auto d = date_of(temporal);
    if (!d) return std::nullopt;
    // Whole days of the time part move a date; the rest does not.
    auto moved = add_months_days(*d, months, days + seconds / kSecondsPerDay);
    if (!moved) return std::unexpected(moved.error());
    return date_value(*moved);
  }
  if (type == "DateTime" || type == "LocalDateTime") {
    auto local = datetime_of(temporal);
    if (!local) return std::nullopt;
    // Calendar units go first and exact time second. 2024-01-31T23:00 plus one month and two hours
    // becomes 29 February 23:00, then 1 March 01:00; the reverse order would start from 1 February
    // and end on 1 March by way of another clamp.
    auto moved = add_months_days(local->date, months, days);
    if (!moved) return std::unexpected(moved.error());
    auto shifted = add_nanos(*moved, local->time, delta);
    if (!shifted) return std::unexpected(shifted.error());
    std::optional<std::string_view> zone;
    if (type == "DateTime") zone = zone_entry(temporal);
    return datetime_value(*shifted, zone, type);
  }
  // Time and LocalTime: the time of day wraps around midnight.
  TimeOfDay t = time_of(temporal);
  // Months and days of the duration have no effect on a bare time. 01:00 minus two hours is -3600
  // seconds, which floor_mod turns into 82800, that is 23:00.
  int128 nanos = floor_mod(t.total_nanos() + delta, kNanosPerDay);
  TimeOfDay moved{static_cast<int64_t>(nanos / kNanosPerSecond),
                  static_cast<int64_t>(nanos % kNanosPerSecond)};
  return time_value(moved, type == "Time" ? zone_entry(temporal) : std::nullopt, type);
}

// The UTC instant of a DateTime in nanoseconds since the epoch.
int128 instant_nanos(const LocalDateTime& local, const Value& map) {
  // The offset is subtracted to get from local time to UTC: 12:00 at an offset of 3600 seconds is
  // 11:00. A missing offset counts as 0.
  return days_from_civil(local.date) * kNanosPerDay + local.time.total_nanos() -
         static_cast<int128>(int_entry(map, "offsetSeconds").value_or(0)) * kNanosPerSecond;
}

std::optional<TemporalResult> subtract_dates(const Value& a, const std::string& ta, const Value& b,
                                             const std::string& tb) {
  if (ta == "DateTime" && tb == "DateTime") {
    // Two zoned values are instants: their difference honours offsets and
    // times, as whole days and the time left over, both with one sign.
    auto la = datetime_of(a);
    auto lb = datetime_of(b);
    if (!la || !lb) return std::nullopt;
    int128 total = instant_nanos(*la, a) - instant_nanos(*lb, b);
    // Truncating division gives both parts the same sign: -36 hours become -1 day and -12 hours.
    int128 days = total / kNanosPerDay;
    return duration_value_nanos(0, static_cast<int64_t>(days), total - days * kNanosPerDay);
  }
  // Any other pairing compares dates alone and ignores times and offsets, so 23:59 and 00:01 on
  // the following day are one day apart.
  auto da = date_of(a);
  auto db = date_of(b);
  if (!da || !db) return std::nullopt;
  return duration_value(0, static_cast<int64_t>(days_from_civil(*da) - days_from_civil(*db)), 0, 0);
}

}  // namespace

// An empty result means these operands and this operator have no temporal meaning, which differs
// from an error inside the result. The order of the tests matters, as later ones rely on earlier
// ones having returned.
std::optional<TemporalResult> temporal_arithmetic(const Value& a, const Value& b, char op) {
  bool dur_a = is_duration(a);
  bool dur_b = is_duration(b);
  if (op == '*' || op == '/') {
    if (dur_a && b.is_number()) {
      double k = b.number_as_double();
      // Division is scaling by the reciprocal. A divisor of 0 gives infinity, which scale_duration
      // turns into saturated parts.
      return scale_duration(a, op == '*' ? k : 1.0 / k);
    }
    // A number may stand before a duration only for multiplication; a number divided by a duration
    // gives an empty result.
    if (op == '*' && a.is_number() && dur_b) return scale_duration(b, a.number_as_double());
    return std::nullopt;
  }
  if (op != '+' && op != '-') return std::nullopt;
  if (!a.is_map() || !b.is_map()) return std::nullopt;
  // Handled first, so in the two mixed cases below the other operand cannot be a duration.
  if (dur_a && dur_b) return combine_durations(a, b, op == '+' ? 1 : -1);
  const std::string* ta = type_of(a);
  const std::string* tb = type_of(b);
  if (dur_b && ta && is_temporal_type(*ta)) return add_duration(a, *ta, b, op == '+' ? 1 : -1);
  // Only addition may have the duration on the left: a duration minus a date falls through to the
  // empty result.
  if (op == '+' && dur_a && tb && is_temporal_type(*tb)) return add_duration(b, *tb, a, 1);
  if (op == '-' && is_date_bearing_type(ta) && is_date_bearing_type(tb)) {
    return subtract_dates(a, *ta, b, *tb);
  }
  return std::nullopt;
}

// ---- duration.between and friends ----

namespace {

// Between keeps months, days and time side by side; the other three reduce the distance to a
// single unit.
enum class Measure { Between, Months, Days, Seconds };

// The day number of stored year, month and day fields, for any integers:
// months beyond 1..12 roll into years and days count on from the 1st.
int128 raw_day_number(const Value& v) {
  // Nothing is validated here. Month 14 of 2023 has index 13 and becomes February 2024, and day 0
  // is the day before the 1st. A missing month counts as 0, which is December of the year before.
  int128 year = int_entry(v, "year").value_or(0);
  int128 month_index = static_cast<int128>(int_entry(v, "month").value_or(0)) - 1;
  int128 day = int_entry(v, "day").value_or(0);
  int128 y = year + floor_div(month_index, 12);
  auto m = static_cast<int64_t>(floor_mod(month_index, 12)) + 1;
  return days_from_civil(y, m, 1) + day - 1;
}

std::optional<std::string_view> zone_text_of(const Value& v) {
  const std::string* t = type_of(v);
  if (!t || (*t != "DateTime" && *t != "Time")) return std::nullopt;
  if (const std::string* z = string_entry_of(v, "timezone")) return *z;
  // A zoned type without a timezone entry is taken as UTC, whereas local types return nothing
  // above.
  return "Z";
}

std::optional<int64_t> own_offset(const Value& v) {
  const std::string* t = type_of(v);
  if (!t || (*t != "DateTime" && *t != "Time")) return std::nullopt;
  // A missing offset on a zoned type is 0, not an empty result: empty is kept for local types, and
  // offset_of uses that to decide whether to borrow a zone.
  return int_entry(v, "offsetSeconds").value_or(0);
}

// The offset of x: its own, else that of the other operand's zone at x's
// time of day on `date`, else 0.
std::expected<int64_t, std::string> offset_of(const Value& x, const Value& other,
                                              const CivilDate& date) {
  if (auto own = own_offset(x)) return *own;
  // Here x has no offset of its own, so it is read as a wall clock in the other operand's zone.
  // The date is passed along because a zone's offset can change over the year.
  if (auto zone = zone_text_of(other)) {
    auto r = resolve_timezone(date, time_of(x).second, *zone);
    if (!r) return std::unexpected(r.error());
    return r->offset_seconds;
  }
  return 0;
}

// A date that cannot be read is replaced by the default 1970-01-01 without an error.
CivilDate date_or_epoch(const Value& v) {
  if (is_date_bearing_type(type_of(v))) {
    if (auto d = date_of(v)) return *d;
  }
  return CivilDate{};
}

// Whole months from a's date to b's date; times of day do not count, and a
// month is complete once b's day reaches a's (or the end of b's month).
int64_t months_between_dates(const CivilDate& a, const CivilDate& b) {
  int128 l =
      (static_cast<int128>(b.year) * 12 + b.month) - (static_cast<int128>(a.year) * 12 + a.month);
  // It is a's day that is clamped to b's month, so direction matters: in 2023, 31 January to 28
  // February is 1 month, but 28 February back to 31 January is 0.
  const int64_t c = std::min(a.day, month_length(b.year, b.month));
  if (l > 0 && b.day < c) --l;
  // Backwards, the last month is incomplete while b's day is still above a's: 15 March to 20
  // January starts at -2 and becomes -1.
  if (l < 0 && b.day > c) ++l;
  return saturate_i64(l);
}

// Days and Seconds use only total, while Months and Between use only the two points, so the caller
// must keep the two descriptions of the distance consistent.
Value measure(Measure m, const CalendarPoint& a, const CalendarPoint& b, int128 total,
              bool floor_days) {
  switch (m) {
    case Measure::Days: {
      // The flag matters for negative distances: minus one hour is -1 day when floored and 0 days
      // when truncated.
      int128 days = floor_days ? floor_div(total, kNanosPerDay) : total / kNanosPerDay;
      return duration_value(0, saturate_i64(days), 0, 0);
    }
    case Measure::Seconds: return duration_value_nanos(0, 0, total);
    case Measure::Months:
    case Measure::Between: {
      CalendarDifference diff = calendar_difference(a, b);
      if (m == Measure::Months) return duration_value(saturate_i64(diff.months), 0, 0, 0);
      return duration_value_nanos(saturate_i64(diff.months), saturate_i64(diff.days), diff.nanos);
    }
  }
  return duration_value(0, 0, 0, 0);
}

// Flooring keeps the time of day non-negative before 1970. The unchecked conversion admits years
// outside the supported calendar, and a year beyond 64 bits saturates.
CalendarPoint point_at(int128 nanos) {
  return {civil_from_days_unchecked(floor_div(nanos, kNanosPerDay)),
          floor_mod(nanos, kNanosPerDay)};
}

}  // namespace

TemporalResult duration_between(std::string_view name, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value::null();
  // Any other name is measured as Between.
  Measure m = name == "duration.inmonths"    ? Measure::Months
              : name == "duration.indays"    ? Measure::Days
              : name == "duration.inseconds" ? Measure::Seconds
                                             : Measure::Between;
  Value zero = duration_value(0, 0, 0, 0);
  // Null gives null, but other operands that are not maps give a zero duration instead of an
  // error.
  if (!a.is_map() || !b.is_map()) return zero;
  const std::string* ta = type_of(a);
  const std::string* tb = type_of(b);

  // Both carry dates: measured on their wall clocks, except that two zoned
  // values are instants and b is first brought to a's offset.
  if (is_date_bearing_type(ta) && is_date_bearing_type(tb) && (date_of(a) || date_of(b))) {
    // The stored fields are used without validation, so one of the two dates may be one that
    // date_of refuses; the condition above asks for only one readable date.
    int128 na = raw_day_number(a) * kNanosPerDay + time_of(a).total_nanos();
    int128 nb = raw_day_number(b) * kNanosPerDay + time_of(b).total_nanos();
    if (*ta == "DateTime" && *tb == "DateTime") {
      // Both types are DateTime, so own_offset always holds a value here. With a at +7200 seconds
      // and b at 0, b's 10:00 becomes 12:00 on a's clock.
      nb += (static_cast<int128>(*own_offset(a)) - *own_offset(b)) * kNanosPerSecond;
    }
    CalendarPoint pa = point_at(na);
    CalendarPoint pb = point_at(nb);
    // Days divided by 365 estimates the year, which point_at would otherwise saturate without
    // notice. Days and Seconds never look at the points, so they are exempt.
    if ((m == Measure::Between || m == Measure::Months) &&
        (!fits_i64(floor_div(na, kNanosPerDay) / 365) ||
         !fits_i64(floor_div(nb, kNanosPerDay) / 365))) {
      return temporal_out_of_range();
    }
    // Months between two dated values ignore the time of day, unlike calendar_difference: 1
    // January 12:00 to 1 February 06:00 is 1 month here, while Between gives 30 days and 18 hours.
    if (m == Measure::Months)
      return duration_value(months_between_dates(pa.date, pb.date), 0, 0, 0);
    return measure(m, pa, pb, nb - na, true);
  }

  if (is_time_only_type(ta) || is_time_only_type(tb)) {
    // Once either side is a bare time, dates no longer count, so whole days and months are zero,
    // and Between gives the same as Seconds.
    if (m == Measure::Days || m == Measure::Months) return zero;
    // The date does not enter the difference; it only tells offset_of on which day to look up a
    // borrowed zone.
    CivilDate reference = is_date_bearing_type(ta)   ? date_or_epoch(a)
                          : is_date_bearing_type(tb) ? date_or_epoch(b)
                                                     : CivilDate{};
    auto off_a = offset_of(a, b, reference);
    if (!off_a) return std::unexpected(off_a.error());
    auto off_b = offset_of(b, a, reference);
    if (!off_b) return std::unexpected(off_b.error());
    // Each side is brought to UTC before subtracting: 12:00 at +7200 seconds counts as 10:00.
    int128 total = (time_of(b).total_nanos() - static_cast<int128>(*off_b) * kNanosPerSecond) -
                   (time_of(a).total_nanos() - static_cast<int128>(*off_a) * kNanosPerSecond);
    return duration_value_nanos(0, 0, total);
  }

  // Everything else: each side on its valid date or 1970-01-01, b brought to
  // a's offset.
  CivilDate date_a = date_or_epoch(a);
  CivilDate date_b = date_or_epoch(b);
  // Each lookup uses that side's own date, so a borrowed zone gives the offset in force on that
  // day.
  auto off_a = offset_of(a, b, date_a);
  if (!off_a) return std::unexpected(off_a.error());
  auto off_b = offset_of(b, a, date_b);
  if (!off_b) return std::unexpected(off_b.error());
  int128 na = days_from_civil(date_a) * kNanosPerDay + time_of(a).total_nanos();
  int128 nb = days_from_civil(date_b) * kNanosPerDay + time_of(b).total_nanos() +
              (static_cast<int128>(*off_a) - *off_b) * kNanosPerSecond;
  // The offset shift can push b past the first or last supported day although date_b itself is
  // valid.
  if (!civil_from_days(floor_div(nb, kNanosPerDay))) return temporal_out_of_range();
  int128 total = nb - na;
  // 64 bits of nanoseconds span about 292 years; a longer distance in Seconds comes back as the
  // zero duration.
  if (m == Measure::Seconds && !fits_i64(total)) return zero;
  // Days truncate toward zero on this path, so minus one hour is 0 days, while two dated values
  // floor it to -1.
  return measure(m, point_at(na), point_at(nb), total, false);
}

}  // namespace quilfen::temporal
