/*
 * Counts relationships by type and by the labels at their ends in one scan, and answers lookups
 * from the result. A build first loads the labels of all labelled nodes into memory, then walks
 * out_adj once and adds each relationship to the tables. The finished record is immutable and is
 * swapped into the graph's slot under its mutex. Lookups take the same mutex and check the
 * record's version stamp before they use a count; without a usable record they report that no
 * answer is available instead of failing.
 */
#include "graph/stats/stats_edges.h"

#include <lmdb.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/stats/stats.h"

namespace quilfen::stats {

namespace {

using graph::GraphError;
using NodeLabels = std::unordered_map<uint64_t, std::vector<uint32_t>>;

// Node id -> its label ids, ascending (label_idx is ordered by label first).
Result<NodeLabels> read_node_labels(const graph::GraphStore& store, const lmdb::Txn& txn) {
  NodeLabels labels;
  MDB_stat st{};
  // A node has one entry per label, so the entry count is an upper bound on the nodes. It only
  // sizes the table, so a failed mdb_stat is passed over.
  if (mdb_stat(txn.raw(), store.label_idx.dbi, &st) == MDB_SUCCESS) labels.reserve(st.ms_entries);
  auto cur = lmdb::Cursor::open(txn, store.label_idx);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) return labels;
    auto [key, value] = **e;
    if (key.size() != 12)
      return std::unexpected(GraphError::corrupt("label_idx key has wrong length"));
    if (!value.empty()) return std::unexpected(GraphError::decode("label_idx value is not empty"));
    // The key is the label id in 4 big-endian bytes followed by the node id in 8.
    labels[graph::get_be64(key.data() + 4)].push_back(graph::get_be32(key.data()));
  }
}

// Judges `s` for a lookup about `type` (see the header); under the mutex.
Result<bool> usable_for(const Graph& graph, const lmdb::Txn& txn, const EdgeStatistics& s,
                        uint32_t type) {
  if (s.data_version == txn.id()) return true;
  QF_ASSIGN_OR_RETURN(uint64_t now, type_count(*graph.store, txn, type));
  auto it = s.type_counts.find(type);
  uint64_t then = it == s.type_counts.end() ? 0 : it->second;
  if (then >> 63) return true;  // twice the count would not fit
  // With 10 at build time, a counter of 20 is still usable and 21 is not. A type without
  // relationships at build time passes only while its counter is 0.
  return 2 * then >= now;
}

}  // namespace

Result<EdgeStatistics> build_edge_statistics(const graph::GraphStore& store, const lmdb::Txn& txn,
                                             uint64_t data_version) {
  EdgeStatistics s;
  s.data_version = data_version;
  QF_ASSIGN_OR_RETURN(NodeLabels labels, read_node_labels(store, txn));
  static const std::vector<uint32_t> kNone;
  // Returns a reference into the map or to kNone, so no list is copied per relationship. The map
  // must not change during the scan below, which keeps such a reference across steps.
  auto labels_of = [&](uint64_t node) -> const std::vector<uint32_t>& {
    auto it = labels.find(node);
    return it == labels.end() ? kNone : it->second;
  };

  auto cur = lmdb::Cursor::open(txn, store.out_adj);
  if (!cur) return graph::storage_failure(cur.error());
  // Empty at first, so that node id 0 also counts as a new source. The duplicates of a key come
  // one after another, so the source's labels are looked up once per node.
  std::optional<uint64_t> source;
  const std::vector<uint32_t>* source_labels = &kNone;
  // MDB_NEXT visits every duplicate of every key.
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    auto [key, value] = **e;
    if (key.size() != 8)
      return std::unexpected(GraphError::corrupt("adjacency key has wrong length"));
    uint64_t node = graph::get_be64(key.data());
    if (node != source) {
      source = node;
      source_labels = &labels_of(node);
    }
    QF_ASSIGN_OR_RETURN(graph::AdjEntry entry, graph::AdjEntry::decode(value));
    uint32_t t = entry.edge_type;
    ++s.type_counts[t];
    const std::vector<uint32_t>& target_labels = labels_of(entry.neighbor);
    // A relationship of type 7 from a node with labels 1 and 2 to one with label 3 adds one each
    // to outgoing (1,7) and (2,7), to incoming (3,7), and to pairs (1,7,3) and (2,7,3). An
    // unlabelled end adds nothing to its tables.
    for (uint32_t l : *source_labels) ++s.outgoing[label_type_key(l, t)];
    for (uint32_t l : target_labels) ++s.incoming[label_type_key(l, t)];
    for (uint32_t l : *source_labels) {
      for (uint32_t m : target_labels) ++s.pairs[LabelPairKey(l, t, m)];
    }
  }
  return s;
}

