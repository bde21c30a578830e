/*
 * Tries number, string and bool pairs in turn; a pair that matches none falls through to
 * unordered.
 */
#include "columns/compare.h"

#include <string_view>

namespace quilfen::columns {

std::partial_ordering compare_values(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    auto ia = a.as_i64(), ib = b.as_i64();
    if (ia && ib) return *ia <=> *ib;
    // A NaN on either side gives unordered here too.
    return a.number_as_double() <=> b.number_as_double();
  }
  if (a.is_string() && b.is_string()) {
    return std::string_view(a.as_string()) <=> std::string_view(b.as_string());
  }
  if (a.is_bool() && b.is_bool()) return a.as_bool() <=> b.as_bool();
  return std::partial_ordering::unordered;
}

}  // namespace quilfen::columns
