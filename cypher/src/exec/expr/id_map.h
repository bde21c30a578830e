// IdMap: a map from 64-bit ids to values for the hot lookups of one
// statement (decoded property maps, groups keyed by entity id).
//
// Open addressing with linear probing over one flat array, grown at three
// quarters full; no erase. A lookup is one hashed probe sequence with no
// pointer chase, and an entry costs no allocation of its own. The hash is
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
  V* find(uint64_t id) {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash_(id) & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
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
  size_t size() const { return size_; }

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

}  // namespace quilfen::expr
