// ASCII-only case folding and comparison, for names whose case the language
// ignores (function names, keywords, option words, temporal units). Bytes
// outside A-Z are kept, so UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quilfen::base {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `text` equals `lower` (given in lower case) once its ASCII
// capitals are lowered; every other byte must match exactly.
inline bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace quilfen::base
