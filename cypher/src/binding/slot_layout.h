// SlotLayout: the fixed slot positions of a plan's variable names.
//
// Slot assignment (plan/logical/slots.h) builds one layout per plan before
// the first row exists; every row of the plan shares it read-only
// (exec/row/row.h). A name's position in `names` is its slot index.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"

namespace quilfen::binding {

struct SlotLayout {
  // Position in `names` is the slot index.
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t, base::KeyedHash, base::NameEq> index;

  // Gives the name the next slot index unless it has one.
  void add(std::string_view name);
  std::optional<size_t> find(std::string_view name) const;
  size_t size() const { return names.size(); }
};

}  // namespace quilfen::binding
