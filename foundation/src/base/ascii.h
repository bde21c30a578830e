// ASCII case-insensitive comparison of names that the language matches
// without regard to case (function names, option words).
#pragma once

#include <string_view>

namespace quilfen::base {

// Whether `text` equals `lower` (given in lower case) once its ASCII
// capitals are lowered; every other byte must match exactly.
inline bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace quilfen::base
