// RowMap: entity id -> row index, an open-addressing hash table.
//
// A column set maps every id it holds to its row; with millions of nodes a
// node-based map would cost several times the ids themselves. Here one slot
// is an id and a row (12 bytes), probed linearly, at most half full. Ids
// are never removed. The one id that cannot be a key in a slot (the empty
// marker) is kept aside.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quilfen::columns {

class RowMap {
 public:
  std::optional<uint32_t> find(uint64_t id) const {
    if (id == kEmpty) return spare_;
    if (keys_.empty()) return std::nullopt;
    size_t mask = keys_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == id) return rows_[i];
      if (keys_[i] == kEmpty) return std::nullopt;
    }
  }

  // Maps id to row, replacing an earlier row of the same id.
  void put(uint64_t id, uint32_t row) {
    if (id == kEmpty) {
      if (!spare_) ++size_;
      spare_ = row;
      return;
    }
    if ((size_ + 1) * 2 > keys_.size()) grow();
    if (insert(id, row)) ++size_;
  }

  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > keys_.size()) rehash(want);
  }

  size_t size() const { return size_; }
  // Bytes held by the table.
  size_t memory() const { return keys_.capacity() * 8 + rows_.capacity() * 4; }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  static size_t hash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }

  // True when the id was new.
  bool insert(uint64_t id, uint32_t row) {
    size_t mask = keys_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == id) {
        rows_[i] = row;
        return false;
      }
      if (keys_[i] == kEmpty) {
        keys_[i] = id;
        rows_[i] = row;
        return true;
      }
    }
  }

  void grow() { rehash(keys_.empty() ? 16 : keys_.size() * 2); }

  void rehash(size_t capacity) {
    std::vector<uint64_t> old_keys(capacity, kEmpty);
    std::vector<uint32_t> old_rows(capacity, 0);
    old_keys.swap(keys_);
    old_rows.swap(rows_);
    for (size_t i = 0; i < old_keys.size(); ++i)
      if (old_keys[i] != kEmpty) insert(old_keys[i], old_rows[i]);
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> rows_;
  std::optional<uint32_t> spare_;
  size_t size_ = 0;
};

}  // namespace quilfen::columns
