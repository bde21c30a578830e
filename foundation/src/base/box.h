// Box<T>: a copyable owning pointer for self-containing tree types.
//
// Copying a Box deep-copies the pointee; moving it leaves it empty. Tree
// types whose variants hold their own kind (an expression inside an
// expression) keep those parts in Boxes. Deep trees are the owner's
// concern: the owner's destructor and copy must not recurse without bound.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quilfen::base {

// A copyable owning pointer: copying deep-copies the pointee. It may be empty
// (an absent optional child, or after a move); required children built by the
// grammar are never empty.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T&& value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const T& value) : p_(std::make_unique<T>(value)) {}        // NOLINT
  // Also implicit from a variant alternative of T, e.g. Expr::Prop{...}.
  // (Unconstrained beyond that: T may be incomplete where this is looked at.)
  template <class U>
  requires(!std::is_same_v<std::decay_t<U>, Box> && !std::is_same_v<std::decay_t<U>, T> &&
           std::is_class_v<std::decay_t<U>>) Box(U&& value)
      : p_(std::make_unique<T>(T(std::forward<U>(value)))) {}  // NOLINT
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  std::unique_ptr<T> release_unique() { return std::move(p_); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<Box<T>> = true;

}  // namespace quilfen::base
