/*
 * Stores and finds a row's bindings in two places: a window of layout slots and an overlay list
 * searched by name. Reads ask the overlay first and then the layout. Writes go through set_at,
 * which prefers a slot already held, then an existing overlay entry, and widens the window only
 * after both fail. The clearing methods drop the overlay but keep the vectors' storage for the
 * next bindings.
 */
#include "exec/row/row.h"

#include <optional>
#include <utility>

namespace quilfen::row {

const RowSlot Row::kEmpty;

Row::Row(std::shared_ptr<const SlotLayout> layout) : layout_(std::move(layout)) {}

const Row::OverlayEntry* Row::in_overlay(std::string_view name) const {
  for (auto it = overlay_.rbegin(); it != overlay_.rend(); ++it) {
    if (it->first == name) return &*it;
  }
  return nullptr;
}

const RowSlot* Row::get_at(std::optional<size_t> index) const {
  if (!index) return nullptr;
  const RowSlot& s = slot(*index);
  return s.is_empty() ? nullptr : &s;
}

const RowSlot* Row::get(std::string_view name) const {
  if (const OverlayEntry* e = overlay_.empty() ? nullptr : in_overlay(name)) {
    // An Empty overlay entry still ends the lookup: the name reads as unbound even if the layout
    // has a filled slot for it.
    return e->second.is_empty() ? nullptr : &e->second;
  }
  return layout_ ? get_at(layout_->find(name)) : nullptr;
}

const RowSlot* Row::find_slow(std::string_view name, const base::SlotMemo& memo) const {
  if (const OverlayEntry* e = overlay_.empty() ? nullptr : in_overlay(name)) {
    return e->second.is_empty() ? nullptr : &e->second;
  }
  return layout_ ? get_at(layout_->find(name, memo)) : nullptr;
}

void Row::set(std::string_view name, RowSlot slot) {
  set_at(layout_ ? layout_->find(name) : std::nullopt, name, std::move(slot));
}

void Row::set_slow(std::string_view name, const base::SlotMemo& memo, RowSlot slot) {
  set_at(layout_ ? layout_->find(name, memo) : std::nullopt, name, std::move(slot));
}

void Row::set_at(std::optional<size_t> idx, std::string_view name, RowSlot slot) {
  if (idx && holds(*idx)) {
    slots_[*idx - first_] = std::move(slot);
    return;
  }
  // A name of a layout that grew after the row bound it lives in the overlay.
  for (auto& entry : overlay_) {
    if (entry.first == name) {
      entry.second = std::move(slot);
      return;
    }
  }
  // The overlay search has to come before this. If the name had an entry there and the value went
  // to a new slot, get would go on returning the old entry.
  if (idx) {
    widen_to(*idx) = std::move(slot);
    return;
  }
  if (overlay_.capacity() == 0) overlay_.reserve(4);
  overlay_.emplace_back(std::string(name), std::move(slot));
}

void Row::clear_to(size_t first, size_t end) {
  overlay_.clear();
  if (first == first_ && end - first == slots_.size()) {
    for (RowSlot& s : slots_) s.v.emplace<RowSlot::Empty>();
    return;
  }
  slots_.clear();
  slots_.resize(end - first);
  first_ = first;
}

void Row::clear_except(std::span<const size_t> kept) {
  overlay_.clear();
  auto next = kept.begin();
  // One pass merges the two ascending sequences. With first_ 4, three slots and kept {2, 5},
  // position 2 is skipped, 4 and 6 are emptied and 5 stays. A position out of order could be
  // passed over and its slot emptied.
  for (size_t i = 0; i < slots_.size(); ++i) {
    while (next != kept.end() && *next < first_ + i) ++next;
    if (next != kept.end() && *next == first_ + i) continue;
    slots_[i].v.emplace<RowSlot::Empty>();
  }
}

Row Row::copy_widened(size_t index) const {
  if (holds(index)) return *this;
  Row out(layout_);
  out.overlay_ = overlay_;
  // The union of the old window and the index, allocated once. Holding 4 and 5, index 7 gives [4,
  // 8) with two Empty slots behind; index 2 gives [2, 6) with two in front.
  const size_t first = slots_.empty() ? index : std::min(first_, index);
  const size_t end = slots_.empty() ? index + 1 : std::max(slot_count(), index + 1);
  out.first_ = first;
  out.slots_.reserve(end - first);
  out.slots_.resize(first_ > first && !slots_.empty() ? first_ - first : 0);
  out.slots_.insert(out.slots_.end(), slots_.begin(), slots_.end());
  out.slots_.resize(end - first);
  return out;
}

// May move the slots, so pointers and references obtained earlier from get or slot must not be
// used after it.
RowSlot& Row::widen_to(size_t index) {
  if (slots_.empty()) {
    first_ = index;
    slots_.emplace_back();
  } else if (index >= first_) {
    slots_.resize(index - first_ + 1);  // grows geometrically: appends cost O(1) each
  } else {
    // Widening downwards shifts every held slot, unlike growth at the end.
    slots_.insert(slots_.begin(), first_ - index, RowSlot{});
    first_ = index;
  }
  return slots_[index - first_];
}

}  // namespace quilfen::row
