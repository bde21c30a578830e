#include "exec/read/group_keys.h"

#include <algorithm>

#include "exec/expr/value_model.h"
#include "exec/row/entity_maps.h"

namespace quilfen::read {

void CompactKey::widen() { words_.resize(std::max<size_t>(8, 2 * words_.size())); }

void CompactKey::end_run() {
  kinds_.push_back(run_);
  run_ = 0;
}

std::pair<CompactKey::Kind, uint64_t> CompactKey::part_of(const Value& v, bool entity_maps) {
  if (entity_maps && v.is_map()) {
    if (std::optional<std::pair<bool, uint64_t>> e = row::entity_id(v)) {
      return {e->first ? Kind::Node : Kind::Relationship, e->second};
    }
  }
  if (std::optional<int64_t> i = expr::integer_group_key(v)) {
    return {Kind::Integer, static_cast<uint64_t>(*i)};
  }
  text_.clear();
  expr::append_value_group_key(v, text_);
  return {Kind::Text, code_of(text_)};
}

// The part is found first and added once, so that the add is made inline.
void CompactKey::add_slot(const row::RowSlot* slot) {
  std::pair<Kind, uint64_t> part;
  if (const uint64_t* n = slot ? slot->node_id() : nullptr) {
    part = {Kind::Node, *n};
  } else if (const uint64_t* r = slot ? slot->relationship_id() : nullptr) {
    part = {Kind::Relationship, *r};
  } else if (const Value* v = slot ? slot->value() : nullptr) {
    part = part_of(*v, false);  // a map held as a value keys as a value
  } else {
    text_.clear();
    expr::append_group_key(slot, text_);
    part = {Kind::Text, code_of(text_)};
  }
  add(part.first, part.second);
}

void CompactKey::add_value(const Value& v) {
  const std::pair<Kind, uint64_t> part = part_of(v, true);
  add(part.first, part.second);
}

uint64_t CompactKey::code_of(std::string_view text) {
  auto it = codes_.find(text);
  if (it != codes_.end()) return it->second;
  return codes_.emplace(std::string(text), codes_.size()).first->second;
}

KeyIndex::KeyIndex() : seed_(base::draw_hash_key()) {}

namespace {

// The probe of KeyIndex::insert over a table of keys of `length` words;
// `Words` is that length when the caller knows it (the loops over a key's
// words are then unrolled), else 0. The hash is KeyIndex::hash's.
template <size_t Words>
std::pair<size_t, bool> probe(uint64_t* slots, size_t mask, uint64_t seed, const uint64_t* key,
                              size_t length, size_t& used, size_t& size) {
  const size_t n = Words ? Words : length;
  uint64_t h = seed;
  for (size_t w = 0; w < n; ++w) h = (h ^ key[w]) * kKeyMultiplier;
  for (size_t i = base::KeyedHash::mix(h) & mask;; i = (i + 1) & mask) {
    uint64_t* slot = slots + i * (n + 1);
    if (slot[0] == 0) {
      slot[0] = size + 1;
      std::copy_n(key, n, slot + 1);
      ++used;
      return {size++, true};
    }
    // A loop rather than std::equal, which calls memcmp for a key of a
    // word or two.
    size_t w = 0;
    while (w < n && slot[w + 1] == key[w]) ++w;
    if (w == n) return {slot[0] - 1, false};
  }
}

}  // namespace

// One multiply per word, then the mixer: a one-part key (its word and its
// kind) costs four multiplies.
std::pair<size_t, bool> KeyIndex::insert(std::span<const uint64_t> key) {
  const size_t length = key.size();
  Table* table = length == last_length_ ? last_ : nullptr;
  // Grown at three quarters full, as expr::IdMap is.
  if (!table || (table->used + 1) * 4 > table->capacity * 3) table = &room_for(length);
  uint64_t* slots = table->slots.data();
  const size_t mask = table->capacity - 1;
  const uint64_t* words = key.data();
  // The keys of one to three parts, the most common, take unrolled loops.
  switch (length) {
    case 2: return probe<2>(slots, mask, seed_, words, length, table->used, size_);
    case 3: return probe<3>(slots, mask, seed_, words, length, table->used, size_);
    case 4: return probe<4>(slots, mask, seed_, words, length, table->used, size_);
    default: return probe<0>(slots, mask, seed_, words, length, table->used, size_);
  }
}

KeyIndex::Table& KeyIndex::room_for(size_t length) {
  if (by_length_.size() <= length) by_length_.resize(length + 1);
  Table& table = by_length_[length];
  table.stride = length + 1;
  if ((table.used + 1) * 4 > table.capacity * 3) grow(table);
  last_length_ = length;
  last_ = &table;
  return table;
}

void KeyIndex::grow(Table& table) const {
  std::vector<uint64_t> old = std::move(table.slots);
  const size_t capacity = table.capacity == 0 ? 64 : 2 * table.capacity;
  table.slots.assign(capacity * table.stride, 0);
  table.capacity = capacity;
  const size_t mask = capacity - 1;
  for (size_t at = 0; at < old.size(); at += table.stride) {
    if (old[at] == 0) continue;
    size_t i = hash(old.data() + at + 1, table.stride - 1) & mask;
    while (table.slots[i * table.stride] != 0) i = (i + 1) & mask;
    std::copy_n(old.begin() + static_cast<ptrdiff_t>(at), table.stride,
                table.slots.begin() + static_cast<ptrdiff_t>(i * table.stride));
  }
}

}  // namespace quilfen::read
