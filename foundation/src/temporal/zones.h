// Zone texts of zoned temporal values and their offsets.
//
// A zone text is "Z", an offset ('+01:00', '-0530', '+05', '+01:00:30'), a
// zone name of the system's tz database ('Europe/Paris'), or an offset (or
// "Z") followed by a zone name in brackets ('+01:00[Europe/Paris]', also a
// bare '[Europe/Paris]'). Zone names are matched exactly, case included; a
// name the database does not hold is the error "unknown time zone: <name>".
//
// A local date-time that a zone's clocks skip (a daylight-saving gap) or
// repeat (the hour after clocks go back) takes the offset in force before
// the transition: in a gap the instant lands after the gap, in a repeated
// hour it is the earlier of the two.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "temporal/calendar.h"

namespace quilfen::temporal {

struct ResolvedZone {
  std::string offset_text;
  int64_t offset_seconds = 0;
  std::optional<std::string> zone_name;  // present when the text named a zone
  // Above 0 when the local time lies in a span the zone's clocks skip: the
  // span's length. The offset is the one before the span, so the instant
  // lands after it; its local time there is this many seconds later.
  int64_t gap_seconds = 0;
};

// The offset of `zone_text` at the local date `date` and local second of the
// day `second_of_day`.
std::expected<ResolvedZone, std::string> resolve_timezone(const CivilDate& date,
                                                          int64_t second_of_day,
                                                          std::string_view zone_text);

// The zone name a zone text carries, if any: the text in brackets, or the
// whole text when it is neither "Z" nor begins with a sign.
std::optional<std::string_view> zone_name_of(std::string_view zone_text);
// Whether the tz database holds exactly this name.
bool zone_exists(std::string_view name);

// "Z" or a signed offset of hours[:minutes[:seconds]] or hh[mm]; no range
// check ('+99:99' is 362,340); nothing for any other text or when a part or
// the total leaves the 64-bit range.
std::optional<int64_t> parse_offset(std::string_view text);
// "Z" for 0; otherwise '+01:00', '-05:30', '+00:00:30'.
std::string format_offset(int64_t seconds);
// The reduced reading of an offset text used by Time values: the text before
// any "[", sign, hours and minutes (seconds are not read), 0 when there is
// no ":". Saturates instead of overflowing.
int64_t time_offset_seconds(std::string_view text);

}  // namespace quilfen::temporal
