/*
 * Edits a map's own bindings by name and copies a row's visible bindings into a map that no longer
 * needs the row.
 */
#include "exec/expr/var_map.h"

#include "exec/row/row.h"

namespace quilfen::expr {

void VarMap::bind(std::string_view name, RowSlot slot) {
  // Over a row, an Empty slot is stored below instead, because that entry hides the row's binding.
  if (slot.is_empty() && !row_) {
    erase(name);
    return;
  }
  auto it = map_.find(name);
  if (it != map_.end()) {
    it->second = std::move(slot);
  } else {
    map_.emplace(std::string(name), std::move(slot));
  }
}

bool VarMap::erase(std::string_view name) {
  if (row_) {
    // Hidden, not removed: the row still binds it.
    const bool was_bound = get(name) != nullptr;
    map_.insert_or_assign(std::string(name), RowSlot{});
    return was_bound;
  }
  auto it = map_.find(name);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

VarMap row_to_var_map(const row::Row& row) {
  VarMap out;
  if (const auto& layout = row.layout()) {
    for (size_t i = row.first_slot(); i < row.slot_count() && i < layout->names.size(); ++i) {
      if (!row.slot(i).is_empty()) out.bind(layout->names[i], row.slot(i));
    }
  }
  // `out` has no row, so an Empty overlay slot here erases the layout's binding.
  for (const auto& [name, slot] : row.overlay()) out.bind(name, slot);
  return out;
}

}  // namespace quilfen::expr
