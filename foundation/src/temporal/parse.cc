/*
 * Reads dates, times, zone suffixes and duration segments from text. Dates go through shortcuts
 * chosen by length and then through strftime-like patterns, and the calendar builders have the
 * last word on impossible values. Date-times are cut at the first T: the left side is read as a
 * date, the right side is split into local time and zone before the clock is read. Extended dates
 * take a separate path that allows longer years. Duration segments add to totals owned by the
 * caller.
 */
#include "temporal/parse.h"

#include <charconv>
#include <cstdint>

namespace quilfen::temporal {

namespace {

// Unicode White_Space.
bool is_space_code_point(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` and its length in bytes (1 for a stray
// byte, which is never white space).
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  // The lead byte's top bits give the length. The caller must pass an index inside the text.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a stray byte. The value 0xFFFFFFFF matches
  // none of the white space ranges.
  if (len == 1 || i + len > s.size()) return {b < 0x80 ? b : 0xFFFFFFFF, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. The bytes E3 80 80 thus give 0x3000.
  uint32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number piece: an optional sign ("+" only when unsigned) and at least one
// digit, nothing else, within 32 bits.
std::optional<int64_t> piece(std::string_view s, bool is_signed) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (is_signed && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Ten digits are enough for any 32-bit value and keep the 64-bit sum from overflowing; the exact
  // range is checked after the sign is applied.
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (is_signed ? (v < INT32_MIN || v > INT32_MAX) : v > UINT32_MAX) return std::nullopt;
  return v;
}

// The fields a pattern read.
struct Fields {
  // Defaults stand for fields the pattern does not name, so a time without seconds or a fraction
  // reads them as zero. %Y and %G share the year field.
  int64_t year = 0, month = 1, day = 1, ordinal = 0, week = 0, weekday = 1;
  int64_t hour = 0, minute = 0, second = 0, nanos = 0;
};

// Reads `max` digits at most (at least one) at `i`.
bool read_digits(std::string_view text, size_t& i, size_t max, int64_t& out) {
  // Takes as many digits as it can, with no going back. On failure both the position and the
  // output are left as they were.
  size_t start = i;
  int64_t v = 0;
  while (i < text.size() && i - start < max && is_digit(text[i])) v = v * 10 + (text[i++] - '0');
  if (i == start) return false;
  out = v;
  return true;
}

// A year: an optional sign; one to four digits without it, any number with
// it (within 18 digits).
bool read_year(std::string_view text, size_t& i, int64_t& out) {
  bool negative = false;
  bool has_sign = i < text.size() && (text[i] == '+' || text[i] == '-');
  if (has_sign) negative = text[i++] == '-';
  // Eighteen digits still fit in 64 bits. Without a sign the limit of four lets %Y%m%d split
  // 20150721 after 2015.
  if (!read_digits(text, i, has_sign ? 18 : 4, out)) return false;
  // A nineteenth digit is refused here, so it cannot be taken as the start of the next field.
  if (has_sign && i < text.size() && is_digit(text[i])) return false;
  if (negative) out = -out;
  return true;
}

// Matches the whole text against a strftime-style pattern.
std::optional<Fields> match(std::string_view text, std::string_view pattern) {
  // Reads digits without judging their range, so month 99 passes here and is left to the calendar
  // builders or to match_time.
  Fields f;
  size_t i = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '%') {
      if (i >= text.size() || text[i] != pattern[p]) return std::nullopt;
      ++i;
      continue;
    }
    // A '%' must be followed by a directive, so a pattern may not end in a bare '%'.
    char directive = pattern[++p];
    bool ok = true;
    switch (directive) {
      case 'Y':
      case 'G': ok = read_year(text, i, f.year); break;
      case 'm': ok = read_digits(text, i, 2, f.month); break;
      case 'd': ok = read_digits(text, i, 2, f.day); break;
      case 'j': ok = read_digits(text, i, 3, f.ordinal); break;
      case 'V': ok = read_digits(text, i, 2, f.week); break;
      case 'u': ok = read_digits(text, i, 1, f.weekday); break;
      case 'H': ok = read_digits(text, i, 2, f.hour); break;
      case 'M': ok = read_digits(text, i, 2, f.minute); break;
      case 'S': ok = read_digits(text, i, 2, f.second); break;
      case '.': {
        ++p;  // "%.f": an optional fraction of one to nine digits
        // Without a dot the fraction is zero and the match goes on; a dot with no digit after it
        // fails.
        if (i < text.size() && text[i] == '.') {
          ++i;
          size_t start = i;
          int64_t digits = 0;
          ok = read_digits(text, i, 9, digits);
          if (ok) {
            // Scales to nanoseconds by the count of digits read: ".5" reads 5 and is multiplied by
            // ten eight times, giving 500000000.
            for (size_t k = i - start; k < 9; ++k) digits *= 10;
            f.nanos = digits;
          }
        }
        break;
      }
      default: ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // Left-over text is a mismatch, which is also how a tenth fraction digit is refused.
  if (i != text.size()) return std::nullopt;
  return f;
}

// The pattern decides which builder reads the fields. An impossible date and a text that does not
// fit both come back empty, so callers cannot tell them apart.
std::optional<CivilDate> match_date(std::string_view text, std::string_view pattern) {
  auto f = match(text, pattern);
  if (!f) return std::nullopt;
  if (pattern.find("%G") != std::string_view::npos) {
    return date_from_iso_week(f->year, f->week, f->weekday);
  }
  if (pattern.find("%j") != std::string_view::npos) return date_from_ordinal(f->year, f->ordinal);
  return make_date(f->year, f->month, f->day);
}

std::optional<TimeOfDay> match_time(std::string_view text, std::string_view pattern) {
  auto f = match(text, pattern);
  // No lower bounds are needed, because read_digits yields no negative values. Second 60 is
  // refused.
  if (!f || f->hour > 23 || f->minute > 59 || f->second > 59) return std::nullopt;
  return TimeOfDay{f->hour * 3600 + f->minute * 60 + f->second, f->nanos};
}

bool has_week_letter(std::string_view s) {
  return s.find('W') != std::string_view::npos || s.find('w') != std::string_view::npos;
}

size_t find_week_letter(std::string_view s) {
  size_t at = s.find('W');
  return at != std::string_view::npos ? at : s.find('w');
}

// A date, nothing when no form matched, or an error for a recognised shape
// with an impossible value.
enum class DateOutcome { Found, NoMatch, Fail };

// The week must hold a value, since it is read without a check; callers test it first.
DateOutcome monday_of_week(int64_t year, std::optional<int64_t> week, CivilDate& out) {
  auto d = date_from_iso_week(year, *week, 1);
  if (!d) return DateOutcome::Fail;
  out = *d;
  return DateOutcome::Found;
}

// The fast paths by length.
DateOutcome by_length(std::string_view t, CivilDate& out) {
  // Lengths are in bytes, after parse_date has trimmed the text.
  switch (t.size()) {
    case 4: {
      auto y = piece(t, true);
      if (!y) return DateOutcome::NoMatch;
      // Four characters with an optional sign keep the year between -999 and 9999; the result is
      // used unchecked, so make_date has to accept that whole range.
      out = *make_date(*y, 1, 1);
      return DateOutcome::Found;
    }
    case 6: {
      // Year and month without a separator: 201507 gives 2015-07-01.
      auto y = piece(t.substr(0, 4), true);
      auto m = piece(t.substr(4, 2), false);
      if (!y || !m) return DateOutcome::NoMatch;
      auto d = make_date(*y, *m, 1);
      if (!d) return DateOutcome::Fail;
      out = *d;
      return DateOutcome::Found;
    }
    case 7: {
      if (!has_week_letter(t)) {
        size_t dash = t.find('-');
        // Seven digits such as 2015202 leave here unmatched, and parse_date later reads them as
        // year and day of year.
        if (dash == std::string_view::npos) return DateOutcome::NoMatch;
        auto y = piece(t.substr(0, dash), true);
        auto m = piece(t.substr(dash + 1), false);
        if (!y || !m) return DateOutcome::NoMatch;
        auto d = make_date(*y, *m, 1);
        if (!d) return DateOutcome::Fail;
        out = *d;
        return DateOutcome::Found;
      }
      // 2015W30 gives the Monday of that week, 2015-07-20.
      size_t w = find_week_letter(t);
      auto y = piece(t.substr(0, w), true);
      auto week = piece(t.substr(w + 1), false);
      if (!y || !week) return DateOutcome::NoMatch;
      return monday_of_week(*y, week, out);
    }
    case 8: {
      // The form 2015-W30: the week digits start at index 6, after the dash and the letter.
      if (has_week_letter(t) && t[4] == '-') {
        auto y = piece(t.substr(0, 4), true);
        auto week = piece(t.substr(6, 2), false);
        if (!y || !week) return DateOutcome::NoMatch;
        return monday_of_week(*y, week, out);
      }
      // 2015W302, 2015-202 and 20150721 all give 2015-07-21. A text such as 2015-7-1 also has
      // eight bytes; it fails %Y-%j here and is picked up by %Y-%m-%d in parse_date.
      std::string_view pattern = has_week_letter(t) ? "%GW%V%u" : t[4] == '-' ? "%Y-%j" : "%Y%m%d";
      auto d = match_date(t, pattern);
      if (!d) return DateOutcome::NoMatch;
      out = *d;
      return DateOutcome::Found;
    }
    default: return DateOutcome::NoMatch;
  }
}

std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars would accept a minus sign, so a leading digit is required; the caller handles signs
  // itself. A value too large for 64 bits gives nothing.
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An offset after a sign in a zone suffix: hh:mm, hh or hhmm, hours up to 18.
std::optional<std::pair<int64_t, int64_t>> suffix_offset(std::string_view s) {
  // Both stay empty for a length without a colon other than 2 or 4, so "530" is refused while
  // "0530" is 5 hours 30 minutes.
  std::optional<int64_t> hours, minutes;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view rest = s.substr(colon + 1);
    if (rest.find(':') != std::string_view::npos) return std::nullopt;
    hours = piece(s.substr(0, colon), false);
    minutes = piece(rest, false);
  } else if (s.size() == 2) {
    hours = piece(s, false);
    minutes = 0;
  } else if (s.size() == 4) {
    hours = piece(s.substr(0, 2), false);
    minutes = piece(s.substr(2, 2), false);
  }
  if (!hours || !minutes || *hours > 18 || *minutes > 59) return std::nullopt;
  return std::pair{*hours, *minutes};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_space_code_point(c)) break;
    begin += len;
  }
  // The first loop stopped at a character that is not space, or used up the whole text, in which
  // case the result is empty.
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The sequence must end exactly at the current end; otherwise these bytes are no whole code
    // point and trimming stops.
    auto [c, len] = decode_at(text, start);
    if (start + len != end || !is_space_code_point(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::expected<CivilDate, std::string> parse_date(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  auto fail = [&] { return std::unexpected("cannot parse date: '" + std::string(t) + "'"); };
  CivilDate out;
  // The shortcuts run first, and a recognised shape with an impossible value is an error without
  // trying the patterns.
  switch (by_length(t, out)) {
    case DateOutcome::Found: return out;
    case DateOutcome::Fail: return fail();
    case DateOutcome::NoMatch: break;
  }
  for (std::string_view pattern : {"%Y-%m-%d", "%G-W%V-%u"}) {
    if (auto d = match_date(t, pattern)) return *d;
  }
  // Reads a week date with a longer year, such as 12015-W30, which %G cannot take without a sign.
  // The leading digit puts the letter at index 1 or later, so w - 1 cannot wrap around; the
  // character just before the letter is skipped.
  if (t.size() == 9 && is_digit(t[0]) && has_week_letter(t)) {
    size_t w = find_week_letter(t);
    auto y = piece(t.substr(0, w - 1), true);
    auto week = piece(t.substr(w + 1), false);
    if (!y || !week || monday_of_week(*y, week, out) != DateOutcome::Found) return fail();
    return out;
  }
  if (t.size() == 7 && t.find('-') == std::string_view::npos && !has_week_letter(t)) {
    if (auto d = match_date(t, "%Y%j")) return *d;
  }
  return fail();
}

std::optional<WideDate> parse_extended_date(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  std::string_view date_part = t;
  std::optional<std::string_view> time_part;
  if (size_t at = t.find('T'); at != std::string_view::npos) {
    date_part = t.substr(0, at);
    time_part = t.substr(at + 1);
  }
  bool negative = false;
  // The sign is removed before the dashes are counted, so -12345-07-21 still has exactly two
  // separators and becomes year -12345.
  if (!date_part.empty() && (date_part[0] == '+' || date_part[0] == '-')) {
    negative = date_part[0] == '-';
    date_part.remove_prefix(1);
  }
  size_t first = date_part.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = date_part.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (date_part.find('-', second + 1) != std::string_view::npos) return std::nullopt;
  auto year = parse_i64(date_part.substr(0, first));
  auto month = parse_i64(date_part.substr(first + 1, second - first - 1));
  auto day = parse_i64(date_part.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  // parse_i64 returns no negative value, so the negation cannot overflow.
  int64_t y = negative ? -*year : *year;
  if (!is_valid_civil(y, *month, *day)) return std::nullopt;
  WideDate out{y, *month, *day, std::nullopt};
  if (time_part) {
    // The time must be complete and without a zone: an empty text after the T is refused here,
    // while parse_datetime accepts it.
    out.time = parse_time_text(*time_part);
    if (!out.time) return std::nullopt;
  }
  return out;
}

std::optional<TimeOfDay> parse_time_text(std::string_view text) {
  // Each pattern must fit the whole text, so shorter forms fall through to their own pattern: 1234
  // lacks seconds for %H%M%S and matches %H%M as 12:34.
  for (std::string_view pattern :
       {"%H:%M:%S%.f", "%H:%M:%S", "%H:%M", "%H%M%S%.f", "%H%M%S", "%H%M"}) {
    if (auto t = match_time(text, pattern)) return t;
  }
  if (text.size() == 2 && is_digit(text[0]) && is_digit(text[1])) {
    int64_t hour = (text[0] - '0') * 10 + (text[1] - '0');
    if (hour <= 23) return TimeOfDay{hour * 3600, 0};
  }
  if (text.size() == 2 && text[0] == '+' && is_digit(text[1])) {
    return TimeOfDay{(text[1] - '0') * 3600, 0};
  }
  return std::nullopt;
}

ZoneSplit split_zone(std::string_view text) {
  std::optional<std::string_view> name;
  std::string_view part = text;
  // A name in brackets counts only when the text ends in ']'; otherwise the bracket stays in the
  // part searched for an offset.
  size_t open = text.find('[');
  if (open != std::string_view::npos && text.ends_with(']')) {
    name = text.substr(open + 1, text.size() - open - 2);
    part = text.substr(0, open);
  }
  ZoneSplit out{part, std::nullopt};
  std::optional<std::string> offset;
  if (part.ends_with('Z')) {
    offset = "Z";
    out.local = part.substr(0, part.size() - 1);
  } else {
    // Searches backwards for a sign followed by a valid offset. Index 0 is left out, so a leading
    // sign is not taken as the start of an offset.
    for (size_t i = part.size(); i-- > 1;) {
      if ((part[i] != '+' && part[i] != '-') || i + 1 >= part.size()) continue;
      auto hm = suffix_offset(part.substr(i + 1));
      if (!hm) continue;
      out.local = part.substr(0, i);
      // Offsets are put in one form: +00:00 and -00 become Z, and +0530 becomes +05:30.
      if (hm->first == 0 && hm->second == 0) {
        offset = "Z";
      } else {
        std::string z(1, part[i]);
        if (hm->first < 10) z += '0';
        z += std::to_string(hm->first) + ":";
        if (hm->second < 10) z += '0';
        z += std::to_string(hm->second);
        offset = z;
      }
      break;
    }
  }
  if (name) {
    // Offset and name are kept together, as in +02:00[Europe/Paris]; with no offset the name
    // stands alone.
    out.zone = offset ? *offset + "[" + std::string(*name) + "]" : std::string(*name);
  } else {
    out.zone = offset;
  }
  return out;
}

std::expected<TimeOfDay, std::string> parse_time(std::string_view text) {
  // The zone is dropped here, so a caller that needs it has to call split_zone on the same text.
  auto t = parse_time_text(split_zone(text).local);
  if (!t) return std::unexpected("cannot parse time: '" + std::string(text) + "'");
  return *t;
}

std::expected<ParsedDateTime, std::string> parse_datetime(std::string_view text) {
  auto fail = [&] { return std::unexpected("cannot parse datetime: '" + std::string(text) + "'"); };
  size_t at = text.find('T');
  // With no T, substr takes the whole text, which is then a plain date with neither time nor zone.
  auto date = parse_date(text.substr(0, at));
  if (!date) return fail();
  ParsedDateTime out{*date, std::nullopt, std::nullopt};
  if (at == std::string_view::npos) return out;
  ZoneSplit split = split_zone(text.substr(at + 1));
  out.zone = std::move(split.zone);
  // An empty time after the T is accepted and leaves out.time unset, which differs from midnight.
  if (!split.local.empty()) {
    out.time = parse_time_text(split.local);
    if (!out.time) return fail();
  }
  return out;
}

void duration_segment(std::string_view text, bool time_part, double& months, double& days,
                      double& seconds) {
  // Digits, '-' and '.' gather here until another character closes the number. A number with
  // nothing after it adds nothing.
  std::string number;
  for (char c : text) {
    if (is_digit(c) || c == '-' || c == '.') {
      number.push_back(c);
      continue;
    }
    double x = 0;
    if (!number.empty()) {
      auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), x);
      // A number that does not parse as a whole, such as 1-2, counts as zero, and so does a unit
      // with no number before it.
      if (ec != std::errc() || ptr != number.data() + number.size()) x = 0;
    }
    number.clear();
    // time_part settles what M means: 1Y2M adds 14 months, while 1H30M in the time part adds 5400
    // seconds. Other letters use up the number without adding it.
    if (!time_part) {
      if (c == 'Y')
        months += 12 * x;
      else if (c == 'M')
        months += x;
      else if (c == 'W')
        days += 7 * x;
      else if (c == 'D')
        days += x;
    } else {
      if (c == 'H')
        seconds += 3600 * x;
      else if (c == 'M')
        seconds += 60 * x;
      else if (c == 'S')
        seconds += x;
    }
  }
}

}  // namespace quilfen::temporal
