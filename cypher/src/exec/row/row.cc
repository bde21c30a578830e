#include "exec/row/row.h"

#include <atomic>
#include <chrono>
#include <random>

namespace quilfen::row {

uint64_t draw_hash_key() {
  static const uint64_t base = [] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return seed ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<uint64_t> counter{0};
  return KeyedHash::mix(base +
                        counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
}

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
