/*
 * Adjusts and reads the label, type and labelled-node counters through the store's counter calls.
 * In a write transaction an adjusted value stays in the store's write cache, where later reads of
 * the same transaction find it, and the flush before the commit puts it into meta. The readers
 * that take names first have the store turn them into ids.
 */
#include "graph/stats/stats.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/try.h"
#include "graph/keys.h"

namespace quilfen::stats {

namespace {

using graph::GraphError;

constexpr std::string_view kLabelledKey = "stats:labelled";

Result<uint64_t> read_counter(const GraphStore& store, const lmdb::Txn& txn, std::string_view key) {
  return store.read_counter(txn, key);
}

Result<void> adjust(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view key,
                    int64_t delta) {
  QF_ASSIGN_OR_RETURN(auto cur, read_counter(store, txn, key));
  // The sum is formed in unsigned arithmetic, where wrapping is defined; read as signed, 1 with a
  // delta of -4 is -3 and is held at 0.
  int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(delta));
  uint64_t next = sum < 0 ? 0 : static_cast<uint64_t>(sum);
  return store.write_counter(txn, key, next);
}

}  // namespace

Result<void> adjust_label_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                int64_t delta) {
  // The prefix takes 8 characters and a 32-bit id at most 10 digits, so 18 of the 24 bytes are
  // used at most. format_to writes no terminator, hence the view's length comes from the returned
  // end.
  char key[24];
  auto end = fmt::format_to(key, "stats:l:{}", label);
  return adjust(store, txn, std::string_view(key, end - key), delta);
}

Result<void> adjust_type_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t type,
                               int64_t delta) {
  char key[24];
  auto end = fmt::format_to(key, "stats:t:{}", type);
  return adjust(store, txn, std::string_view(key, end - key), delta);
}

Result<void> adjust_labelled_count(const GraphStore& store, lmdb::WriteTxn& txn, int64_t delta) {
  return adjust(store, txn, kLabelledKey, delta);
}

Result<uint64_t> unlabelled_at_least(const GraphStore& store, const lmdb::Txn& txn) {
  auto nodes = txn.entries(store.nodes);
  if (!nodes) return graph::storage_failure(nodes.error());
  QF_ASSIGN_OR_RETURN(uint64_t labelled, read_counter(store, txn, kLabelledKey));
  // min keeps the unsigned subtraction from wrapping: 10 nodes with 7 labelled give 3, and a
  // stored 12 would give 0 rather than a huge number.
  return *nodes - std::min(*nodes, labelled);
}

Result<uint64_t> label_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t label) {
  return read_counter(store, txn, fmt::format("stats:l:{}", label));
}

Result<uint64_t> type_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t type) {
  return read_counter(store, txn, fmt::format("stats:t:{}", type));
}

}  // namespace quilfen::stats

namespace quilfen::stats {

Result<uint64_t> label_count_by_name(const GraphStore& store, const lmdb::Txn& txn,
                                     std::string_view label) {
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, store.label_id(txn, label));
  if (!id) return 0;
  return label_count(store, txn, *id);
}

Result<std::optional<std::pair<uint32_t, uint32_t>>> resolve_label_and_type(const GraphStore& store,
                                                                            const lmdb::Txn& txn,
                                                                            std::string_view label,
                                                                            std::string_view type) {
  using Ids = std::optional<std::pair<uint32_t, uint32_t>>;
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> l, store.label_id(txn, label));
  // An empty Ids is a successful result, so callers can tell an unknown name from a storage
  // failure.
  if (!l) return Ids();
  QF_ASSIGN_OR_RETURN(std::optional<uint32_t> t, store.type_id(txn, type));
  if (!t) return Ids();
  return Ids(std::pair(*l, *t));
}

}  // namespace quilfen::stats
