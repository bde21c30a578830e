// Join keys and row merging for the hash join of the row pipeline.
//
// A join key is one canonical group key text per key name (group_key of the
// row's binding), so a node id joins only with the same node id, never with
// that node's map value; a null value is a binding and joins with null.
// Unbound or Empty key names leave the row without a key.
#pragma once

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

// One key text per name, or nothing when a name is unbound.
std::optional<std::vector<std::string>> row_join_key(const std::vector<std::string>& names,
                                                     const Row& row);

// Binds each name to null unless the row binds it already (an overlay entry
// of the name, whatever it holds, counts as bound).
void bind_nulls(Row& row, const std::vector<std::string>& names);

// Copies every binding of `source` into `target`; the source wins where
// both bind a name. Layout slots first (in slot order), then overlay
// entries oldest first.
void merge_rows(Row& target, const Row& source);

}  // namespace quilfen::read
