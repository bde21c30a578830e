// DistinctPairs: the (group, key) pairs a DISTINCT aggregation has taken,
// for one kind of 64-bit key (entity ids, integers, codes), as inputs come.
//
// A group's keys are bits of one bitmap over the keys while that group is
// the one being fed: groups mostly come a run of rows at a time (a grouping
// by the node a hop leaves from, or by its keys, meets that node's rows
// together), so a pair costs a bit test, whatever the number of groups.
// Once a second group comes, every key taken is also appended to a list
// (the first group's keys are listed from its bitmap then: an ungrouped
// aggregation keeps no list); when another group comes,
// the bits of the group left are cleared through its part of the list, and
// a group that comes back has its keys set again from there. Keys the
// bitmap cannot cover (above 64 per key taken) sit in a hashed set of the
// group being fed. Where groups interleave so that setting keys again costs
// more than the pairs taken, or a group number is far past those met, every
// pair moves to hashed sets per group (HashedPairs) for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "exec/expr/id_map.h"

namespace quilfen::read {

// The pairs in sets per group: of each of the first kGroupSets groups its
// own (expr::IdSet: a bitmap where its keys are dense, else hashed), the
// bitmaps covering a bound given by the caller from the start while the
// bits so covered stay within a budget; later groups share one set of
// packed (group * bound + key) numbers, a key past the bound a set of its
// group's.
class HashedPairs {
 public:
  explicit HashedPairs(uint64_t stride) : stride_(stride) {}
  bool first(uint64_t group, uint64_t key);

 private:
  // Groups with sets of their own: a set costs a few hundred bytes once it
  // hashes a key, too much for a group per row.
  static constexpr uint64_t kGroupSets = 1024;
  // Bits the bitmaps may cover ahead of their members (8 MiB).
  static constexpr uint64_t kAheadBits = uint64_t{1} << 26;
  void open_groups(uint64_t count);

  uint64_t stride_;
  std::vector<expr::IdSet> groups_;  // the first kGroupSets groups
  expr::IdSet packed_;
  std::unordered_map<uint64_t, expr::IdSet> wide_;  // group -> keys not packed
  uint64_t ahead_bits_ = 0;
};

class DistinctPairs {
 public:
  // Keys from 2^32 on are never covered ahead (they are unbounded).
  static constexpr uint64_t kWide = uint64_t{1} << 32;
  // `bound`: the keys mostly lie below it (kWide when unknown); the bitmap
  // covers it ahead of the keys taken where it is small enough.
  explicit DistinctPairs(uint64_t bound);

  // True (and remembered) when the pair is new.
  bool first(uint64_t group, uint64_t key) {
    if (hashed_) return hashed_->first(group, key);
    if (group != current_) {
      switch_to(group);
      if (hashed_) return hashed_->first(group, key);
    }
    if (key < cover()) {
      uint64_t& word = bits_[key / 64];
      const uint64_t bit = uint64_t{1} << (key % 64);
      if (word & bit) return false;
      word |= bit;
    } else if (!first_uncovered(key)) {
      return false;
    }
    if (listing_) keys_.push_back(key);
    ++taken_;
    return true;
  }

 private:
  static constexpr uint64_t kMaxBitsPerKey = 64;
  // The bitmap never covers more than this (32 MiB), and covers a bound
  // ahead of the keys taken only up to kAheadCover (8 MiB).
  static constexpr uint64_t kMaxCover = uint64_t{1} << 28;
  static constexpr uint64_t kAheadCover = uint64_t{1} << 26;
  // Keys set again for free before reloads are weighed against the pairs.
  // Kept small: groups that take turns (a.k % 10 over rows in a's order)
  // reload whole key lists at every turn, so the hashed sets should take
  // over after a few turns, not after tens of thousands of keys.
  static constexpr uint64_t kFreeReloads = uint64_t{1} << 12;

  struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  uint64_t cover() const { return static_cast<uint64_t>(bits_.size()) * 64; }
  bool first_uncovered(uint64_t key);
  void widen(uint64_t key);
  // Marks a key of the current group; false when it was marked.
  bool mark(uint64_t key);
  void switch_to(uint64_t group);
  // Lists the current group's keys from its bitmap and hashed set.
  void list_current();
  void to_hashed();

  uint64_t bound_;
  uint64_t current_ = 0;    // the group being fed (group 0 before any)
  uint64_t run_begin_ = 0;  // the current group's keys: keys_[run_begin_, end)
  std::vector<uint64_t> bits_;
  expr::IdMap<bool> uncovered_;  // the current group's keys past the cover
  std::vector<uint64_t> keys_;
  std::vector<Range> saved_;  // per group left, its keys in keys_
  bool listing_ = false;      // keys_ lists the keys taken (after a second group came)
  uint64_t taken_ = 0;        // pairs taken (keys_ holds reloaded copies too)
  uint64_t reloaded_ = 0;     // keys set again on a group's return
  std::optional<HashedPairs> hashed_;
};

}  // namespace quilfen::read
