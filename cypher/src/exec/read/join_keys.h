// Join keys and row merging for the hash join of the row pipeline.
//
// A join key is one text: the canonical group key text of each key name in
// turn (group_key of the row's binding), each after its length, so a node
// id joins only with the same node id, never with that node's map value; a
// null value is a binding and joins with null.
// Unbound or Empty key names leave the row without a key.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "binding/variables.h"
#include "exec/row/row.h"

namespace quilfen::read {

using row::Row;

// The names of `first` that `second` holds too, in first's iteration order.
std::vector<std::string> common_names(const binding::VariableSet& first,
                                      const binding::VariableSet& second);

// The key of the names, or nothing when a name is unbound.
std::optional<std::string> row_join_key(const std::vector<std::string>& names, const Row& row);

// Appends one part of a key: its length, then what `write` appends.
template <class Write>
auto append_key_part(std::string& key, Write write) {
  const size_t at = key.size();
  key.append(sizeof(uint32_t), '\0');
  auto result = write(key);
  const auto length = static_cast<uint32_t>(key.size() - at - sizeof(uint32_t));
  std::memcpy(key.data() + at, &length, sizeof length);
  return result;
}

// Binds each name to null unless the row binds it already (an overlay entry
// of the name, whatever it holds, counts as bound).
void bind_nulls(Row& row, const std::vector<std::string>& names);

// Copies every binding of `source` into `target`; the source wins where
// both bind a name. Layout slots first (in slot order), then overlay
// entries oldest first.
void merge_rows(Row& target, const Row& source);

// A copy of `probe` merged with `build` (merge_rows), its slots allocated
// once for both rows' windows where they share a layout: a join makes a row
// per pair, and widening a copy would allocate twice.
Row joined_row(const Row& probe, const Row& build);

}  // namespace quilfen::read
