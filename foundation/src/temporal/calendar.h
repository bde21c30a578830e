// Proleptic Gregorian calendar arithmetic for the temporal types.
//
// The supported calendar spans the years -262143 to 262142 (kMinYear to
// kMaxYear); every temporal value except the wide dates read from text lies
// inside it. The day-count formulas work for any 64-bit year: they use
// 128-bit intermediates, so no caller value can overflow them. Days are
// counted from 1970-01-01 (day 0, a Thursday).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilfen::temporal {

using int128 = __int128;

inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

struct CivilDate {
  int64_t year = 1970;
  int64_t month = 1;  // 1..12
  int64_t day = 1;    // 1..month length
  bool operator==(const CivilDate&) const = default;
};

bool is_leap_year(int64_t year);
// 28 to 31; 0 for a month outside 1..12.
int64_t month_length(int64_t year, int64_t month);
// A real calendar day (any 64-bit year).
bool is_valid_civil(int64_t year, int64_t month, int64_t day);
bool year_in_range(int128 year);

// Days from 1970-01-01 of a valid date of any 64-bit year.
int128 days_from_civil(int128 year, int64_t month, int64_t day);
inline int128 days_from_civil(const CivilDate& d) {
  return days_from_civil(d.year, d.month, d.day);
}
// The date of a day number; nothing when its year is outside the supported
// calendar.
std::optional<CivilDate> civil_from_days(int128 days);
// The date of a day number whose year is known to fit 64 bits.
CivilDate civil_from_days_unchecked(int128 days);
// A valid date inside the supported calendar, or nothing.
std::optional<CivilDate> make_date(int128 year, int128 month, int128 day);

// ISO weekday of a day number: Monday 1 to Sunday 7.
int64_t weekday_of_days(int128 days);
int64_t day_of_year(const CivilDate& d);
// Days from the first day of the date's quarter, plus 1.
int64_t day_of_quarter(const CivilDate& d);

// ISO 8601 week of a date: the week-based year and the week number.
struct IsoWeek {
  int64_t year;
  int64_t week;
};
IsoWeek iso_week_of(const CivilDate& d);
// The day number of the Monday of ISO week 1 of week-year `year`.
int128 iso_week1_monday(int64_t year);
// Weeks (52 or 53) of ISO week-year `year`.
int64_t iso_weeks_in_year(int64_t year);
// The date of an ISO week date; nothing when the week or weekday does not
// exist or the date leaves the supported calendar.
std::optional<CivilDate> date_from_iso_week(int128 year, int128 week, int128 weekday);
// The date of an ordinal date (day of year 1 to 365/366); nothing otherwise.
std::optional<CivilDate> date_from_ordinal(int128 year, int128 day_of_year);

// The year as it opens a date text: 4 digits, zero-padded, for 0 to 9999;
// otherwise its sign and the absolute value zero-padded to at least 4 digits
// (+10000, -0001).
std::string format_year(int64_t year);
// Appends v in decimal, zero-padded to at least `width` digits.
void append_padded(std::string& out, uint64_t v, size_t width);
// "YYYY-MM-DD" with format_year.
std::string format_date(const CivilDate& d);

// 128-bit helpers.
std::string int128_to_string(int128 v);
int64_t saturate_i64(int128 v);
bool fits_i64(int128 v);
// Floor division and the matching non-negative remainder (b > 0).
int128 floor_div(int128 a, int128 b);
int128 floor_mod(int128 a, int128 b);
// A double truncated to a 64-bit integer: NaN gives 0, out-of-range values
// saturate.
int64_t double_to_i64(double d);

}  // namespace quilfen::temporal
