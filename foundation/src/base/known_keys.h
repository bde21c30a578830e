// Maps of options whose keys a reader knows: COPY and EXPORT options, the
// configuration maps of the built-in procedures, CREATE INDEX options. A key
// the reader does not know is refused rather than ignored, so a misspelt
// option never runs silently with its default; every reader words the
// refusal the same way (unknown_key_complaint).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilfen::base {

using KnownKeys = std::span<const std::string_view>;

// "has no <noun> `<key>`; accepted: a, b, c" ("...; it takes none" when
// nothing is accepted). The caller puts the reader's name in front.
std::string unknown_key_complaint(std::string_view noun, std::string_view key, KnownKeys accepted);

// The text of a key as map ranges hold it: the key itself, or the first of
// a (key, value) pair.
inline std::string_view key_text(std::string_view key) { return key; }
template <class Pair>
requires requires(const Pair& p) { std::string_view(p.first); }
std::string_view key_text(const Pair& p) { return std::string_view(p.first); }

// The key of `keys` (a range of texts or of (key, value) pairs) that
// `accepted` does not hold; of several, the first in byte order, so an
// unordered map names the same one every time.
template <class Keys>
std::optional<std::string_view> first_unknown_key(const Keys& keys, KnownKeys accepted) {
  std::optional<std::string_view> found;
  for (const auto& key : keys) {
    std::string_view k = key_text(key);
    bool known = false;
    for (std::string_view a : accepted) known = known || a == k;
    if (!known && (!found || k < *found)) found = k;
  }
  return found;
}

}  // namespace quilfen::base
