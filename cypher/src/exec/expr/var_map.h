// VarMap: variable bindings by name, for evaluation outside the row pipeline.
//
// Write clauses, CALL and procedure arguments, COPY and EXPORT, leaf
// operators and pattern comprehensions evaluate expressions over a VarMap;
// the read operators use a Row. Both are binding sources of the one
// evaluator (eval.h). A VarMap never holds an Empty slot: binding Empty
// removes the name. Each map has its own hash key; a clone keeps it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/keyed_hash.h"
#include "exec/row/row_slot.h"

namespace quilfen::row {
class Row;
}

namespace quilfen::expr {

using row::RowSlot;

class VarMap {
 public:
  using Map = std::unordered_map<std::string, RowSlot, base::KeyedHash, base::NameEq>;

  VarMap() = default;
  VarMap(const VarMap&) = default;
  VarMap& operator=(const VarMap&) = default;
  VarMap(VarMap&&) noexcept = default;
  VarMap& operator=(VarMap&&) noexcept = default;
  VarMap clone() const { return *this; }

  // The bound slot, or nullptr.
  const RowSlot* get(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Binds (or, with an Empty slot, unbinds) the name.
  void bind(std::string_view name, RowSlot slot);
  bool erase(std::string_view name);

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

inline void bind_var(VarMap& map, std::string_view name, RowSlot slot) {
  map.bind(name, std::move(slot));
}

// The row's bindings: every non-Empty layout slot in layout order, then the
// overlay entries from the oldest to the newest (a later entry wins).
VarMap row_to_var_map(const row::Row& row);

}  // namespace quilfen::expr
