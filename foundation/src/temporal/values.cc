/*
 * Builds the maps that represent temporal values, reads dates, times and durations back out of
 * such maps, and orders two of them. The builders collect component entries in a vector, derive a
 * display text and a sort key, and hand all three to temporal_value, which adds the reserved
 * entries. The readers take integers from the components and never parse the text, so the two
 * sides must agree on what each component means. A leap second runs through all of this as second
 * 59 with a fraction of one second or more; only the texts and date-time keys show it as second
 * 60. Comparison uses the sort keys, except for durations, which are compared by their components.
 */
#include "temporal/values.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "temporal/zones.h"

namespace quilfen::temporal {

namespace {

using Entries = std::vector<ValueMap::Entry>;

void put(Entries& e, const char* key, int64_t v) { e.emplace_back(key, Value::integer(v)); }
void put(Entries& e, const char* key, std::string v) {
  e.emplace_back(key, Value::string(std::move(v)));
}

// The calendar entries shared by Date, DateTime and LocalDateTime.
void put_date_fields(Entries& e, const CivilDate& d) {
  // The ISO week year can differ from the calendar year: 2014-12-29 has year 2014 but week 1 of
  // weekYear 2015.
  IsoWeek w = iso_week_of(d);
  int64_t dow = weekday_of_days(days_from_civil(d));
  int64_t doy = day_of_year(d);
  put(e, "year", d.year);
  put(e, "month", d.month);
  put(e, "day", d.day);
  put(e, "quarter", (d.month - 1) / 3 + 1);
  put(e, "dayOfWeek", dow);
  put(e, "weekDay", dow);
  put(e, "dayOfQuarter", day_of_quarter(d));
  put(e, "dayOfYear", doy);
  put(e, "ordinalDay", doy);
  put(e, "week", w.week);
  put(e, "weekYear", w.year);
}

// Hours, minutes and seconds as they are written out, with the nanoseconds left within the second.
// Unlike TimeOfDay, it keeps the fraction below one second and lets second reach 60.
struct Clock {
  int64_t hour, minute, second, fraction;
};

// The clock reading of a time of day; a leap second reads as second 60.
Clock clock_of(TimeOfDay t) {
  Clock c{t.second / 3600, t.second % 3600 / 60, t.second % 60, t.nanos};
  // 23:59:59 with 1,500,000,000 nanoseconds becomes second 60 with a fraction of 500,000,000.
  if (c.fraction >= kNanosPerSecond) {
    c.second += 1;
    c.fraction -= kNanosPerSecond;
  }
  return c;
}

// Takes the raw values rather than clock_of, so a leap second is stored as second 59 with
// nanosecond at 1,000,000,000 or more, the form time_of accepts. The last three entries each hold
// the whole fraction in their own unit: .123456789 gives 123, 123456 and 123456789.
void put_time_fields(Entries& e, TimeOfDay t) {
  put(e, "hour", t.second / 3600);
  put(e, "minute", t.second % 3600 / 60);
  put(e, "second", t.second % 60);
  put(e, "millisecond", t.nanos / 1'000'000);
  put(e, "microsecond", t.nanos / 1'000);
  put(e, "nanosecond", t.nanos);
}

void append_hms(std::string& out, const Clock& c) {
  append_padded(out, static_cast<uint64_t>(c.hour), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(c.minute), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(c.second), 2);
}

// "%H:%M:%S%.9f": the fraction always as a point and nine digits.
std::string time_key_text(TimeOfDay t) {
  Clock c = clock_of(t);
  std::string out;
  append_hms(out, c);
  out.push_back('.');
  append_padded(out, static_cast<uint64_t>(c.fraction), 9);
  return out;
}

// Left-pads with zeros to 20 digits so that comparing bytes gives numeric order. This holds for
// counts that are not negative, so time_value wraps its count into the day before the call.
std::string nanos_key(int128 v) {
  std::string digits = int128_to_string(v);
  return std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
}

const char* date_types[] = {"Date", "DateTime", "LocalDateTime"};

bool is_date_bearing(std::string_view type) {
  for (const char* t : date_types) {
    if (type == t) return true;
  }
  return false;
}

// The year of a date key and the key text after it ("MM-DD...").
struct DecodedKey {
  // Stays false when the key has no leading year. rest is a view into the key, so the key's string
  // must outlive this struct.
  bool ok = false;
  int128 year = 0;
  std::string_view rest;
};

DecodedKey decode_date_key(std::string_view key) {
  DecodedKey d;
  size_t i = 0;
  bool negative = false;
  // The sign is consumed here, so "-0005-03-01" gives year -5 and rest "03-01".
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  size_t start = i;
  int128 year = 0;
  // At most 30 digits are read, which keeps year well inside 128 bits; a longer run then fails the
  // '-' test below.
  while (i < key.size() && key[i] >= '0' && key[i] <= '9' && i - start < 30) {
    year = year * 10 + (key[i] - '0');
    ++i;
  }
  if (i == start || i >= key.size() || key[i] != '-') return d;
  d.ok = true;
  d.year = negative ? -year : year;
  d.rest = key.substr(i + 1);
  return d;
}

template <class T>
Order three_way(const T& a, const T& b) {
  if (a < b) return Order::Less;
  if (b < a) return Order::Greater;
  return Order::Equal;
}

Order compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Equal);
}

// Years are compared as numbers because their bytes do not sort by value: '+' comes before '2', so
// "+12345-01-01" would land before "2015-01-01". What follows the year is zero-padded, so bytes
// are enough there.
Order compare_date_keys(std::string_view a, std::string_view b) {
  DecodedKey da = decode_date_key(a);
  DecodedKey db = decode_date_key(b);
  // Keys that do not decode (hand-made maps) follow all others, bytewise.
  if (da.ok != db.ok) return da.ok ? Order::Less : Order::Greater;
  if (!da.ok) return compare_text(a, b);
  if (da.year != db.year) return three_way(da.year, db.year);
  return compare_text(da.rest, db.rest);
}

Order compare_durations(const Value& a, const Value& b) {
  DurationParts pa = duration_parts(a);
  DurationParts pb = duration_parts(b);
  // The largest unit decides and nothing is converted between units: one month ranks above 40
  // days, and one day above 30 hours.
  if (pa.months != pb.months) return three_way(pa.months, pb.months);
  if (pa.days != pb.days) return three_way(pa.days, pb.days);
  // 128 bits are needed because a 64-bit second count times a billion can exceed 64 bits.
  int128 ta = static_cast<int128>(pa.seconds) * kNanosPerSecond + pa.nanos;
  int128 tb = static_cast<int128>(pb.seconds) * kNanosPerSecond + pb.nanos;
  return three_way(ta, tb);
}

}  // namespace

