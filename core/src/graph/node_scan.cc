#include "graph/node_scan.h"

#include "base/try.h"
#include "graph/keys.h"

namespace quilfen::graph {

Result<std::vector<uint64_t>> scan_node_ids_in(const GraphStore& store, const lmdb::Txn& txn) {
  std::vector<uint64_t> ids;
  auto cur = lmdb::Cursor::open(txn, store.nodes);
  if (!cur) return storage_failure(cur.error());
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return storage_failure(e.error());
    if (!*e) return ids;
    if ((*e)->first.size() < 8)
      return std::unexpected(
          GraphError::storage(StorageError::decoding("node key shorter than 8 bytes")));
    ids.push_back(get_be64((*e)->first.data()));
  }
}

Result<std::vector<uint64_t>> scan_node_ids(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  return scan_node_ids_in(store, txn);
}

}  // namespace quilfen::graph
