/*
 * Makes hash keys from a base drawn once per process and a counter stepped on each call.
 */
#include "base/keyed_hash.h"

#include <atomic>
#include <chrono>
#include <random>

namespace quilfen::base {

uint64_t draw_hash_key() {
  static const uint64_t base = [] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return seed ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough, since fetch_add alone gives concurrent callers different counts.
  return KeyedHash::mix(base +
                        counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
}

}  // namespace quilfen::base
