// SlotMemo: where a name was found in one slot layout, remembered by the
// object that holds the name (a variable reference of an expression, an
// operator's output name), so rows read and write it by position instead of
// looking the name up for every row.
//
// A memo holds one answer: the layout's serial and the slot, or that the
// layout has no such name. A layout draws a new serial whenever it changes
// (binding/slot_layout.h), so an answer for another serial is simply not
// used. Copies and moves start empty: the memo belongs to the one object
// that learned it, and a copy relearns on its first row.
//
// The answer is one word written and read with relaxed atomics: a tree
// shared between threads may see either answer, never a torn one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quilfen::base {

class SlotMemo {
 public:
  // recall's answers besides a slot: nothing remembered for that layout,
  // and the layout has no such name. Slots at or above kAbsent are not
  // remembered (the layout is looked up each time).
  static constexpr uint64_t kSlotBits = 20;
  static constexpr uint64_t kAbsent = (uint64_t{1} << kSlotBits) - 1;
  static constexpr uint64_t kUnknown = ~uint64_t{0};
  // The serial takes the rest of the word: layouts draw their serials
  // within this mask (binding/slot_layout.cc).
  static constexpr uint64_t kSerialBits = 64 - kSlotBits;
  static constexpr uint64_t kSerialMask = (uint64_t{1} << kSerialBits) - 1;

  SlotMemo() = default;
  SlotMemo(const SlotMemo&) noexcept {}
  SlotMemo& operator=(const SlotMemo&) noexcept {
    packed_.store(0, std::memory_order_relaxed);
    return *this;
  }

  // The slot remembered for the layout with this serial, kAbsent, or
  // kUnknown.
  uint64_t recall(uint64_t serial) const {
    const uint64_t packed = packed_.load(std::memory_order_relaxed);
    if (packed == 0 || (packed >> kSlotBits) != serial) return kUnknown;
    return packed & kAbsent;
  }

  // Remembers the answer for the layout with this serial (serials start
  // at 1 and stay within kSerialMask).
  void learn(uint64_t serial, std::optional<size_t> slot) const {
    if (slot && *slot >= kAbsent) return;
    const uint64_t low = slot ? static_cast<uint64_t>(*slot) : kAbsent;
    packed_.store((serial << kSlotBits) | low, std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<uint64_t> packed_{0};
};

}  // namespace quilfen::base