Result<void> materialize_edge_statistics(const Graph& graph) {
  graph::EdgeStatsSlot& slot = *graph.edge_stats;
  // The statistics are stamped with the state the scan reads.
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
  const uint64_t version = txn.id();
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    if (slot.stats && slot.stats->data_version == version) return {};
  }
  QF_ASSIGN_OR_RETURN(EdgeStatistics built, build_edge_statistics(*graph.store, txn, version));
  auto fresh = std::make_shared<const EdgeStatistics>(std::move(built));
  std::shared_ptr<const EdgeStatistics> old;  // released after the unlock
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    // The slot was unlocked during the scan, so it is checked again: a newer record must not be
    // replaced by this older one.
    if (slot.stats && slot.stats->data_version > version) return {};
    old = std::exchange(slot.stats, std::move(fresh));
  }
  return {};
}

Result<PairEdges> label_pair_edges(const Graph& graph, const lmdb::Txn& txn, uint32_t type,
                                   const LabelPairKey& key, uint64_t start_count) {
  std::lock_guard<std::mutex> lock(graph.edge_stats->lock);
  // The raw pointer holds no reference to the record; it stays valid because a replacement needs
  // the mutex held here.
  const EdgeStatistics* s = graph.edge_stats->stats.get();
  if (!s) return PairEdges{};
  QF_ASSIGN_OR_RETURN(bool usable, usable_for(graph, txn, *s, type));
  if (!usable) return PairEdges{};
  auto it = s->pairs.find(key);
  // A start_count of 0 is caught here, ahead of the division. With statistics that are stale but
  // usable, NoEdges is an estimate; current_pair_presence is the lookup that insists on the exact
  // version.
  if (it == s->pairs.end() || it->second == 0 || start_count == 0) {
    return PairEdges{PairEdges::Kind::NoEdges, 0};
  }
  // 30 relationships from a label with 10 nodes give a ratio of 3.
  return PairEdges{PairEdges::Kind::Ratio,
                   static_cast<double>(it->second) / static_cast<double>(start_count)};
}

Result<std::optional<uint64_t>> label_type_edges(const Graph& graph, const lmdb::Txn& txn,
                                                 uint32_t label, uint32_t type, bool incoming) {
  std::lock_guard<std::mutex> lock(graph.edge_stats->lock);
  const EdgeStatistics* s = graph.edge_stats->stats.get();
  if (!s) return std::nullopt;
  QF_ASSIGN_OR_RETURN(bool usable, usable_for(graph, txn, *s, type));
  if (!usable) return std::nullopt;
  const auto& counts = incoming ? s->incoming : s->outgoing;
  auto it = counts.find(label_type_key(label, type));
  if (it == counts.end() || it->second == 0) return std::nullopt;
  return it->second;
}

std::optional<bool> current_pair_presence(const Graph& graph, uint64_t version,
                                          const LabelPairKey& key) {
  std::lock_guard<std::mutex> lock(graph.edge_stats->lock);
  const EdgeStatistics* s = graph.edge_stats->stats.get();
  if (!s || s->data_version != version) return std::nullopt;
  // Presence is enough, since the build creates an entry only by incrementing it.
  return s->pairs.contains(key);
}

}  // namespace quilfen::stats
