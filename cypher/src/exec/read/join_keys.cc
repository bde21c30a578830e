/*
 * Builds the text a row is joined by and copies bindings between rows. Bindings live in layout
 * slots or in named overlay entries, and the functions that write rows handle both. Joining copies
 * the probe row first and then merges the build row over it, so the build row's bindings win.
 */
#include "exec/read/join_keys.h"

#include <algorithm>

#include "exec/expr/value_model.h"
#include "exec/read/expansion.h"

namespace quilfen::read {

std::vector<std::string> common_names(const binding::VariableSet& first,
                                      const binding::VariableSet& second) {
  std::vector<std::string> out;
  for (const std::string& name : first) {
    if (second.contains(name)) out.push_back(name);
  }
  return out;
}

std::optional<std::string> row_join_key(const std::vector<std::string>& names, const Row& row) {
  std::string key;
  for (const std::string& name : names) {
    const row::RowSlot* slot = row.get(name);
    // One unbound name voids the whole key; an empty name list instead gives an empty key that all
    // rows share.
    if (!slot) return std::nullopt;
    // A node held as a value (after collect() or UNWIND) joins as the node
    // it is.
    std::optional<uint64_t> node = slot->node_id() ? std::nullopt : bound_node(slot);
    append_key_part(key, [&](std::string& out) {
      out += expr::group_key(node ? row::RowSlot::node(*node) : *slot);
      return 0;
    });
  }
  return key;
}

void bind_nulls(Row& row, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto& overlay = row.overlay();
    bool in_overlay = std::any_of(overlay.begin(), overlay.end(),
                                  [&](const Row::OverlayEntry& e) { return e.first == name; });
    if (in_overlay) continue;
    if (std::optional<size_t> index = row.layout()->find(name)) {
      if (row.slot(*index).is_empty()) row.set_slot(*index, row::RowSlot(Value::null()));
      continue;
    }
    row.set(name, row::RowSlot(Value::null()));
  }
}

void merge_rows(Row& target, const Row& source) {
  // With a shared layout a slot index means the same name in both rows, so no lookup by name is
  // needed.
  if (target.layout() == source.layout()) {
    for (size_t i = source.first_slot(); i < source.slot_count(); ++i) {
      // Empty source slots are skipped so they don't erase what the target binds.
      if (!source.slot(i).is_empty()) target.set_slot(i, source.slot(i));
    }
  } else {
    const auto& names = source.layout()->names;
    for (size_t i = source.first_slot(); i < source.slot_count() && i < names.size(); ++i) {
      if (!source.slot(i).is_empty()) target.set(names[i], source.slot(i));
    }
  }
  for (const Row::OverlayEntry& e : source.overlay()) target.set(e.first, e.second);
}

Row joined_row(const Row& probe, const Row& build) {
  // Both windows must be non-empty; this also keeps slot_count() - 1 below from wrapping. For a
  // probe window of slots 2 to 4, a build window of 0 to 1 widens to slot 0, and one of 4 to 6
  // widens to slot 6.
  const bool widen = probe.layout() == build.layout() && build.slot_count() > build.first_slot() &&
                     probe.slot_count() > probe.first_slot();
  Row joined = !widen ? probe
               : build.first_slot() < probe.first_slot()
                   ? probe.copy_widened(build.first_slot())
                   : probe.copy_widened(build.slot_count() - 1);
  merge_rows(joined, build);
  return joined;
}

}  // namespace quilfen::read
