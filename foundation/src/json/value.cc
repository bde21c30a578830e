#include "json/value.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

namespace quilfen {

namespace {

// The work list of the container release running on this thread, if any.
// A plain pointer, so that values destroyed during thread or process exit
// never touch a destroyed thread-local object.
// Scratch, not statement state: live only while one release runs.
thread_local std::vector<Value>* tl_release_pending = nullptr;

}  // namespace

// Freeing a container destroys its elements, and an element that is itself
// the last reference to a container would free that one from inside, one
// stack frame per level. Instead, while a release runs on this thread, such
// elements move themselves onto its work list, and the outermost release
// frees the list's containers one after another.
void Value::release_container() noexcept {
  if (ptr_.use_count() != 1) return;  // ptr_'s own destructor just decrements
  // Pairs with the release decrement of the reference we are now the last
  // holder of, so every earlier reader's accesses happen before the free.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (tl_release_pending) {
    tl_release_pending->push_back(std::move(*this));
    return;
  }
  std::vector<Value> pending;
  tl_release_pending = &pending;
  ptr_.reset();
  while (!pending.empty()) {
    std::shared_ptr<const void> container = std::move(pending.back().ptr_);
    pending.pop_back();
    container.reset();
  }
  tl_release_pending = nullptr;
}

bool Value::operator==(const Value& other) const {
  // Pairs still to compare; containers push their element pairs.
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* a = this;
  const Value* b = &other;
  for (;;) {
    if (a->kind_ != b->kind_) return false;
    bool same = true;
    switch (a->kind_) {
      case Kind::Null: break;
      case Kind::Bool: same = a->b_ == b->b_; break;
      case Kind::UInt: same = a->u_ == b->u_; break;
      case Kind::Int: same = a->i_ == b->i_; break;
      case Kind::Double:
        same = std::memcmp(&a->d_, &b->d_, sizeof a->d_) == 0 || a->d_ == b->d_;
        break;
      case Kind::String: same = a->ptr_ == b->ptr_ || a->as_string() == b->as_string(); break;
      case Kind::List: {
        if (a->ptr_ == b->ptr_) break;
        const ValueList& la = a->as_list();
        const ValueList& lb = b->as_list();
        if (la.size() != lb.size()) return false;
        for (size_t i = la.size(); i-- > 0;) work.emplace_back(&la[i], &lb[i]);
        break;
      }
      case Kind::Map: {
        if (a->ptr_ == b->ptr_) break;
        const auto& ea = a->as_map().entries();
        const auto& eb = b->as_map().entries();
        if (ea.size() != eb.size()) return false;
        for (size_t i = ea.size(); i-- > 0;) {
          if (ea[i].first != eb[i].first) return false;
          work.emplace_back(&ea[i].second, &eb[i].second);
        }
        break;
      }
    }
    if (!same) return false;
    if (work.empty()) return true;
    std::tie(a, b) = work.back();
    work.pop_back();
  }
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
