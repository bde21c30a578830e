#include "binding/slot_layout.h"

#include <atomic>

namespace quilfen::binding {

uint64_t LayoutSerial::draw() {
  // Process-wide only so that no two layouts share a serial; the serials a
  // memo holds (base::SlotMemo::kSerialMask) outlast any process.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) & base::SlotMemo::kSerialMask;
}

void SlotLayout::add(std::string_view name) {
  if (index.find(name) != index.end()) return;
  index.emplace(std::string(name), names.size());
  names.emplace_back(name);
  serial.renew();
}

std::optional<size_t> SlotLayout::find(std::string_view name) const {
  lookups.note();
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace quilfen::binding
