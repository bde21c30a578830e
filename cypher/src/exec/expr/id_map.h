// IdMap: a map from 64-bit ids to values for the hot lookups of one
// statement (decoded property maps, groups keyed by entity id).
//
// Open addressing with linear probing over one flat array, grown at three
// quarters full; an erase shifts the entries after it back into the gap, so
// no probe sequence is ever cut short. A lookup is one hashed probe
// sequence with no pointer chase, and an entry costs no allocation of its
// own. The hash is
// keyed per map (IdHash), so outside ids cannot be chosen to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quilfen::expr {

// A 64-bit id hash keyed per map.
struct IdHash {
  uint64_t key;
  IdHash();
  size_t operator()(uint64_t id) const;
};

template <class V>
class IdMap {
 public:
  V* find(uint64_t id) { return const_cast<V*>(static_cast<const IdMap*>(this)->find(id)); }
  const V* find(uint64_t id) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash_(id) & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.value;
    }
  }
  void insert_or_assign(uint64_t id, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& s = probe(id);
    if (!s.used) {
      s.used = true;
      s.id = id;
      ++size_;
    }
    s.value = std::move(value);
  }
  // Inserts id with `value` unless it is there; true when it was absent.
  bool try_emplace(uint64_t id, V value = V{}) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& s = probe(id);
    if (s.used) return false;
    s.used = true;
    s.id = id;
    s.value = std::move(value);
    ++size_;
    return true;
  }
  // Removes id; false when it was absent.
  bool erase(uint64_t id) {
    if (slots_.empty()) return false;
    size_t gap = hash_(id) & mask();
    while (slots_[gap].used && slots_[gap].id != id) gap = (gap + 1) & mask();
    if (!slots_[gap].used) return false;
    // Each later entry of the run moves into the gap unless its home lies
    // cyclically after the gap (it would then be found before the gap).
    for (size_t j = (gap + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t home = hash_(slots_[j].id) & mask();
      const bool stays = gap <= j ? gap < home && home <= j : gap < home || home <= j;
      if (stays) continue;
      slots_[gap] = std::move(slots_[j]);
      gap = j;
    }
    slots_[gap] = Slot{};
    --size_;
    return true;
  }
  size_t size() const { return size_; }
  // Calls f(id) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.used) f(s.id);
    }
  }

 private:
  struct Slot {
    uint64_t id = 0;
    bool used = false;
    V value{};
  };
  size_t mask() const { return slots_.size() - 1; }
  // The slot holding id, or the empty slot where it goes.
  Slot& probe(uint64_t id) {
    size_t i = hash_(id) & mask();
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask();
    return slots_[i];
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (Slot& s : old) {
      if (s.used) probe(s.id) = std::move(s);
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
  IdHash hash_;
};

// IdSet: a set of 64-bit numbers (entity ids, integers), such as those a
// DISTINCT has taken or the relationships of a walk's trail. Ids are handed
// out from 0 upwards, so a statement's ids mostly lie below a few times
// their count: those are bits of one bitmap, which stays in the nearer
// caches where a hash table of as many ids would not.
// The bitmap covers [0, cover) (a power of two) and grows only to take a
// number below 64 times the member count, so it spends at most 128 bits on
// a member; a number it does not cover goes to an IdMap, whose members the
// bitmap comes to cover move into it as it grows.
class IdSet {
 public:
  // True when n was not a member (it is one now).
  bool insert(uint64_t n) {
    if (n < cover()) return set_bit(n);
    if (n < kMaxBitsPerMember * (size_ + 1)) {
      widen(n);
      return set_bit(n);
    }
    if (!sparse_.try_emplace(n)) return false;
    ++size_;
    return true;
  }
  bool contains(uint64_t n) const {
    if (n < cover()) return (bits_[n / 64] >> (n % 64)) & 1;
    return sparse_.find(n) != nullptr;
  }
  // True when n was a member (it is none now). The bitmap keeps its cover.
  bool erase(uint64_t n) {
    if (n < cover()) {
      uint64_t& word = bits_[n / 64];
      const uint64_t bit = uint64_t{1} << (n % 64);
      if (!(word & bit)) return false;
      word &= ~bit;
    } else if (!sparse_.erase(n)) {
      return false;
    }
    --size_;
    return true;
  }
  size_t size() const { return size_; }
  // Makes the bitmap cover [0, n) at once, for a caller that knows its
  // numbers lie below n and are many enough to pay for the bits.
  void cover_below(uint64_t n) {
    if (n > cover()) widen(n - 1);
  }

 private:
  static constexpr uint64_t kMaxBitsPerMember = 64;

  uint64_t cover() const { return static_cast<uint64_t>(bits_.size()) * 64; }
  bool set_bit(uint64_t n) {
    uint64_t& word = bits_[n / 64];
    const uint64_t bit = uint64_t{1} << (n % 64);
    if (word & bit) return false;
    word |= bit;
    ++size_;
    return true;
  }
  // Covers n: the bitmap doubles until it does, and the members it now
  // covers leave the map.
  void widen(uint64_t n) {
    size_t words = bits_.empty() ? 1 : bits_.size();
    while (static_cast<uint64_t>(words) * 64 <= n) words *= 2;
    bits_.resize(words, 0);
    if (sparse_.size() == 0) return;
    IdMap<bool> rest;
    sparse_.for_each([&](uint64_t m) {
      if (m < cover()) {
        bits_[m / 64] |= uint64_t{1} << (m % 64);
      } else {
        rest.try_emplace(m);
      }
    });
    sparse_ = std::move(rest);
  }

  std::vector<uint64_t> bits_;
  IdMap<bool> sparse_;
  size_t size_ = 0;
};

}  // namespace quilfen::expr
