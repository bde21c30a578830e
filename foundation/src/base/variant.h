// Small tools for std::variant wrappers: a visitor made of lambdas, the
// is/as/get accessors of a wrapper with a member `v`, and the concept that
// limits a wrapper's converting constructor to its variant's alternatives.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

#include "base/box.h"

namespace quilfen::base {

// The converting constructor of a variant wrapper accepts the
// alternatives of its variant. A Box is never one: ruling it out first keeps
// the compiler from asking whether the variant is constructible from a Box
// while it is still defining that variant's own move constructor.
template <class T, class W>
concept VariantAlternativeOf = !std::is_same_v<std::decay_t<T>, W> && !kIsBox<std::decay_t<T>> &&
                               std::is_constructible_v<typename W::Variant, T&&>;

// One visitor for std::visit made of several lambdas.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Accessors shared by variant wrappers (each has a member `v`).
template <class D>
struct VariantAccess {
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().v);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&self().v);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&self().v);
  }
  template <class T>
  T& get() {
    return std::get<T>(self().v);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(self().v);
  }
  size_t index() const { return self().v.index(); }

 private:
  D& self() { return static_cast<D&>(*this); }
  const D& self() const { return static_cast<const D&>(*this); }
};

}  // namespace quilfen::base