// Gives nothing both for a missing key and for a value that as_i64 does not turn into an integer;
// callers here replace either with 0.
std::optional<int64_t> int_entry(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v ? v->as_i64() : std::nullopt;
}

// The pointer refers to the string inside the map and is valid only while that map lives
// unchanged.
const std::string* string_entry_of(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

const std::string* temporal_type_of(const Value& v) { return string_entry_of(v, "__type__"); }

// Duration is left out on purpose of the callers that cut or read clock and date fields:
// truncate_temporal returns a duration as it came.
bool is_temporal_type(std::string_view type) {
  return type == "Date" || type == "Time" || type == "DateTime" || type == "LocalTime" ||
         type == "LocalDateTime";
}

// The "__type__" set here also tells time_of that the sub-second entries overlap and must not be
// added up.
Value temporal_value(std::string_view type, ValueMap components, std::string text,
                     std::string sort_key) {
  components.set("__type__", Value::string(type));
  components.set("__str__", Value::string(std::move(text)));
  components.set("__sort_key__", Value::string(std::move(sort_key)));
  return Value::map(std::move(components));
}

std::string time_text(TimeOfDay t) {
  Clock c = clock_of(t);
  std::string out;
  append_padded(out, static_cast<uint64_t>(c.hour), 2);
  out.push_back(':');
  append_padded(out, static_cast<uint64_t>(c.minute), 2);
  // A fraction forces the seconds out even when they are 0: 10:00 prints as "10:00", but half a
  // second later is "10:00:00.5".
  if (c.fraction != 0) {
    out.push_back(':');
    append_padded(out, static_cast<uint64_t>(c.second), 2);
    out.push_back('.');
    std::string digits;
    // Padding to nine digits comes before stripping zeros, so 5,000,000 nanoseconds become
    // "005000000" and then "005". The strip loop ends because the fraction is not 0.
    append_padded(digits, static_cast<uint64_t>(c.fraction), 9);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  } else if (c.second != 0) {
    out.push_back(':');
    append_padded(out, static_cast<uint64_t>(c.second), 2);
  }
  return out;
}

Value date_value(const CivilDate& d) {
  Entries e;
  put_date_fields(e, d);
  put(e, "epochDays", static_cast<int64_t>(days_from_civil(d)));
  std::string text = format_date(d);
  std::string key = text;
  return temporal_value("Date", ValueMap::from_entries(std::move(e)), std::move(text),
                        std::move(key));
}

namespace {

Value epoch_days_value(int128 days) {
  // Beyond the 64-bit range (years past about 2.5e16) the count is kept as
  // the nearest double.
  if (fits_i64(days)) return Value::integer(static_cast<int64_t>(days));
  return Value::real(static_cast<double>(days));
}

// Fills CivilDate directly instead of going through make_date, so years outside the supported
// calendar can be formatted.
std::string wide_date_text(int64_t year, int64_t month, int64_t day) {
  return format_date(CivilDate{year, month, day});
}

}  // namespace

Value wide_date_value(int64_t year, int64_t month, int64_t day) {
  Entries e;
  int128 days = days_from_civil(year, month, day);
  // Day numbers are differences of day counts plus one, so 1 January is day 1. The day of the
  // quarter works the same way from first_month: 15 August counts from 1 July and gives 46.
  int128 doy = days - days_from_civil(year, 1, 1) + 1;
  int64_t first_month = (month - 1) / 3 * 3 + 1;
  int128 doq = days - days_from_civil(year, first_month, 1) + 1;
  int64_t dow = weekday_of_days(days);
  put(e, "year", year);
  put(e, "month", month);
  put(e, "day", day);
  put(e, "quarter", (month - 1) / 3 + 1);
  put(e, "dayOfWeek", dow);
  put(e, "weekDay", dow);
  put(e, "dayOfYear", static_cast<int64_t>(doy));
  put(e, "ordinalDay", static_cast<int64_t>(doy));
  put(e, "dayOfQuarter", static_cast<int64_t>(doq));
  // Weeks here are blocks of seven days from 1 January, not ISO weeks: day 7 is in week 1, day 8
  // in week 2. That is why weekYear is simply the year.
  put(e, "week", static_cast<int64_t>((doy + 6) / 7));
  put(e, "weekYear", year);
  e.emplace_back("epochDays", epoch_days_value(days));
  std::string text = wide_date_text(year, month, day);
  std::string key = text;
  return temporal_value("Date", ValueMap::from_entries(std::move(e)), std::move(text),
                        std::move(key));
}

Value wide_localdatetime_value(int64_t year, int64_t month, int64_t day, TimeOfDay time) {
  Entries e;
  put(e, "year", year);
  put(e, "month", month);
  put(e, "day", day);
  put(e, "hour", time.second / 3600);
  put(e, "minute", time.second % 3600 / 60);
  put(e, "second", time.second % 60);
  put(e, "nanosecond", time.nanos);
  e.emplace_back("epochDays", epoch_days_value(days_from_civil(year, month, day)));
  std::string text = wide_date_text(year, month, day) + "T";
  // The seconds are always written, unlike in time_text, and a fraction keeps its nine digits. The
  // same text serves as the sort key.
  if (time.nanos == 0) {
    append_hms(text, clock_of(time));
  } else {
    text += time_key_text(time);
  }
  std::string key = text;
  return temporal_value("LocalDateTime", ValueMap::from_entries(std::move(e)), std::move(text),
                        std::move(key));
}

TemporalResult time_value(TimeOfDay time, std::optional<std::string_view> zone,
                          std::string_view type) {
  if (!zone && type == "Time") zone = "Z";
  Entries e;
  put_time_fields(e, time);
  int128 nanos = time.total_nanos();
  std::string text = time_text(time);
  if (zone) {
    // An unknown zone name is refused before its text reaches any entry.
    if (auto name = zone_name_of(*zone); name && !zone_exists(*name)) {
      return std::unexpected("unknown time zone: " + std::string(*name));
    }
    // For "+01:00[Europe/Paris]" this is "+01:00", and the entries and text then carry the offset
    // without the name. When this part does not parse as an offset, the whole zone text is used
    // instead.
    std::string_view offset_part = zone->substr(0, zone->find('['));
    auto parsed = parse_offset(offset_part);
    std::string offset_text = parsed ? format_offset(*parsed) : std::string(*zone);
    int64_t offset = time_offset_seconds(offset_text);
    put(e, "timezone", offset_text);
    put(e, "offset", offset_text);
    put(e, "offsetMinutes", offset / 60);
    put(e, "offsetSeconds", offset);
    // The key is the time of day in UTC, wrapped into one day: 00:30+01:00 is 30 minutes below
    // zero and becomes 23:30. Equal instants of the day written in different offsets thus get
    // equal keys.
    nanos = floor_mod(nanos - static_cast<int128>(offset) * kNanosPerSecond, kNanosPerDay);
    text += offset_text;
  }
  return temporal_value(type, ValueMap::from_entries(std::move(e)), std::move(text),
                        nanos_key(nanos));
}

TemporalResult datetime_value(const LocalDateTime& written, std::optional<std::string_view> zone,
                              std::string_view type) {
  // The zone matters only for a DateTime; any other type ignores the argument and is computed as
  // if its local time were UTC.
  bool zoned = type == "DateTime";
  if (zoned && !zone) zone = "Z";
  LocalDateTime local = written;
  std::optional<ResolvedZone> resolved;
  if (zoned) {
    auto r = resolve_timezone(local.date, local.time.second, *zone);
    if (!r) return std::unexpected(r.error());
    resolved = std::move(*r);
    // A local time the clocks skip names the instant after the gap; it is
    // shown as the local time that exists there, in the offset after it.
    if (resolved->gap_seconds > 0) {
      // Paris skips 02:00 to 03:00 on 2015-03-29, so 02:30+01:00 becomes 03:30+02:00. Adding the
      // gap to both the clock and the offset leaves the instant at 01:30 UTC. The floor division
      // moves the date on when the gap crosses midnight.
      int128 total =
          days_from_civil(local.date) * kSecondsPerDay + local.time.second + resolved->gap_seconds;
      auto d = civil_from_days(floor_div(total, kSecondsPerDay));
      if (!d) return temporal_out_of_range();
      local = {*d, {static_cast<int64_t>(floor_mod(total, kSecondsPerDay)), local.time.nanos}};
      resolved->offset_seconds += resolved->gap_seconds;
      resolved->offset_text = format_offset(resolved->offset_seconds);
    }
  }
  Entries e;
  put_date_fields(e, local.date);
  put_time_fields(e, local.time);
  std::string text = format_date(local.date) + "T" + time_text(local.time);
  int64_t offset = 0;
  if (resolved) {
    offset = resolved->offset_seconds;
    // A named zone is kept by name, so a value rebuilt from this entry can get the offset that
    // fits its new date.
    put(e, "timezone", resolved->zone_name ? *resolved->zone_name : resolved->offset_text);
    put(e, "offset", resolved->offset_text);
    put(e, "offsetMinutes", offset / 60);
    put(e, "offsetSeconds", offset);
    text += resolved->offset_text;
    if (resolved->zone_name) text += "[" + *resolved->zone_name + "]";
  }
  // The UTC instant; the fraction stays apart so a leap second keeps its
  // place at the end of its minute.
  int128 utc_seconds = days_from_civil(local.date) * kSecondsPerDay + local.time.second -
                       static_cast<int128>(offset);
  auto utc_date = civil_from_days(floor_div(utc_seconds, kSecondsPerDay));
  // Near either end of the calendar the local date can be valid while its UTC date is not.
  if (!utc_date) return temporal_out_of_range();
  TimeOfDay utc_time{static_cast<int64_t>(floor_mod(utc_seconds, kSecondsPerDay)),
                     local.time.nanos};
  // Here the fraction is added in, so a leap second counts as the first second after its minute in
  // the epoch entries, while the key still shows second 60.
  int128 total_nanos = utc_seconds * kNanosPerSecond + local.time.nanos;
  put(e, "epochSeconds", static_cast<int64_t>(total_nanos / kNanosPerSecond));
  put(e, "epochMillis", static_cast<int64_t>(total_nanos / 1'000'000));
  // Built from UTC with a fixed nine-digit fraction, so date-times from different zones sort by
  // instant.
  std::string key = format_date(*utc_date) + "T" + time_key_text(utc_time);
  return temporal_value(type, ValueMap::from_entries(std::move(e)), std::move(text),
                        std::move(key));
}

Value duration_value(int64_t months, int64_t days, int64_t seconds, int64_t nanos) {
  return duration_value_nanos(months, days, static_cast<int128>(seconds) * kNanosPerSecond + nanos);
}

Value duration_value_nanos(int64_t months, int64_t days, int128 total) {
  // Flooring keeps n between 0 and 999,999,999 for negative totals too: minus half a second gives
  // s = -1 and n = 500,000,000.
  int128 s128 = floor_div(total, kNanosPerSecond);
  int64_t n = static_cast<int64_t>(total - s128 * kNanosPerSecond);
  // A second count beyond 64 bits is held at the nearest limit, and the entries, text and key
  // below all follow from that value.
  int64_t s = saturate_i64(s128);
  // Division rounds toward zero, so both parts keep the sign: -14 months are -1 year and -2
  // months.
  int64_t years = months / 12;
  int64_t weeks = days / 7;
  int64_t hours = s / 3600;
  Entries e;
  // The plain plural names are totals, not parts: 14 months give years 1, quarters 4 and months
  // 14. The "Of" names further down hold what is left within the larger unit, here monthsOfYear 2.
  put(e, "years", years);
  put(e, "quarters", months / 3);
  put(e, "months", months);
  put(e, "weeks", weeks);
  put(e, "days", days);
  put(e, "hours", hours);
  put(e, "minutes", s / 60);
  put(e, "seconds", s);
  put(e, "milliseconds", saturate_i64(static_cast<int128>(s) * 1000 + n / 1'000'000));
  put(e, "microseconds", saturate_i64(static_cast<int128>(s) * 1'000'000 + n / 1000));
  put(e, "nanoseconds", saturate_i64(static_cast<int128>(s) * kNanosPerSecond + n));
  int64_t months_of_year = months - 12 * years;
  put(e, "quartersOfYear", months_of_year / 3);
  put(e, "monthsOfYear", months_of_year);
  put(e, "monthsOfQuarter", months_of_year % 3);
  put(e, "daysOfWeek", days - 7 * weeks);
  // 90000 seconds are 25 hours; one full day takes 24 off and leaves 1.
  put(e, "hoursOfDay", hours - 24 * (s / 86400));
  put(e, "minutesOfHour", s % 3600 / 60);
  put(e, "secondsOfMinute", s % 60);
  put(e, "millisecondsOfSecond", n / 1'000'000);
  put(e, "microsecondsOfSecond", n / 1000);
  put(e, "nanosecondsOfSecond", n);

  // The text: the time part from |T| with the sign of T on every number.
  int128 t = static_cast<int128>(s) * kNanosPerSecond + n;
  bool negative = t < 0;
  int128 magnitude = negative ? -t : t;
  // Hours are not carried into days: 90000 seconds print as "T25H".
  int128 h = magnitude / (int128(3600) * kNanosPerSecond);
  int128 i = magnitude / (int128(60) * kNanosPerSecond) % 60;
  int128 sec = magnitude / kNanosPerSecond % 60;
  int128 ns = magnitude % kNanosPerSecond;
  auto signed_text = [&](int128 v) { return int128_to_string(negative ? -v : v); };
  std::string text = "P";
  if (years != 0) text += std::to_string(years) + "Y";
  if (months_of_year != 0) text += std::to_string(months_of_year) + "M";
  if (days != 0) text += std::to_string(days) + "D";
  if (h != 0 || i != 0 || sec != 0 || ns != 0) {
    text += "T";
    if (h != 0) text += signed_text(h) + "H";
    if (i != 0) text += signed_text(i) + "M";
    if (ns != 0) {
      // The sign is written by itself because sec may be 0, and negating 0 would lose it: minus
      // half a second prints as "PT-0.5S".
      if (negative) text += "-";
      text += int128_to_string(sec) + ".";
      std::string digits;
      append_padded(digits, static_cast<uint64_t>(ns), 9);
      while (digits.back() == '0') digits.pop_back();
      text += digits + "S";
    } else if (sec != 0) {
      text += signed_text(sec) + "S";
    }
  }
  // With no part written, a bare "P" would be left, so zero gets an explicit "PT0S".
  if (text == "P") text = "PT0S";

  // The key holds magnitudes only.
  auto magnitude_of = [](int64_t v) {
    // Negating in unsigned arithmetic also covers the smallest 64-bit integer, whose magnitude has
    // no signed 64-bit form.
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  };
  std::string key = "P";
  // Twenty digits hold any unsigned 64-bit number, so the fields line up from one key to the next.
  append_padded(key, magnitude_of(years), 20);
  key += "Y";
  append_padded(key, magnitude_of(months_of_year), 2);
  key += "M";
  append_padded(key, magnitude_of(days), 20);
  key += "DT";
  append_padded(key, static_cast<uint64_t>(h), 20);
  key += "H";
  append_padded(key, static_cast<uint64_t>(i), 2);
  key += "M";
  append_padded(key, static_cast<uint64_t>(sec), 2);
  key += ".";
  append_padded(key, static_cast<uint64_t>(ns), 9);
  key += "S";
  return temporal_value("Duration", ValueMap::from_entries(std::move(e)), std::move(text),
                        std::move(key));
}

std::expected<CivilDate, std::string> date_of(const Value& map) {
  int64_t year = int_entry(map, "year").value_or(0);
  int64_t month = int_entry(map, "month").value_or(0);
  int64_t day = int_entry(map, "day").value_or(0);
  // A missing, non-integer or zero month or day counts as 1, so a map with just year 2015 gives
  // 2015-01-01. The error text below shows the numbers before this replacement.
  auto d = make_date(year, month == 0 ? 1 : month, day == 0 ? 1 : day);
  if (!d) {
    return std::unexpected("invalid date fields: " + std::to_string(year) + "-" +
                           std::to_string(month) + "-" + std::to_string(day));
  }
  return *d;
}

TimeOfDay time_of(const Value& map) {
  // Reading into 128 bits lets huge component values be multiplied and added without overflow
  // before the range check.
  int128 hour = int_entry(map, "hour").value_or(0);
  int128 minute = int_entry(map, "minute").value_or(0);
  int128 second = int_entry(map, "second").value_or(0);
  int128 fraction = int_entry(map, "nanosecond").value_or(0);
  // In a typed map "nanosecond" already holds the whole fraction, so adding the others would count
  // it again. In a plain map they add up: millisecond 5 and microsecond 20 give 5,020,000.
  if (!temporal_type_of(map)) {
    fraction += int128(1000) * int_entry(map, "microsecond").value_or(0) +
                int128(1'000'000) * int_entry(map, "millisecond").value_or(0);
  }
  // A fraction of one second or more is accepted just for second 59, the stored form of a leap
  // second.
  bool valid = hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
               second <= 59 && fraction >= 0 &&
               (fraction < kNanosPerSecond || (second == 59 && fraction < 2 * kNanosPerSecond));
  // One component out of range discards them all and gives midnight; there is no error result.
  if (!valid) return {};
  return {static_cast<int64_t>(hour * 3600 + minute * 60 + second), static_cast<int64_t>(fraction)};
}

std::expected<LocalDateTime, std::string> datetime_of(const Value& map) {
  auto d = date_of(map);
  if (!d) return std::unexpected(d.error());
  // A bad date fails the call, whereas a bad time silently becomes midnight through time_of.
  return LocalDateTime{*d, time_of(map)};
}

DurationParts duration_parts(const Value& map) {
  // These four entries are enough to rebuild the duration: three totals, plus the nanoseconds that
  // the floored seconds leave over. Missing ones count as 0.
  return {int_entry(map, "months").value_or(0), int_entry(map, "days").value_or(0),
          int_entry(map, "seconds").value_or(0), int_entry(map, "nanosecondsOfSecond").value_or(0)};
}

std::optional<Order> compare_temporal(const Value& a, const Value& b) {
  const std::string* ta = temporal_type_of(a);
  const std::string* tb = temporal_type_of(b);
  const std::string* ka = string_entry_of(a, "__sort_key__");
  const std::string* kb = string_entry_of(b, "__sort_key__");
  // Values of different types have no order here, not even a Date and a DateTime; nor does a map
  // lacking its type or key.
  if (!ta || !tb || !ka || !kb || *ta != *tb) return std::nullopt;
  // Signs are missing from a duration's key, so P1D and P-1D share one; the components tell them
  // apart.
  if (*ta == "Duration") return compare_durations(a, b);
  if (is_date_bearing(*ta)) return compare_date_keys(*ka, *kb);
  // Time and LocalTime keys are zero-padded counts of equal width, so bytes sort them correctly.
  return compare_text(*ka, *kb);
}

}  // namespace quilfen::temporal
