// VarMap: variable bindings by name, for evaluation outside the row pipeline.
//
// Write clauses, CALL and procedure arguments, COPY and EXPORT, leaf
// operators and pattern comprehensions evaluate expressions over a VarMap;
// the read operators use a Row. Both are binding sources of the one
// evaluator (eval.h). Binding Empty unbinds the name. Each map has its own
// hash key; a clone keeps it.
//
// A map made over a row (VarMap::over) reads every name it does not bind
// itself from that row, which must outlive it: a write clause evaluates
// against its input row without copying a row as wide as the query, so a
// chain of n clauses does not cost n times the row's width. Such a map keeps
// an unbound name as an Empty entry that hides the row's binding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/keyed_hash.h"
#include "exec/row/row.h"
#include "exec/row/row_slot.h"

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

  // A map with no bindings of its own that reads `row`'s.
  static VarMap over(const row::Row& row) {
    VarMap m;
    m.row_ = &row;
    return m;
  }

  // The bound slot, or nullptr.
  const RowSlot* get(std::string_view name) const {
    auto it = map_.find(name);
    if (it != map_.end()) return it->second.is_empty() ? nullptr : &it->second;
    return row_ ? row_->get(name) : nullptr;
  }
  // As get; a name read from the row finds its slot through the memo.
  const RowSlot* get(std::string_view name, const base::SlotMemo& memo) const {
    if (!map_.empty()) {
      auto it = map_.find(name);
      if (it != map_.end()) return it->second.is_empty() ? nullptr : &it->second;
    }
    return row_ ? row_->get(name, memo) : nullptr;
  }
  // Binds (or, with an Empty slot, unbinds) the name.
  void bind(std::string_view name, RowSlot slot);
  bool erase(std::string_view name);

  // The number of bound names (for_each's count).
  size_t size() const {
    size_t n = 0;
    for_each([&](std::string_view, const RowSlot&) { ++n; });
    return n;
  }

  // Calls f(name, slot) once for every bound name: for a map over a row the
  // row's bindings it does not replace or hide first, then its own.
  template <class F>
  void for_each(F&& f) const {
    if (row_) {
      auto visit_row = [&](std::string_view name, const RowSlot& slot) {
        if (!slot.is_empty() && !map_.contains(name) && row_->get(name) == &slot) f(name, slot);
      };
      if (const auto& layout = row_->layout()) {
        for (size_t i = row_->first_slot(); i < row_->slot_count() && i < layout->names.size();
             ++i) {
          visit_row(layout->names[i], row_->slot(i));
        }
      }
      for (const auto& [name, slot] : row_->overlay()) visit_row(name, slot);
    }
    for (const auto& [name, slot] : map_) {
      if (!slot.is_empty()) f(name, slot);
    }
  }

 private:
  Map map_;
  const row::Row* row_ = nullptr;  // names not in map_ are read here
};

inline void bind_var(VarMap& map, std::string_view name, RowSlot slot) {
  map.bind(name, std::move(slot));
}

// The row's bindings: every non-Empty layout slot in layout order, then the
// overlay entries from the oldest to the newest (a later entry wins).
VarMap row_to_var_map(const row::Row& row);

}  // namespace quilfen::expr
