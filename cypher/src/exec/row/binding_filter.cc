#include "exec/row/binding_filter.h"

#include <algorithm>

namespace quilfen::exec {

using row::RowSlot;

namespace {

// Whether one of the names is bound to the relationship, alone or in a list.
bool holds_rel_id(const row::Row& row, const std::vector<std::string>& names, uint64_t id) {
  for (const std::string& name : names) {
    const RowSlot* slot = row.get(name);
    if (!slot) continue;
    if (const auto* rel = std::get_if<RowSlot::RelId>(&slot->v); rel && rel->id == id) return true;
    if (const auto* rels = std::get_if<RowSlot::RelIds>(&slot->v)) {
      if (row::rel_ids_hold(*rels, id)) return true;
    }
  }
  return false;
}

bool is_node(const RowSlot& slot, uint64_t id) {
  const auto* node = std::get_if<RowSlot::NodeId>(&slot.v);
  return node && node->id == id;
}

// The newest overlay entry of the name decides; else the layout slot, which
// accepts when empty; a name held nowhere is unbound and accepts.
bool destination_accepts(const row::Row& row, const std::string& name, uint64_t node_id) {
  const auto& overlay = row.overlay();
  for (auto it = overlay.rbegin(); it != overlay.rend(); ++it) {
    if (it->first == name) return is_node(it->second, node_id);
  }
  if (auto index = row.layout()->find(name)) {
    const RowSlot& slot = row.slot(*index);
    return slot.is_empty() || is_node(slot, node_id);
  }
  return true;
}

}  // namespace

std::optional<AcceptedNeighbour> row_binding_filter_next(RowBindingFilter& state) {
  while (state.next < state.pairs.size()) {
    NeighbourPair pair = state.pairs[state.next++];
    const row::Row& row = *state.source;
    if (holds_rel_id(row, state.unique_rels, pair.rel_id)) continue;
    if (!destination_accepts(row, state.dst_var, pair.node_id)) continue;
    return AcceptedNeighbour{{state.rel_var, RowSlot::relationship(pair.rel_id)},
                             {state.dst_var, RowSlot::node(pair.node_id)}};
  }
  return std::nullopt;
}

}  // namespace quilfen::exec
