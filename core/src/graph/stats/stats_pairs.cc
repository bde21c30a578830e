/*
 * Finds out whether a relationship of a given type joins two labels, and caches such answers per
 * data version. The probe walks the nodes of one label, follows each node's adjacency and looks up
 * every neighbour of the right type in label_idx under the other label. One budget, carried in
 * Walk, is shared by all nodes of a probe. The probe does not touch the cache: callers look there
 * first and store the answer with the version they read before.
 */
#include "graph/stats/stats_pairs.h"

#include <mutex>
#include <string_view>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/stats/stats.h"

namespace quilfen::stats {

namespace {

using graph::GraphError;

// Whether label_idx holds any entry of `label`.
Result<bool> label_has_members(const graph::GraphStore& store, const lmdb::Txn& txn,
                               uint32_t label) {
  bool any = false;
  auto prefix = graph::id32_key(label);
  QF_TRY(graph::walk_prefix(txn, store.label_idx, prefix.view(),
                            [&](std::string_view, std::string_view) -> Result<bool> {
                              // One entry settles the question, and returning false ends the walk.
                              any = true;
                              return false;
                            }));
  return any;
}

// The state of one probe. `other` is the label a neighbour must carry, and `budget` falls as
// probe_node works. The references borrow from the caller, so a Walk must not outlive the call
// that made it.
struct Walk {
  const graph::GraphStore& store;
  const lmdb::Txn& txn;
  lmdb::Dbi adjacency;
  uint32_t type;
  uint32_t other;
  uint32_t budget;
};

// Follows the relationships of one scanned node; Yes when one reaches a
// node of the other label, Undecided when the budget runs out, nullopt to
// go on with the next node.
Result<std::optional<PairAnswer>> probe_node(Walk& w, uint64_t node) {
  using Answer = std::optional<PairAnswer>;
  auto cur = lmdb::Cursor::open(w.txn, w.adjacency);
  if (!cur) return graph::storage_failure(cur.error());
  auto key = graph::id_key(node);
  auto e = cur->get(MDB_SET, key.view());
  // Costs one step per node even if it has no relationships. The budget is unsigned and must not
  // be 0 on entry, which probe_label_pair checks before each call.
  --w.budget;
  if (!e) return graph::storage_failure(e.error());
  if (!*e) return Answer();
  for (e = cur->get(MDB_FIRST_DUP);; e = cur->get(MDB_NEXT_DUP)) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) return Answer();
    QF_ASSIGN_OR_RETURN(graph::AdjEntry entry, graph::AdjEntry::decode((*e)->second));
    if (w.budget == 0) return Answer(PairAnswer::Undecided);
    if (entry.edge_type != w.type) {
      --w.budget;
      continue;
    }
    // A matching entry costs two steps, one for itself and one for the label lookup, so a single
    // remaining step is not enough. From a budget of 4, the node takes 1 and a neighbour without
    // the label 2; the next matching entry then ends as Undecided.
    if (w.budget == 1) return Answer(PairAnswer::Undecided);
    auto hit = w.txn.get(w.store.label_idx, graph::label_idx_key(w.other, entry.neighbor).view());
    if (!hit) return graph::storage_failure(hit.error());
    // Only the key's presence matters; label_idx values are empty.
    if (*hit) return Answer(PairAnswer::Yes);
    w.budget -= 2;
  }
}

}  // namespace

std::optional<PairAnswer> label_pair_cache_get(const Graph& graph, uint64_t version,
                                               const LabelPairKey& key) {
  graph::LabelPairCache& cache = *graph.label_pair_cache;
  std::lock_guard<std::mutex> lock(cache.lock);
  if (cache.generation != version) return std::nullopt;
  auto it = cache.answers.find(key);
  if (it == cache.answers.end()) return std::nullopt;
  return static_cast<PairAnswer>(it->second);
}

void label_pair_cache_put(const Graph& graph, const LabelPairKey& key, PairAnswer answer,
                          uint64_t version) {
  graph::LabelPairCache& cache = *graph.label_pair_cache;
  std::lock_guard<std::mutex> lock(cache.lock);
  uint64_t now = current_version(graph);
  // Computed against data a commit has since changed: not worth keeping.
  if (version != now) return;
  // Answers of different versions never share the map: the first store for a new version drops the
  // old ones before it adds its own.
  if (cache.generation != now) {
    cache.generation = now;
    cache.answers.clear();
  }
  cache.answers[key] = static_cast<uint8_t>(answer);
}

Result<PairAnswer> probe_label_pair(const graph::GraphStore& store, const lmdb::Txn& txn,
                                    uint32_t label_a, uint32_t type, uint32_t label_b,
                                    uint32_t budget) {
  QF_ASSIGN_OR_RETURN(uint64_t count_a, label_count(store, txn, label_a));
  QF_ASSIGN_OR_RETURN(uint64_t count_b, label_count(store, txn, label_b));
  // With 1000 nodes under a and 10 under b, the 10 are scanned along in_adj and their neighbours
  // tested for a. The counters pick only the side to walk, while the answer itself comes from the
  // indexes.
  bool from_b = count_a > count_b;
  uint32_t scanned = from_b ? label_b : label_a;
  Walk w{store, txn, from_b ? store.in_adj : store.out_adj, type, from_b ? label_a : label_b,
         budget};

  // No node carries the other label at all: nothing to walk. A failed peek
  // only costs the walk.
  if (auto any = label_has_members(store, txn, w.other); any && !*any) return PairAnswer::No;

  std::optional<PairAnswer> answer;
  auto prefix = graph::id32_key(scanned);
  QF_TRY(graph::walk_prefix(
      txn, store.label_idx, prefix.view(),
      [&](std::string_view k, std::string_view) -> Result<bool> {
        if (k.size() != 12)
          return std::unexpected(GraphError::corrupt("label_idx key has wrong length"));
        if (w.budget == 0) {
          answer = PairAnswer::Undecided;
          return false;
        }
        QF_ASSIGN_OR_RETURN(answer, probe_node(w, graph::get_be64(k.data() + 4)));
        // Yes and Undecided both end the walk; an empty answer moves on to the next node.
        return !answer.has_value();
      }));
  // No answer by the end means that every scanned node was followed to its last relationship
  // without a hit, so No is certain, even if the last step used up the budget.
  return answer.value_or(PairAnswer::No);
}

}  // namespace quilfen::stats
