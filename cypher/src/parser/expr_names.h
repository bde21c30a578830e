// Reserved names that the grammar puts into syntax trees.
//
// Constructs without a tree variant of their own travel as Expr::FunctionCall
// with one of these names; later stages recognise them by name.
#pragma once

#include <string_view>

namespace quilfen::parser {

inline constexpr std::string_view kListCall = "__list__";    // [a, b]: the elements
inline constexpr std::string_view kMapCall = "__map__";      // {k: v}: key literal, value, ...
inline constexpr std::string_view kInCall = "__in__";        // x IN list: [x, list]
inline constexpr std::string_view kRegexCall = "__regex__";  // a =~ b: [a, b]
inline constexpr std::string_view kContainsCall = "__contains__";       // a CONTAINS b: [a, b]
inline constexpr std::string_view kStartsWithCall = "__starts_with__";  // [a, b]
inline constexpr std::string_view kEndsWithCall = "__ends_with__";      // [a, b]
inline constexpr std::string_view kGroupedCall = "__grouped__";         // (a < b): [the comparison]
// The literal 9223372036854775808, which only a unary minus makes a valid
// integer; left standing it is an integer-overflow error.
inline constexpr std::string_view kNegMinIntCall = "__neg_min_int__";
// A `*` projection item, expanded after parsing (star_expansion.h).
inline constexpr std::string_view kStarCall = "__star__";
// A path value built from a path variable's parts (made by later stages).
inline constexpr std::string_view kPathCall = "__path__";

}  // namespace quilfen::parser
