#include "exec/read/distinct_pairs.h"

#include <algorithm>

namespace quilfen::read {

bool HashedPairs::first_in_sets(uint64_t group, uint64_t key) {
  if (group < kGroupSets) {
    if (group >= groups_.size()) open_groups(group + 1);
    return groups_[group].insert(key);
  }
  if (key < stride_ && group <= (UINT64_MAX - key) / stride_) {
    return packed_.insert(group * stride_ + key);
  }
  return wide_[group].insert(key);
}

void HashedPairs::grow_dense(uint64_t group) {
  // Groups are numbered densely: the bitmap grows to the group met, by
  // half again at least so that growing costs little per group, within
  // the budget.
  const uint64_t words = ((group + 1) * stride_ + 63) / 64;
  const uint64_t most = (dense_groups_ * stride_ + 63) / 64;
  dense_.resize(std::min(most, std::max<uint64_t>(words, dense_.size() + dense_.size() / 2)), 0);
}

void HashedPairs::open_groups(uint64_t count) {
  const size_t from = groups_.size();
  groups_.resize(count);
  // Unbounded keys (entity ids, integers) get no bits ahead: their sets
  // grow a bitmap as their members come.
  if (stride_ >= DistinctPairs::kWide) return;
  for (size_t g = from; g < count && ahead_bits_ + stride_ <= kAheadBits; ++g) {
    groups_[g].cover_below(stride_);
    ahead_bits_ += stride_;
  }
}

DistinctPairs::DistinctPairs(uint64_t bound) : bound_(std::max<uint64_t>(bound, 1)), saved_(1) {}

bool DistinctPairs::mark(uint64_t key) {
  if (key >= cover()) return uncovered_.try_emplace(key);
  uint64_t& word = bits_[key / 64];
  const uint64_t bit = uint64_t{1} << (key % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

bool DistinctPairs::first_uncovered(uint64_t key) {
  // The bitmap grows to a key below 64 per key taken, as an IdSet's does,
  // or below the caller's bound where that is small enough.
  const uint64_t bounded = bound_ <= kAheadCover ? bound_ : 0;
  const uint64_t allowed = std::min(kMaxCover, std::max(bounded, kMaxBitsPerKey * (taken_ + 1)));
  if (key < allowed) widen(key);
  return mark(key);
}

void DistinctPairs::widen(uint64_t key) {
  size_t words = std::max<size_t>(bits_.size(), 1);
  while (static_cast<uint64_t>(words) * 64 <= key) words *= 2;
  bits_.resize(words, 0);
  if (uncovered_.size() == 0) return;
  // The current group's keys the bitmap now covers leave the hashed set.
  std::vector<uint64_t> moved;
  moved.reserve(uncovered_.size());
  uncovered_.for_each([&](uint64_t k) { moved.push_back(k); });
  uncovered_ = expr::IdMap<bool>();
  for (uint64_t k : moved) mark(k);
}

void DistinctPairs::list_current() {
  run_begin_ = keys_.size();
  for (size_t w = 0; w < bits_.size(); ++w) {
    for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
      keys_.push_back(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
    }
  }
  uncovered_.for_each([&](uint64_t k) { keys_.push_back(k); });
  listing_ = true;
}

void DistinctPairs::switch_to(uint64_t group) {
  if (!listing_) list_current();
  for (uint64_t i = run_begin_; i < keys_.size(); ++i) {
    const uint64_t k = keys_[i];
    if (k < cover()) bits_[k / 64] &= ~(uint64_t{1} << (k % 64));
  }
  if (uncovered_.size() != 0) uncovered_ = expr::IdMap<bool>();
  saved_[current_] = Range{run_begin_, keys_.size()};
  // Groups are numbered densely by the callers; a number far past those
  // met would cost a range per number skipped.
  if (group >= saved_.size()) {
    if (group > 2 * saved_.size() + 4096) {
      to_hashed();
      return;
    }
    saved_.resize(group + 1);
  }
  const Range back = saved_[group];
  reloaded_ += back.end - back.begin;
  if (reloaded_ > 2 * taken_ + kFreeReloads) {
    to_hashed();
    return;
  }
  current_ = group;
  run_begin_ = keys_.size();
  saved_[group] = Range{};
  // The group's earlier keys become the start of its run (indexed: the
  // list grows meanwhile).
  for (uint64_t i = back.begin; i < back.end; ++i) {
    const uint64_t k = keys_[i];
    mark(k);
    keys_.push_back(k);
  }
}

// Called with every group's keys in saved_ (none is being fed).
void DistinctPairs::to_hashed() {
  hashed_.emplace(bound_ >= kWide ? kWide : bound_);
  for (uint64_t g = 0; g < saved_.size(); ++g) {
    for (uint64_t i = saved_[g].begin; i < saved_[g].end; ++i) hashed_->first(g, keys_[i]);
  }
  bits_ = {};
  keys_ = {};
  saved_ = {};
  uncovered_ = expr::IdMap<bool>();
}

}  // namespace quilfen::read
