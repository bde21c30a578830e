// JSON writer: a Value to compact JSON text.
//
// The text has no whitespace between tokens; map members come out in the
// byte order of their keys (the order a ValueMap keeps). Integers are written
// in decimal. A double is written with the shortest digits that read back as
// the same double: positionally when the decimal exponent of its first
// significant digit lies in [-5, 15] (an integral value gets ".0", as in
// 100.0), otherwise as d[.ddd]e+X / d[.ddd]e-X with no leading zeros in the
// exponent (1e+16, 1.5e-7); zero is 0.0, negative zero -0.0 and a non-finite
// double null. Strings escape only the double quote, the backslash and the
// characters below U+0020 (\b \t \n \f \r, the others as \u00xx with
// lower-case hex digits); everything else is written as its UTF-8 bytes.
//
// Every function appends to the caller's buffer; nothing is allocated per
// value beyond the buffer's own growth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "json/value.h"

namespace quilfen::json {

void write(const Value& value, std::string& out);
// write, asking `interrupt` (may be null) at every kItemsPerAsk-th
// element, for a value that can hold millions of them: false when a stop
// was asked, `out` then holding part of the text.
bool write(const Value& value, std::string& out, base::Interrupt* interrupt);
std::string to_string(const Value& value);

void write_double(double d, std::string& out);
// Integers in decimal.
void write_uint(uint64_t u, std::string& out);
void write_int(int64_t i, std::string& out);
void write_string(std::string_view s, std::string& out);

// The shortest round-trip digits of a finite double, always positional and
// without a forced fraction: 0.5, 10000000000000000000, 0.0000001, -3.
// Zero (either sign) is written 0.
void write_double_positional(double d, std::string& out);

}  // namespace quilfen::json
