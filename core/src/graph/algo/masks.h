// Position masks: one byte per snapshot position, 1 = the node is in the
// mask. An absent optional mask admits every position.
//
// label_mask(n, store, snapshot, label):
//   no label -> nullopt; otherwise n bytes with 1 at the positions of the
//   nodes carrying the label (ids the snapshot does not hold are skipped; a
//   label no node carries gives n zero bytes), the members read in `txn`
//   (the first form reads in a transaction of its own). Errors of
//   GraphStore::nodes_with_label are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "csr/snapshot.h"
#include "graph/error.h"
#include "graph/store.h"

namespace quilfen::algo {

using PositionMask = std::vector<uint8_t>;

// True when pos passes the optional mask.
inline bool admits(const std::optional<PositionMask>& mask, uint32_t pos) {
  return !mask || (*mask)[pos] == 1;
}

// True when a relationship of type `actual` passes the optional type filter.
inline bool type_passes(std::optional<uint32_t> type, uint32_t actual) {
  return !type || *type == actual;
}

graph::Result<std::optional<PositionMask>> label_mask(uint64_t n, const graph::GraphStore& store,
                                                      const csr::CsrSnapshot& snapshot,
                                                      std::optional<std::string_view> label);
graph::Result<std::optional<PositionMask>> label_mask(uint64_t n, const graph::GraphStore& store,
                                                      const lmdb::Txn& txn,
                                                      const csr::CsrSnapshot& snapshot,
                                                      std::optional<std::string_view> label);

// n bytes with 1 at the positions of the given node ids (ids without a
// position are skipped).
PositionMask id_mask(const csr::CsrSnapshot& snapshot, const std::vector<uint64_t>& ids);

}  // namespace quilfen::algo
