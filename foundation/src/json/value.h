// Value: the one JSON value type of the whole system.
//
// A Value is null, a boolean, a number, a string, a list or a map. Numbers
// have exactly three representations: a non-negative integer (u64), a
// negative integer (i64, always below zero) and a finite double. Maps keep
// their entries unique and in ascending byte order of their keys.
//
// Strings, lists and maps are immutable and shared: copying a Value costs one
// reference-count increment. Build lists and maps as ValueList / ValueMap and
// move them into a Value; to change one held by a Value, take a copy
// (Value::as_list() / as_map() return const references). The one exception
// is a list whose only reference is the Value at hand (unique_list).
//
// Depth: values may nest arbitrarily deep (a list of a list of ... a million
// levels). Nothing here recurses once per level: dropping the last
// reference to a deep value, structural equality, and the JSON writer work
// with explicit work lists.
#pragma once

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilfen {

class Value;
using ValueList = std::vector<Value>;
class ValueMap;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Double, String, List, Map };

  Value() : kind_(Kind::Null), u_(0) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (kind_ >= Kind::List && ptr_) release_container();
  }

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.b_ = b;
    return v;
  }
  static Value uint(uint64_t u) {
    Value v(Kind::UInt);
    v.u_ = u;
    return v;
  }
  // Stores by sign: zero and positive integers become UInt.
  static Value integer(int64_t i) {
    if (i >= 0) return uint(static_cast<uint64_t>(i));
    Value v(Kind::Int);
    v.i_ = i;
    return v;
  }
  // The caller guarantees that d is finite.
  static Value real(double d) {
    assert(std::isfinite(d));
    Value v(Kind::Double);
    v.d_ = d;
    return v;
  }
  static Value string(std::string s) {
    Value v(Kind::String);
    v.ptr_ = std::make_shared<const std::string>(std::move(s));
    return v;
  }
  static Value string(std::string_view s) { return string(std::string(s)); }
  static Value string(const char* s) { return string(std::string(s)); }
  static Value list(ValueList l);
  static Value map(ValueMap m);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const {
    return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::Double;
  }
  bool is_integer() const { return kind_ == Kind::UInt || kind_ == Kind::Int; }
  bool is_uint() const { return kind_ == Kind::UInt; }
  bool is_negative_int() const { return kind_ == Kind::Int; }
  bool is_double() const { return kind_ == Kind::Double; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }

  // Accessors; each requires the matching kind (asserted in debug builds).
  bool as_bool() const {
    assert(is_bool());
    return b_;
  }
  uint64_t as_uint() const {
    assert(is_uint());
    return u_;
  }
  int64_t as_negative_int() const {
    assert(is_negative_int());
    return i_;
  }
  double as_double() const {
    assert(is_double());
    return d_;
  }
  const std::string& as_string() const {
    assert(is_string());
    return *static_cast<const std::string*>(ptr_.get());
  }
  const ValueList& as_list() const {
    assert(is_list());
    return *static_cast<const ValueList*>(ptr_.get());
  }
  const ValueMap& as_map() const;

  // The list of a List Value that holds its only reference, to be changed in
  // place (an accumulator that nothing else can observe); nullptr for any
  // other kind or a shared list.
  ValueList* unique_list();

  // A number as a signed 64-bit integer: a UInt up to 2^63 - 1 or an Int.
  // Doubles never read as integers, even integral ones.
  std::optional<int64_t> as_i64() const {
    if (kind_ == Kind::Int) return i_;
    if (kind_ == Kind::UInt && u_ <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(u_);
    return std::nullopt;
  }
  // Any number widened to a double.
  double number_as_double() const {
    switch (kind_) {
      case Kind::UInt: return static_cast<double>(u_);
      case Kind::Int: return static_cast<double>(i_);
      case Kind::Double: return d_;
      default: return 0.0;
    }
  }

  // Map lookup by exact key; nullptr when this is not a map or lacks the key.
  const Value* find(std::string_view key) const;

  // Structural identity: same kind, same representation, same content
  // (1 and 1.0 differ; NaN cannot occur). Not the query language's equality.
  bool operator==(const Value& other) const;

 private:
  explicit Value(Kind k) : kind_(k), u_(0) {}
  // Drops this reference to a list or map. The last reference frees the
  // container without recursing into nested containers (see value.cc).
  void release_container() noexcept;

  Kind kind_;
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double d_;
  };
  // The std::string, ValueList or ValueMap of a String, List or Map.
  std::shared_ptr<const void> ptr_;
};

// Map entries, unique keys in ascending byte order.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  // Sorts the entries; where a key repeats, the last occurrence wins.
  static ValueMap from_entries(std::vector<Entry> entries);
  // Adopts entries whose keys are already unique and strictly ascending.
  static ValueMap from_sorted_entries(std::vector<Entry> entries) {
    ValueMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  // Inserts or replaces.
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Appends an entry whose key is greater than every key present; the
  // fast path for builders that already produce keys in order.
  void push_back_sorted(std::string key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }

  bool operator==(const ValueMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view key);
  std::vector<Entry>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Entry> entries_;
};

inline Value Value::list(ValueList l) {
  Value v(Kind::List);
  // Allocated non-const so that unique_list may hand it out for change.
  v.ptr_ = std::make_shared<ValueList>(std::move(l));
  return v;
}

inline ValueList* Value::unique_list() {
  if (kind_ != Kind::List || ptr_.use_count() != 1) return nullptr;
  // As in release_container: earlier holders' reads happen before the change.
  std::atomic_thread_fence(std::memory_order_acquire);
  return const_cast<ValueList*>(static_cast<const ValueList*>(ptr_.get()));
}

inline Value Value::map(ValueMap m) {
  Value v(Kind::Map);
  v.ptr_ = std::make_shared<const ValueMap>(std::move(m));
  return v;
}

inline const ValueMap& Value::as_map() const {
  assert(is_map());
  return *static_cast<const ValueMap*>(ptr_.get());
}

inline const Value* Value::find(std::string_view key) const {
  return kind_ == Kind::Map ? as_map().find(key) : nullptr;
}

}  // namespace quilfen
