#include "exec/row/row_slot.h"

#include "exec/row/entity_maps.h"

namespace quilfen::row {

std::optional<uint64_t> bound_node(const RowSlot* slot) {
  if (!slot) return std::nullopt;
  if (const uint64_t* id = slot->node_id()) return *id;
  if (const Value* v = slot->value()) {
    auto e = entity_id(*v);
    if (e && e->first) return e->second;
  }
  return std::nullopt;
}

}  // namespace quilfen::row
