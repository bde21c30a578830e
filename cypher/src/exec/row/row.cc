#include "exec/row/row.h"

#include <utility>

namespace quilfen::row {

Row::Row(std::shared_ptr<const SlotLayout> layout)
    : slots_(layout ? layout->size() : 0), layout_(std::move(layout)) {}

const RowSlot* Row::get(std::string_view name) const {
  for (auto it = overlay_.rbegin(); it != overlay_.rend(); ++it) {
    if (it->first == name) return it->second.is_empty() ? nullptr : &it->second;
  }
  if (!layout_) return nullptr;
  auto idx = layout_->find(name);
  // A layout that grew after this row was made has names without a slot here.
  if (!idx || *idx >= slots_.size()) return nullptr;
  const RowSlot& s = slots_[*idx];
  return s.is_empty() ? nullptr : &s;
}

void Row::set(std::string_view name, RowSlot slot) {
  if (layout_) {
    if (auto idx = layout_->find(name); idx && *idx < slots_.size()) {
      slots_[*idx] = std::move(slot);
      return;
    }
  }
  for (auto& entry : overlay_) {
    if (entry.first == name) {
      entry.second = std::move(slot);
      return;
    }
  }
  if (overlay_.capacity() == 0) overlay_.reserve(4);
  overlay_.emplace_back(std::string(name), std::move(slot));
}

}  // namespace quilfen::row
