/*
 * Converts between civil dates, ISO week dates and ordinal dates by way of a day number, which
 * also serves for weekdays and for differences. days_from_civil and civil_from_days_unchecked are
 * inverse formulas, and the other date functions add offsets to their results or subtract them.
 * Unchecked input belongs in make_date, date_from_iso_week or date_from_ordinal, which test ranges
 * in 128 bits before narrowing. No function keeps state.
 */
#include "temporal/calendar.h"

#include <cmath>
#include <limits>

namespace quilfen::temporal {

// A negative multiple also leaves remainder 0, so the rule holds before year 1: 0 and -4 are leap
// years, -100 is not.
bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t month_length(int64_t year, int64_t month) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This must precede the table lookup, which would otherwise read outside kDays.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

bool is_valid_civil(int64_t year, int64_t month, int64_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

bool year_in_range(int128 year) { return year >= kMinYear && year <= kMaxYear; }

int128 floor_div(int128 a, int128 b) {
  int128 q = a / b;
  // Division truncates toward zero, so operands of unlike sign with a remainder come out one too
  // high: -1 / 400 is 0, while the floor is -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int128 floor_mod(int128 a, int128 b) { return a - floor_div(a, b) * b; }

// Days from civil over eras of 400 years (146097 days each), with March as
// the first month so the leap day ends the year.
int128 days_from_civil(int128 year, int64_t month, int64_t day) {
  // January and February count as months 10 and 11 of the year before. For 1970-01-01 this gives y
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  int128 y = static_cast<int128>(year) - (month <= 2 ? 1 : 0);
  int128 era = floor_div(y, 400);
  int64_t yoe = static_cast<int64_t>(y - era * 400);    // [0, 399]
  int64_t mp = month > 2 ? month - 3 : month + 9;       // [0, 11]
  // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  int64_t doy = (153 * mp + 2) / 5 + day - 1;           // [0, 365]
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

std::optional<CivilDate> civil_from_days(int128 days) {
  CivilDate d = civil_from_days_unchecked(days);
  // A year that does not fit 64 bits is far outside the range as well.
  if (!year_in_range(d.year) || days_from_civil(d) != days) return std::nullopt;
  return d;
}

CivilDate civil_from_days_unchecked(int128 days) {
  int128 z = days + 719468;
  int128 era = floor_div(z, 146097);
  int64_t doe = static_cast<int64_t>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where a plain division would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int128 y = static_cast<int128>(yoe) + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February belong to the next civil year.
  if (m <= 2) ++y;
  return CivilDate{saturate_i64(y), m, d};
}

std::optional<CivilDate> make_date(int128 year, int128 month, int128 day) {
  // Tested in 128 bits, because a month of 2^64 + 1 would narrow to 1 and look valid. The limit of
  // 31 is coarse; is_valid_civil then refuses 31 April.
  if (!year_in_range(year) || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  auto y = static_cast<int64_t>(year);
  if (!is_valid_civil(y, static_cast<int64_t>(month), static_cast<int64_t>(day))) {
    return std::nullopt;
  }
  return CivilDate{y, static_cast<int64_t>(month), static_cast<int64_t>(day)};
}

int64_t weekday_of_days(int128 days) {
  // Day 0 is a Thursday (4).
  return static_cast<int64_t>(floor_mod(days + 3, 7)) + 1;
}

int64_t day_of_year(const CivilDate& d) {
  return static_cast<int64_t>(days_from_civil(d) - days_from_civil(d.year, 1, 1)) + 1;
}

int64_t day_of_quarter(const CivilDate& d) {
  // Integer division finds the quarter's first month: August gives 7 / 3 * 3 + 1 = 7, so 15 August
  // is day 46.
  int64_t first_month = (d.month - 1) / 3 * 3 + 1;
  return static_cast<int64_t>(days_from_civil(d) - days_from_civil(d.year, first_month, 1)) + 1;
}

int128 iso_week1_monday(int64_t year) {
  // 4 January always lies in ISO week 1. In 1970 it is day 3, a Sunday, so the Monday is day -3.
  int128 jan4 = days_from_civil(year, 1, 4);
  return jan4 - (weekday_of_days(jan4) - 1);
}

int64_t iso_weeks_in_year(int64_t year) {
  // Both day numbers are Mondays, so the division is exact.
  return static_cast<int64_t>((iso_week1_monday(year + 1) - iso_week1_monday(year)) / 7);
}

IsoWeek iso_week_of(const CivilDate& d) {
  int128 days = days_from_civil(d);
  // The week belongs to the year of its Thursday.
  int128 thursday = days - (weekday_of_days(days) - 1) + 3;
  int128 z = thursday;
  // The Thursday's year, without the range check of civil_from_days.
  int128 era = floor_div(z + 719468, 146097);
  int64_t doe = static_cast<int64_t>(z + 719468 - era * 146097);
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  // mp 10 and 11 are January and February, hence the extra year. For Friday 2021-01-01 the
  // Thursday is 2020-12-31, which makes it week 53 of 2020.
  int128 y = static_cast<int128>(yoe) + era * 400 + (mp >= 10 ? 1 : 0);
  auto year = static_cast<int64_t>(y);
  int64_t week = static_cast<int64_t>((thursday - days_from_civil(year, 1, 1)) / 7) + 1;
  return {year, week};
}

std::optional<CivilDate> date_from_iso_week(int128 year, int128 week, int128 weekday) {
  if (!year_in_range(year) || weekday < 1 || weekday > 7 || week < 1) return std::nullopt;
  auto y = static_cast<int64_t>(year);
  // Week 53 passes for 2020 but not for 2021. Without this test it would run on into week 1 of the
  // next year.
  if (week > iso_weeks_in_year(y)) return std::nullopt;
  return civil_from_days(iso_week1_monday(y) + (week - 1) * 7 + (weekday - 1));
}

std::optional<CivilDate> date_from_ordinal(int128 year, int128 day_of_year) {
  if (!year_in_range(year) || day_of_year < 1) return std::nullopt;
  auto y = static_cast<int64_t>(year);
  if (day_of_year > (is_leap_year(y) ? 366 : 365)) return std::nullopt;
  return civil_from_days(days_from_civil(y, 1, 1) + day_of_year - 1);
}

std::string int128_to_string(int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Negated as unsigned, since the smallest int128 has no positive counterpart.
  unsigned __int128 u =
      negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

bool fits_i64(int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

int64_t saturate_i64(int128 v) {
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

int64_t double_to_i64(double d) {
  if (std::isnan(d)) return 0;
  // The limits are tested before the cast, which is undefined for values that do not fit. The
  // constant is 2^63, because a double cannot hold INT64_MAX exactly.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void append_padded(std::string& out, uint64_t v, size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string format_year(int64_t year) {
  std::string out;
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<uint64_t>(year), 4);
    return out;
  }
  out.push_back(year < 0 ? '-' : '+');
  // Subtracting in unsigned arithmetic also gives the right magnitude for the smallest int64_t.
  uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  append_padded(out, magnitude, 4);
  return out;
}

std::string format_date(const CivilDate& d) {
  std::string out = format_year(d.year);
  out.push_back('-');
  append_padded(out, static_cast<uint64_t>(d.month), 2);
  out.push_back('-');
  append_padded(out, static_cast<uint64_t>(d.day), 2);
  return out;
}

}  // namespace quilfen::temporal
