// Compact group keys: how the row pipeline's Aggregate finds a row's group.
//
// A key is a list of parts (the grouping items), each one 64-bit word,
// whatever the number of parts. A node id, a relationship id and an
// integer-valued number (1, 1.0, -0.0) are their own word; any other
// slot's key text (expr::append_group_key) is given a number the first
// time it is met, and that number is its word. Two lists of slots have
// equal compact keys exactly when their key texts are equal part by part,
// so grouping answers as the texts would (1 and 1.0 in one group, a node
// apart from the integer equal to its id), while a key of ids and integers
// costs no text and no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/keyed_hash.h"
#include "exec/row/row.h"

namespace quilfen::read {

// Builds the compact key of one row, part after part. The words of the
// parts come first, then the kinds of the parts, two bits each, packed in
// words of their own: keys of different numbers of parts differ in length,
// so parts need no separators.
class CompactKey {
 public:
  // Starts a new key.
  void clear() {
    size_ = 0;
    kinds_.clear();
    run_ = 0;
    parts_ = 0;
  }
  // A slot as its key text would key it; null stands for an unbound name.
  void add_slot(const row::RowSlot* slot);
  // A value as the slot binding it (row::RowSlot(Value)) would be keyed: a
  // node or relationship map as that entity's id.
  void add_value(const Value& v);
  // The number of a text, given in order of first appearance: equal texts,
  // and only they, have equal numbers.
  uint64_t code_of(std::string_view text);
  // Ends the key and gives it; valid until clear().
  std::span<const uint64_t> key() {
    for (uint64_t kinds : kinds_) push(kinds);
    if (parts_ % 32 != 0) push(run_);
    return {words_.data(), size_};
  }

 private:
  enum class Kind : uint64_t { Node = 0, Relationship = 1, Integer = 2, Text = 3 };
  // Kept small enough to be inlined: a row's key is built part by part.
  void push(uint64_t word) {
    if (size_ == words_.size()) widen();
    words_[size_++] = word;
  }
  void add(Kind kind, uint64_t word) {
    push(word);
    run_ |= static_cast<uint64_t>(kind) << (2 * (parts_ % 32));
    if (++parts_ % 32 == 0) end_run();
  }
  // The part of a value: with `entity_maps`, a node or relationship map
  // as that entity's id.
  std::pair<Kind, uint64_t> part_of(const Value& v, bool entity_maps);
  void widen();
  // Keeps the kinds of a run of 32 parts.
  void end_run();

  // The key's words: [0, size_) of a buffer that only grows.
  std::vector<uint64_t> words_;
  size_t size_ = 0;
  // The kinds of the parts: whole words of 32, and those of the run being
  // filled.
  std::vector<uint64_t> kinds_;
  uint64_t run_ = 0;
  size_t parts_ = 0;
  std::unordered_map<std::string, uint64_t, base::KeyedHash, base::NameEq> codes_;
  std::string text_;  // the key text of the part being added
};

inline constexpr uint64_t kKeyMultiplier = 0x9E3779B97F4A7C15ull;

// The keys met so far, each with its index (0, 1, 2, ... in order of first
// insertion). Keys of one length share an open-addressing table whose
// slots hold the key's words beside its index, so finding a key reads one
// run of slots and follows no pointer. The hash is keyed per table, so
// outside values cannot be chosen to collide.
class KeyIndex {
 public:
  KeyIndex();
  // Moved, never copied: it points into its own tables.
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  KeyIndex(KeyIndex&&) noexcept = default;
  KeyIndex& operator=(KeyIndex&&) noexcept = default;
  // The index of `key`, and whether it was absent (it is there now).
  std::pair<size_t, bool> insert(std::span<const uint64_t> key);
  size_t size() const { return size_; }

 private:
  // The keys of one length: `stride` words per slot, the index plus one
  // (0 in an empty slot) followed by the key.
  struct Table {
    size_t stride = 0;
    size_t used = 0;
    size_t capacity = 0;  // slots
    std::vector<uint64_t> slots;
  };
  uint64_t hash(const uint64_t* key, size_t length) const {
    uint64_t h = seed_;
    for (size_t w = 0; w < length; ++w) h = (h ^ key[w]) * kKeyMultiplier;
    return base::KeyedHash::mix(h);
  }
  // The table of keys of `length` words, with room for one more key.
  Table& room_for(size_t length);
  void grow(Table& table) const;

  std::vector<Table> by_length_;  // at the key's length
  // The table of the last key's length (keys of one statement mostly
  // have one length).
  size_t last_length_ = SIZE_MAX;
  Table* last_ = nullptr;
  size_t size_ = 0;
  uint64_t seed_;
};

}  // namespace quilfen::read
