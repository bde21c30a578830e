#include "temporal/zones.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <vector>

#include <date/tz.h>

namespace quilfen::temporal {

namespace {

// A decimal integer with an optional sign and at least one digit, within
// the signed 64-bit range.
std::optional<int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (s.front() == '-' && s.size() == 1) return std::nullopt;
  return v;
}

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // Unknown names, and a tz database that cannot be read.
    return nullptr;
  }
}

date::local_info info_at(const date::time_zone* zone, int128 days, int64_t second_of_day) {
  return zone->get_info(date::local_seconds{
      std::chrono::seconds(static_cast<int64_t>(days) * kSecondsPerDay + second_of_day)});
}

// The zone files list transitions up to 2037 and give the rule that goes on
// after it only as a rule text, which the date library does not apply. A
// later year that still changes its clocks is therefore read in the latest
// year up to 2037 that has the same calendar (leap year, weekday of
// 1 January), where the same rule produces the same transition days.
int64_t calendar_twin_before_2038(int64_t year) {
  int64_t jan1 = weekday_of_days(days_from_civil(year, 1, 1));
  for (int64_t y = 2037; y > 2037 - 28; --y) {
    if (is_leap_year(y) == is_leap_year(year) &&
        weekday_of_days(days_from_civil(y, 1, 1)) == jan1) {
      return y;
    }
  }
  return 2037;
}

struct ZoneOffset {
  int64_t offset = 0;
  int64_t gap = 0;  // the length of the skipped span the local time lies in
};

// The offset of a zone at a local date-time: the one offset when the time
// is unique; the offset before the transition when the time is skipped or
// repeated (the library's `first` in both cases).
ZoneOffset zone_offset_at(const date::time_zone* zone, const CivilDate& date,
                          int64_t second_of_day) {
  try {
    int128 days = days_from_civil(date);
    // Keep the library's years small by moving far dates by whole 400-year
    // cycles, which repeat the calendar exactly (before a zone's records
    // begin only its first offset applies anyway).
    if (date.year < -9000) days += static_cast<int128>((-9000 - date.year) / 400 + 1) * 146097;
    if (date.year > 9000) days -= static_cast<int128>((date.year - 9000) / 400 + 1) * 146097;
    date::local_info info = info_at(zone, days, second_of_day);
    // Past the last listed transition: when that transition fell in 2037,
    // the listing was cut there while the clocks go on changing.
    bool open_ended = info.first.end >= date::sys_days{date::year{32767} / 1 / 1};
    if (date.year > 2037 && open_ended &&
        date::year_month_day{date::floor<date::days>(info.first.begin)}.year() ==
            date::year{2037}) {
      days = days_from_civil(calendar_twin_before_2038(date.year), date.month, date.day);
      info = info_at(zone, days, second_of_day);
    }
    ZoneOffset out{info.first.offset.count(), 0};
    if (info.result == date::local_info::nonexistent)
      out.gap = info.second.offset.count() - info.first.offset.count();
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool zone_exists(std::string_view name) { return find_zone(name) != nullptr; }

std::optional<std::string_view> zone_name_of(std::string_view text) {
  size_t open = text.find('[');
  if (open != std::string_view::npos && !text.empty() && text.back() == ']') {
    return text.substr(open + 1, text.size() - open - 2);
  }
  if (text == "Z" || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return text;
}

std::expected<ResolvedZone, std::string> resolve_timezone(const CivilDate& date,
                                                          int64_t second_of_day,
                                                          std::string_view zone_text) {
  std::string_view offset_part = zone_text;
  size_t open = zone_text.find('[');
  bool bracketed = open != std::string_view::npos && zone_text.ends_with(']');
  if (bracketed) offset_part = zone_text.substr(0, open);
  if (auto name = zone_name_of(zone_text)) {
    const date::time_zone* zone = find_zone(*name);
    if (!zone) return std::unexpected("unknown time zone: " + std::string(*name));
    ZoneOffset at = zone_offset_at(zone, date, second_of_day);
    return ResolvedZone{format_offset(at.offset), at.offset, std::string(*name), at.gap};
  }
  int64_t offset = parse_offset(offset_part).value_or(0);
  return ResolvedZone{format_offset(offset), offset, std::nullopt};
}

std::optional<int64_t> parse_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() == 1) return text == "Z" ? std::optional<int64_t>(0) : std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  bool negative = text[0] == '-';
  std::string_view rest = text.substr(1);
  int128 parts[3] = {0, 0, 0};
  if (rest.find(':') != std::string_view::npos) {
    size_t index = 0;
    size_t start = 0;
    while (index < 3) {
      size_t colon = rest.find(':', start);
      std::string_view piece =
          rest.substr(start, colon == std::string_view::npos ? colon : colon - start);
      auto v = parse_signed(piece);
      if (!v) return std::nullopt;
      parts[index++] = *v;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else if (rest.size() == 2 || rest.size() == 4) {
    auto hours = parse_signed(rest.substr(0, 2));
    if (!hours) return std::nullopt;
    parts[0] = *hours;
    if (rest.size() == 4) {
      auto minutes = parse_signed(rest.substr(2, 2));
      if (!minutes) return std::nullopt;
      parts[1] = *minutes;
    }
  } else {
    return std::nullopt;
  }
  int128 total = parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (negative) total = -total;
  if (!fits_i64(total)) return std::nullopt;
  return static_cast<int64_t>(total);
}

std::string format_offset(int64_t seconds) {
  if (seconds == 0) return "Z";
  std::string out(1, seconds < 0 ? '-' : '+');
  uint64_t a = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  auto two = [&](uint64_t v) {
    if (v < 10) out.push_back('0');
    out += std::to_string(v);
  };
  two(a / 3600);
  out.push_back(':');
  two(a % 3600 / 60);
  if (a % 60 != 0) {
    out.push_back(':');
    two(a % 60);
  }
  return out;
}

int64_t time_offset_seconds(std::string_view text) {
  text = text.substr(0, text.find('['));
  if (text == "Z") return 0;
  int sign = !text.empty() && text[0] == '-' ? -1 : 1;
  size_t skip = 0;
  while (skip < text.size() && (text[skip] == '+' || text[skip] == '-')) ++skip;
  text.remove_prefix(skip);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  int128 hours = parse_signed(text.substr(0, colon)).value_or(0);
  int128 minutes = parse_signed(text.substr(colon + 1)).value_or(0);
  return saturate_i64(sign * (hours * 3600 + minutes * 60));
}

}  // namespace quilfen::temporal
