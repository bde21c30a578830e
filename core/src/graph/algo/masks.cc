/*
 * Turns node ids, or the nodes of a label, into byte masks indexed by snapshot position. Both
 * routes translate each id through the snapshot's positions and set a byte, so the order of the
 * ids and repeats among them do not matter. The label_mask without a transaction opens one and
 * hands over to the other, which does the work.
 */
#include "graph/algo/masks.h"

#include "base/try.h"

namespace quilfen::algo {

PositionMask id_mask(const csr::CsrSnapshot& snapshot, const std::vector<uint64_t>& ids) {
  PositionMask mask(snapshot.node_count(), 0);
  for (uint64_t id : ids) {
    auto it = snapshot.positions.find(id);
    if (it != snapshot.positions.end()) mask[it->second] = 1;
  }
  return mask;
}

graph::Result<std::optional<PositionMask>> label_mask(uint64_t n, const graph::GraphStore& store,
                                                      const csr::CsrSnapshot& snapshot,
                                                      std::optional<std::string_view> label) {
  // Tested before begin_read, so an unlabelled call opens no transaction.
  if (!label) return std::optional<PositionMask>();
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  return label_mask(n, store, txn, snapshot, label);
}

graph::Result<std::optional<PositionMask>> label_mask(uint64_t n, const graph::GraphStore& store,
                                                      const lmdb::Txn& txn,
                                                      const csr::CsrSnapshot& snapshot,
                                                      std::optional<std::string_view> label) {
  if (!label) return std::optional<PositionMask>();
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, store.nodes_with_label(txn, *label));
  PositionMask mask(n, 0);
  for (uint64_t id : ids) {
    auto it = snapshot.positions.find(id);
    // The mask's size is the caller's n, not the snapshot's own count as in id_mask, so the
    // position is checked before the write.
    if (it != snapshot.positions.end() && it->second < n) mask[it->second] = 1;
  }
  return std::optional<PositionMask>(std::move(mask));
}

}  // namespace quilfen::algo
