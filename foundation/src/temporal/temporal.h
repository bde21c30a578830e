// Temporal functions and operators: the entry points the function library
// and the arithmetic operators call.
//
// Temporal values are maps whose "__type__" is "Date", "Time", "LocalTime",
// "DateTime", "LocalDateTime" or "Duration", with a canonical text
// "__str__", a sort key "__sort_key__" and fixed component entries (built in
// values.h). Every entry point here takes arguments that the caller
// has already evaluated; argument counts are checked by the caller. A null
// argument gives null wherever the function's rules say so. Failures are
// message texts, never exceptions; a computation that leaves the supported
// calendar (years -262143 to 262142) or a 64-bit range fails with a message
// instead of wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quilfen::temporal {

using TemporalResult = std::expected<Value, std::string>;

// ---- Statement clock -------------------------------------------------------

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z and nanoseconds
// within the second (0 to 999,999,999).
struct UtcInstant {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// The system clock now.
UtcInstant utc_now();

// ---- Constructors and clocks -----------------------------------------------

// The current value of the type named by the part of `name` before its first
// '.' ("date", "time", "localtime", "datetime", "localdatetime"), at the
// statement's clock when given (the query entry fixes one per text, so
// every call of a text sees one instant), else at the system clock, in UTC.
// Other names give null. Serves the constructors called without arguments
// and the fifteen clock names (date.statement, time.realtime, ...).
Value current_temporal(std::string_view name, std::optional<UtcInstant> clock);

// The constructors with one evaluated argument: null gives null; a string is
// parsed as temporal text, a map read as components, a base value or a
// temporal value; anything else fails with "<name>() argument must be a
// string or map, got <compact JSON>".
TemporalResult date_fn(const Value& v);
TemporalResult time_fn(const Value& v);
TemporalResult localtime_fn(const Value& v);
TemporalResult datetime_fn(const Value& v);
TemporalResult localdatetime_fn(const Value& v);
TemporalResult duration_fn(const Value& v);

// datetime.fromepoch(seconds, nanoseconds) and datetime.fromepochmillis(ms):
// a null argument gives null; the DateTime of the instant in zone "Z".
TemporalResult datetime_fromepoch(const Value& seconds, const Value& nanoseconds);
TemporalResult datetime_fromepochmillis(const Value& milliseconds);

// timestamp(): milliseconds since the Unix epoch from the wall clock, read
// at every call (not the statement clock).
TemporalResult timestamp_fn();

// ---- Truncation and differences --------------------------------------------

// date.truncate, time.truncate, localtime.truncate, datetime.truncate and
// localdatetime.truncate, `name` lower-cased: cut `value` down to the start
// of `unit` and apply the optional `fields` map (nullptr when the call had no
// third argument). A non-string unit fails with "<name>() unit must be a
// string"; a value that is not a Date, Time, LocalTime, DateTime or
// LocalDateTime map is returned unchanged.
TemporalResult truncate_temporal(std::string_view name, const Value& unit, const Value& value,
                                 const Value* fields);

// duration.between, duration.inmonths, duration.indays, duration.inseconds
// (`name` lower-cased) of two non-null values: the Duration from a to b.
TemporalResult duration_between(std::string_view name, const Value& a, const Value& b);

// ---- Operators -------------------------------------------------------------

// The arithmetic operators ('+', '-', '*', '/') on temporal operands:
//   Duration * number, number * Duration, Duration / number;
//   Duration + Duration, Duration - Duration;
//   temporal + Duration, Duration + temporal, temporal - Duration;
//   date-bearing - date-bearing (whole days).
// Returns nothing when the operands are not one of these combinations, or
// when a temporal operand's date fields are invalid: the operator then goes
// on to its remaining rules and its "cannot apply" error. Returns a message
// when the result leaves the supported range.
std::optional<TemporalResult> temporal_arithmetic(const Value& a, const Value& b, char op);

}  // namespace quilfen::temporal
