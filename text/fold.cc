#include "text/tokenize.h"

namespace quilfen::text {

namespace {

// Replacements of U+00C0..U+00FF, in code point order; nullptr for × and ÷.
constexpr const char* kFold[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",   // C0
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",  // D0
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",   // E0
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y",   // F0
};

}  // namespace

std::string fold_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // U+00C0..U+00FF are encoded as C3 80..C3 BF.
    if (c == 0xC3 && i + 1 < utf8.size()) {
      const auto c2 = static_cast<unsigned char>(utf8[i + 1]);
      if (c2 >= 0x80 && c2 <= 0xBF) {
        if (const char* r = kFold[c2 - 0x80]) {
          out += r;
          ++i;
          continue;
        }
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace quilfen::text
