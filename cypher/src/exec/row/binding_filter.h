// Neighbours of one source row turned into new bindings.
//
// The single-hop expansion fused with a filter walks the neighbour pairs
// (relationship id, node id) of a source row and binds each accepted pair
// as (relationship variable, relationship id) and (destination variable,
// node id). A pair is refused when its relationship is already bound in the
// row under one of the relationship variables that must stay distinct, or
// when the destination variable is already bound to something other than
// that node. The source row is never changed; the caller binds the yielded
// pairs into its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/row/row.h"

namespace quilfen::exec {

struct NeighbourPair {
  uint64_t rel_id = 0;
  uint64_t node_id = 0;
};

struct RowBindingFilter {
  std::vector<NeighbourPair> pairs;
  size_t next = 0;  // the first pair not yet taken
  const row::Row* source = nullptr;
  std::vector<std::string> unique_rels;
  std::string dst_var;
  std::string rel_var;
};

struct AcceptedNeighbour {
  std::pair<std::string, row::RowSlot> rel;  // rel_var, relationship id
  std::pair<std::string, row::RowSlot> dst;  // dst_var, node id
};

// The next accepted pair, or nothing when the pairs are used up.
std::optional<AcceptedNeighbour> row_binding_filter_next(RowBindingFilter& state);

}  // namespace quilfen::exec
