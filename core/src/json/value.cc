/*
 * Implements equality of Value and the lookups and edits of ValueMap, which keeps its entries in a
 * vector sorted by key without duplicates. The binary searches depend on that order, so
 * from_entries establishes it and set and erase preserve it.
 */
#include "json/value.h"

#include <algorithm>
#include <cstring>

namespace quilfen {

bool Value::operator==(const Value& other) const {
  // Kinds must match first, so a UInt 1 and an Int 1 are unequal.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == other.b_;
    case Kind::UInt: return u_ == other.u_;
    case Kind::Int: return i_ == other.i_;
    // Identical bits make a NaN equal to itself, which == alone would deny; == in turn makes 0.0
    // and -0.0 equal although their bits differ.
    case Kind::Double: return std::memcmp(&d_, &other.d_, sizeof d_) == 0 || d_ == other.d_;
    case Kind::String: return ptr_ == other.ptr_ || as_string() == other.as_string();
    case Kind::List: return ptr_ == other.ptr_ || as_list() == other.as_list();
    case Kind::Map: return ptr_ == other.ptr_ || as_map() == other.as_map();
  }
  return false;
}

ValueMap ValueMap::from_entries(std::vector<Entry> entries) {
  // The sort must be stable, because the loop below relies on duplicates staying in input order.
  // Entries (b,1), (a,2), (b,3) end as a=2, b=3.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  ValueMap m;
  m.entries_.reserve(entries.size());
  for (auto& e : entries) {
    if (!m.entries_.empty() && m.entries_.back().first == e.first) {
      m.entries_.back().second = std::move(e.second);  // last occurrence wins
    } else {
      m.entries_.push_back(std::move(e));
    }
  }
  return m;
}

std::vector<ValueMap::Entry>::iterator ValueMap::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

std::vector<ValueMap::Entry>::const_iterator ValueMap::lower_bound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

void ValueMap::set(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order but shifts the later entries.
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

bool ValueMap::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// The pointer leads into the entry vector, so a later insertion or erase can invalidate it.
const Value* ValueMap::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace quilfen
