// The value order of histograms and value ranges.
//
// Two numbers compare by value (as signed 64-bit integers when both fit,
// else as doubles); two strings bytewise, the shorter first on a common
// prefix; false before true. Every other pair (different kinds, nulls,
// lists, maps) is unordered.
#pragma once

#include <compare>

#include "json/value.h"

namespace quilfen::columns {

std::partial_ordering compare_values(const Value& a, const Value& b);

}  // namespace quilfen::columns
