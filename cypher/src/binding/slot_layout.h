// SlotLayout: the fixed slot positions of a plan's variable names.
//
// Slot assignment (plan/logical/slots.h) builds one layout per plan before
// the first row exists; every row of the plan shares it read-only
// (exec/row/row.h). A name's position in `names` is its slot index.
//
// Names are resolved to slots once, not per row: whoever holds a name
// (an expression's variable reference, an operator's output name) keeps a
// base::SlotMemo beside it, and find(name, memo) answers from the memo when
// it was learned on this layout. The layout's serial tells memos of
// different layouts apart; it is drawn anew when the layout is made, copied
// or given a name, so an answer learned before a change is never used after
// it. `lookups` counts the name lookups made (memo answers excluded).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "base/slot_memo.h"

namespace quilfen::binding {

// A serial no other layout holds; copies draw their own.
class LayoutSerial {
 public:
  LayoutSerial() : value_(draw()) {}
  LayoutSerial(const LayoutSerial&) : value_(draw()) {}
  LayoutSerial& operator=(const LayoutSerial&) {
    value_ = draw();
    return *this;
  }
  uint64_t value() const { return value_; }
  void renew() { value_ = draw(); }

 private:
  static uint64_t draw();
  uint64_t value_;
};

// How many name lookups a layout answered (relaxed: a statistic).
class LookupCount {
 public:
  LookupCount() = default;
  LookupCount(const LookupCount&) {}
  LookupCount& operator=(const LookupCount&) { return *this; }
  void note() const { n_.store(n_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  uint64_t value() const { return n_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> n_{0};
};

struct SlotLayout {
  // Position in `names` is the slot index.
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t, base::KeyedHash, base::NameEq> index;
  LayoutSerial serial;
  // Name lookups made through find (memo answers excluded).
  LookupCount lookups;

  // Gives the name the next slot index unless it has one.
  void add(std::string_view name);
  std::optional<size_t> find(std::string_view name) const;
  // As find, answered from the memo when it was learned on this layout,
  // else looked up once and remembered there.
  std::optional<size_t> find(std::string_view name, const base::SlotMemo& memo) const {
    const uint64_t known = memo.recall(serial.value());
    if (known < base::SlotMemo::kAbsent) return static_cast<size_t>(known);
    if (known == base::SlotMemo::kAbsent) return std::nullopt;
    std::optional<size_t> slot = find(name);
    memo.learn(serial.value(), slot);
    return slot;
  }
  size_t size() const { return names.size(); }
};

}  // namespace quilfen::binding
