// NameList: an immutable list of variable names whose copies share storage.
//
// Each hop of a pattern lists the relationship variables of the hops before
// it, which it must not bind again: hop i lists i names. Held as vectors, a
// pattern of n hops would hold n*n/2 names and copy them at every planning
// step. A NameList is a prefix of one shared store instead, so the hops of a
// pattern share one vector of its names and each copy costs two words.
// A store may grow at its end while a pattern is planned; the names a list
// holds never change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quilfen::binding {

class NameList {
 public:
  using value_type = std::string;
  using const_iterator = const std::string*;
  using iterator = const_iterator;

  NameList() = default;
  NameList(std::vector<std::string> names)  // NOLINT: implicit, as the vector it replaces
      : size_(names.size()),
        store_(std::make_shared<const std::vector<std::string>>(std::move(names))) {}
  NameList(std::initializer_list<std::string> names) : NameList(std::vector<std::string>(names)) {}

  // The first `count` names of `store` (at most all of them), sharing it.
  static NameList prefix(std::shared_ptr<const std::vector<std::string>> store, size_t count) {
    NameList out;
    out.size_ = store ? std::min(count, store->size()) : 0;
    out.store_ = std::move(store);
    return out;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string* begin() const { return store_ ? store_->data() : nullptr; }
  const std::string* end() const { return begin() + size_; }
  const std::string& operator[](size_t i) const { return (*store_)[i]; }
  bool contains(const std::string& name) const { return std::find(begin(), end(), name) != end(); }
  std::vector<std::string> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const NameList& a, const NameList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const NameList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  size_t size_ = 0;
  std::shared_ptr<const std::vector<std::string>> store_;
};

}  // namespace quilfen::binding
