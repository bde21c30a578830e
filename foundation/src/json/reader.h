// JSON reader: strict JSON text to a Value.
//
// The reader accepts exactly one JSON value, optionally surrounded by
// whitespace (space, tab, line feed, carriage return). Objects become maps
// with their keys sorted; where a key repeats, its last value wins. Numbers
// become a non-negative integer (u64) or a negative integer (i64) when they
// are written without fraction or exponent and fit; every other number is
// read as the correctly rounded double. A number too large for a double is
// an error ("number out of range"); one too small reads as zero.
//
// Errors carry a message and the position of the last character the reader
// consumed before it stopped (line and column, both 1-based; column 0 means
// no character of that line was consumed, as for an empty text).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quilfen::json {

struct Error {
  std::string message;
  bool has_position = false;
  size_t line = 0;
  size_t column = 0;

  // The message, followed when there is a position by
  // " at line L column C".
  std::string text() const;
};

inline constexpr size_t kDefaultMaxDepth = 128;

// Parses one JSON value. At most max_depth lists and maps may be nested
// inside each other; one more fails with "recursion limit exceeded".
std::expected<Value, Error> parse(std::string_view text, size_t max_depth = kDefaultMaxDepth);

}  // namespace quilfen::json
