// Row and SlotLayout: the rows of the row-at-a-time pipeline.
//
// A plan's variable names get fixed slot positions in one SlotLayout, built
// by slot assignment before the first row exists and shared (read-only) by
// every row of the plan. Names that only appear at run time go into a small
// per-row overlay list. Entities stay ids inside rows (RowSlot).
//
// Lookup rule (Row::get): the overlay from its newest entry to its oldest,
// then the layout's slot of that name; an Empty slot counts as unbound.
// Setting a layout name costs one hash lookup and no allocation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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

  // Every slot Empty, no overlay entries.
  explicit Row(std::shared_ptr<const SlotLayout> layout);

  // A copy: slots, overlay entries and a second reference to the layout.
  // (Values are immutable and shared, so copying one is a reference count.)
  Row(const Row&) = default;
  Row& operator=(const Row&) = default;
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;
  Row clone() const { return *this; }

  // The bound slot, or nullptr when the name is unbound (absent or Empty).
  const RowSlot* get(std::string_view name) const;
  // Binds the name (layout slot, else existing overlay entry, else a new
  // overlay entry), releasing what it held.
  void set(std::string_view name, RowSlot slot);
  // Replaces the slot at a layout index (< slot_count()).
  void set_slot(size_t index, RowSlot slot) { slots_[index] = std::move(slot); }

  const RowSlot& slot(size_t index) const { return slots_[index]; }
  size_t slot_count() const { return slots_.size(); }
  const std::vector<RowSlot>& slots() const { return slots_; }
  const std::vector<OverlayEntry>& overlay() const { return overlay_; }
  const std::shared_ptr<const SlotLayout>& layout() const { return layout_; }

 private:
  std::vector<OverlayEntry> overlay_;
  std::vector<RowSlot> slots_;
  std::shared_ptr<const SlotLayout> layout_;
};

}  // namespace quilfen::row
