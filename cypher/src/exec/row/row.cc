#include "exec/row/row.h"

#include <optional>
#include <utility>

namespace quilfen::row {

const RowSlot Row::kEmpty;

Row::Row(std::shared_ptr<const SlotLayout> layout) : layout_(std::move(layout)) {}

const RowSlot* Row::get(std::string_view name) const {
  for (auto it = overlay_.rbegin(); it != overlay_.rend(); ++it) {
    if (it->first == name) return it->second.is_empty() ? nullptr : &it->second;
  }
  if (!layout_) return nullptr;
  auto idx = layout_->find(name);
  if (!idx) return nullptr;
  const RowSlot& s = slot(*idx);
  return s.is_empty() ? nullptr : &s;
}

void Row::set(std::string_view name, RowSlot slot) {
  std::optional<size_t> idx = layout_ ? layout_->find(name) : std::nullopt;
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
  if (idx) {
    widen_to(*idx) = std::move(slot);
    return;
  }
  if (overlay_.capacity() == 0) overlay_.reserve(4);
  overlay_.emplace_back(std::string(name), std::move(slot));
}

RowSlot& Row::widen_to(size_t index) {
  if (slots_.empty()) {
    first_ = index;
    slots_.emplace_back();
  } else if (index >= first_) {
    slots_.resize(index - first_ + 1);  // grows geometrically: appends cost O(1) each
  } else {
    slots_.insert(slots_.begin(), first_ - index, RowSlot{});
    first_ = index;
  }
  return slots_[index - first_];
}

}  // namespace quilfen::row
