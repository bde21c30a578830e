/*
 * Keeps one count per label and one per type in the meta database. An adjustment reads the stored
 * value, adds the delta and puts the result back at once in the caller's write transaction, so a
 * second adjustment there builds on the first and both commit or abort with the data. The public
 * functions differ only in the key prefix they format.
 */
#include "graph/stats.h"

#include <fmt/format.h>

#include "graph/keys.h"

namespace quilfen::stats {

namespace {

using graph::GraphError;

Result<uint64_t> read_counter(const GraphStore& store, const lmdb::Txn& txn,
                              std::string_view key) {
  auto v = txn.get(store.meta, key);
  if (!v) return graph::storage_failure(v.error());
  if (!*v) return uint64_t{0};
  // get_be64 gets a bare pointer without a length, so the size has to be checked before the bytes
  // are read.
  if ((*v)->size() != 8) return std::unexpected(GraphError::corrupt("counter must be 8 bytes"));
  return graph::get_be64((*v)->data());
}

Result<void> adjust(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view key,
                    int64_t delta) {
  auto cur = read_counter(store, txn, key);
  if (!cur) return std::unexpected(cur.error());
  // Unsigned addition wraps instead of overflowing, and the cast back recovers the sign: 3 with a
  // delta of -5 gives -2, which is then stored as 0.
  int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(*cur) + static_cast<uint64_t>(delta));
  uint64_t next = sum < 0 ? 0 : static_cast<uint64_t>(sum);
  char buf[8];
  graph::put_be64(buf, next);
  if (auto r = txn.put(store.meta, key, std::string_view(buf, 8)); !r)
    return graph::storage_failure(r.error());
  return {};
}

}  // namespace

Result<void> adjust_label_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                int64_t delta) {
  return adjust(store, txn, fmt::format("stats:l:{}", label), delta);
}

Result<void> adjust_type_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t type,
                               int64_t delta) {
  return adjust(store, txn, fmt::format("stats:t:{}", type), delta);
}

Result<uint64_t> label_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t label) {
  return read_counter(store, txn, fmt::format("stats:l:{}", label));
}

Result<uint64_t> type_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t type) {
  return read_counter(store, txn, fmt::format("stats:t:{}", type));
}

}  // namespace quilfen::stats
