// Row and SlotLayout: the rows of the row-at-a-time pipeline.
//
// A plan's variable names get fixed slot positions in one SlotLayout, built
// by slot assignment before the first row exists and shared (read-only) by
// every row of the plan. Names that only appear at run time go into a small
// per-row overlay list. Entities stay ids inside rows (RowSlot).
//
// Lookup rule (Row::get): the overlay from its newest entry to its oldest,
// then the layout's slot of that name; an Empty slot counts as unbound.
// The forms taking a base::SlotMemo find the layout's slot through the memo
// (binding/slot_layout.h): the per-row paths pass the memo kept beside the
// name, so a name is looked up once per layout, not once per row.
//
// A row holds only the window of slot positions from the lowest to the
// highest it was given (every position outside reads as Empty). A layout
// has one position per name of the whole query, so a row made by one
// clause of a long chain (a label scan, an UNWIND) would otherwise start as
// wide as the chain, and a chain of n clauses would cost n squared.
//
// A row is used by one thread at a time, never by two at once: the thread
// that runs its statement makes, reads and writes it. That thread may be
// the deep-stack thread the calling thread hands the statement to and waits
// on, and what the statement made is then dropped on the calling thread: a
// row may change thread, at a hand-over that orders every use, so it takes
// no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/slot_layout.h"
#include "exec/row/row_slot.h"

namespace quilfen::row {

using binding::SlotLayout;

class Row {
 public:
  using OverlayEntry = std::pair<std::string, RowSlot>;

  // Every slot Empty (none held), no overlay entries.
  explicit Row(std::shared_ptr<const SlotLayout> layout);

  // A copy: slots, overlay entries and a second reference to the layout.
  // (Values are immutable and shared, so copying one is a reference count.)
  Row(const Row&) = default;
  Row& operator=(const Row&) = default;
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;
  Row clone() const { return *this; }
  // A copy whose held window also takes in the layout position `index`, so
  // that binding it allocates nothing more.
  Row copy_widened(size_t index) const;

  // The bound slot, or nullptr when the name is unbound (absent or Empty).
  const RowSlot* get(std::string_view name) const;
  const RowSlot* get(std::string_view name, const base::SlotMemo& memo) const {
    // The common case inline: no overlay entries and a remembered slot.
    if (overlay_.empty() && layout_) {
      const uint64_t known = memo.recall(layout_->serial.value());
      if (known < base::SlotMemo::kAbsent) {
        const RowSlot& s = slot(known);
        return s.is_empty() ? nullptr : &s;
      }
      if (known == base::SlotMemo::kAbsent) return nullptr;
    }
    return find_slow(name, memo);
  }
  // Binds the name (a held layout slot, else an existing overlay entry,
  // else its layout slot, else a new overlay entry), releasing what it held.
  void set(std::string_view name, RowSlot slot);
  void set(std::string_view name, const base::SlotMemo& memo, RowSlot slot) {
    if (layout_) {
      const uint64_t known = memo.recall(layout_->serial.value());
      if (known < base::SlotMemo::kAbsent && holds(known)) {
        slots_[known - first_] = std::move(slot);
        return;
      }
    }
    set_slow(name, memo, std::move(slot));
  }
  // Unbinds every name, keeping the storage for the next bindings: an
  // operator that makes one row out of another reuses its input's.
  void clear() {
    overlay_.clear();
    slots_.clear();
    first_ = 0;
  }
  // Unbinds every name and holds exactly the window [first, end), every
  // slot Empty, keeping the storage: a projection that knows the slots it
  // fills sizes the row for them once, so its bindings take the fast path.
  void clear_to(size_t first, size_t end);
  // Empties every held slot but those at the given layout positions
  // (ascending), keeping the window and the storage.
  void clear_except(std::span<const size_t> kept);
  // Widens the held window to a layout index (its slot Empty if new): a
  // row about to be copied once per match holds the slots each copy binds,
  // so that binding them grows no copy.
  void hold(size_t index) {
    if (!holds(index)) widen_to(index);
  }
  // Replaces the slot at a layout index, widening the held window to it.
  void set_slot(size_t index, RowSlot slot) {
    if (holds(index)) {
      slots_[index - first_] = std::move(slot);
    } else {
      widen_to(index) = std::move(slot);
    }
  }

  // The slot at a layout index; Empty outside the held window.
  const RowSlot& slot(size_t index) const { return holds(index) ? slots_[index - first_] : kEmpty; }
  // The held window: positions [first_slot(), slot_count()).
  size_t first_slot() const { return first_; }
  size_t slot_count() const { return first_ + slots_.size(); }
  const std::vector<OverlayEntry>& overlay() const { return overlay_; }
  const std::shared_ptr<const SlotLayout>& layout() const { return layout_; }

 private:
  static const RowSlot kEmpty;

  bool holds(size_t index) const { return index >= first_ && index - first_ < slots_.size(); }
  // The overlay entry of the name, newest first; nullptr when it has none.
  const OverlayEntry* in_overlay(std::string_view name) const;
  const RowSlot* get_at(std::optional<size_t> index) const;
  const RowSlot* find_slow(std::string_view name, const base::SlotMemo& memo) const;
  void set_slow(std::string_view name, const base::SlotMemo& memo, RowSlot slot);
  void set_at(std::optional<size_t> index, std::string_view name, RowSlot slot);
  // The slot at `index` after widening the window to it.
  RowSlot& widen_to(size_t index);

  std::vector<OverlayEntry> overlay_;
  std::vector<RowSlot> slots_;  // positions first_ .. first_ + size - 1
  size_t first_ = 0;
  std::shared_ptr<const SlotLayout> layout_;
};

}  // namespace quilfen::row
