#include "binding/slot_layout.h"

namespace quilfen::binding {

void SlotLayout::add(std::string_view name) {
  if (index.find(name) != index.end()) return;
  index.emplace(std::string(name), names.size());
  names.emplace_back(name);
}

std::optional<size_t> SlotLayout::find(std::string_view name) const {
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace quilfen::binding
