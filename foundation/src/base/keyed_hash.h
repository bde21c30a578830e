// A keyed string hash for the name maps of rows and bindings.
//
// Each map draws its own key when it is created (a per-process random base
// mixed with a counter), so the bucket order of one map says nothing about
// another's. Lookups accept std::string_view without building a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quilfen::base {

// A fresh key for one map.
uint64_t draw_hash_key();

struct KeyedHash {
  using is_transparent = void;
  uint64_t key = draw_hash_key();

  size_t operator()(std::string_view s) const {
    uint64_t h = key ^ (s.size() * 0x9E3779B97F4A7C15ull);
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = mix(h ^ w);
    }
    uint64_t tail = 0;
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
    return static_cast<size_t>(mix(h ^ tail ^ (key >> 7)));
  }

  static uint64_t mix(uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
  }
};

struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace quilfen::base
