#include "json/value.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quilfen {

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == other.b_;
    case Kind::UInt: return u_ == other.u_;
    case Kind::Int: return i_ == other.i_;
    case Kind::Double: return std::memcmp(&d_, &other.d_, sizeof d_) == 0 || d_ == other.d_;
    case Kind::String: return ptr_ == other.ptr_ || as_string() == other.as_string();
    case Kind::List: return ptr_ == other.ptr_ || as_list() == other.as_list();
    case Kind::Map: return ptr_ == other.ptr_ || as_map() == other.as_map();
  }
  return false;
}

ValueMap ValueMap::from_entries(std::vector<Entry> entries) {
  // Sorted in place and stably, so that of equal keys the last given stays
  // last; small maps (the common case) by insertion, which needs no buffer.
  auto key_less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (entries.size() <= 16) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!key_less(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && key_less(moving, entries[j - 1]); --j) {
        entries[j] = std::move(entries[j - 1]);
      }
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), key_less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);  // last occurrence wins
    } else {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  if (kept < entries.size()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    if (kept < entries.capacity() / 2) entries.shrink_to_fit();
  }
  return from_sorted_entries(std::move(entries));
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
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

bool ValueMap::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

const Value* ValueMap::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace quilfen
