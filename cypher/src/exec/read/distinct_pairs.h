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

// The pairs in sets per group. Below a bound given by the caller, while
// the groups times the bound stay within a budget of bits, a pair is the
// bit (group * bound + key) of one bitmap that grows as groups come: a
// pair costs a bit test however the groups interleave. Elsewhere each of
// the first kGroupSets groups has its own set (expr::IdSet: a bitmap where
// its keys are dense, else hashed); later groups share one set of packed
// (group * bound + key) numbers, a key past the bound a set of its
// group's.
class HashedPairs {
 public:
  explicit HashedPairs(uint64_t stride)
      : stride_(stride), dense_groups_(stride <= kAheadBits ? kAheadBits / stride : 0) {}
  bool first(uint64_t group, uint64_t key) {
    if (key >= stride_ || group >= dense_groups_) return first_in_sets(group, key);
    const uint64_t bit = group * stride_ + key;
    if (bit / 64 >= dense_.size()) grow_dense(group);
    uint64_t& word = dense_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

 private:
  // Groups with sets of their own: a set costs a few hundred bytes once it
  // hashes a key, too much for a group per row.
  static constexpr uint64_t kGroupSets = 1024;
  // Bits the bitmaps may cover ahead of their members (8 MiB).
  static constexpr uint64_t kAheadBits = uint64_t{1} << 26;
  void open_groups(uint64_t count);
  bool first_in_sets(uint64_t group, uint64_t key);
  // Grows the one bitmap to cover `group`.
  void grow_dense(uint64_t group);

  uint64_t stride_;
  uint64_t dense_groups_;            // the groups the one bitmap may cover
  std::vector<uint64_t> dense_;      // bit group * stride_ + key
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
