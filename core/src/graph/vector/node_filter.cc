/*
 * Decides, within one transaction, whether a node may appear in a vector search's answer. The
 * label is tested by one key lookup in the label index, and the node's record is read only when
 * property values are wanted too. NodeFilter keeps its first failure and refuses every node after
 * it, so its caller must look at error() once the walk ends; SearchFilter looks after each node
 * and returns the failure.
 */
#include "graph/vector/node_filter.h"

#include <utility>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"

namespace quilfen::vector {

graph::Result<bool> node_exists(const graph::GraphStore& store, const lmdb::Txn& txn, uint64_t id) {
  auto got = txn.get(store.nodes, graph::id_key(id));
  if (!got) return graph::storage_failure(got.error());
  if (!*got) return false;
  QF_TRY(graph::NodeRecord::deserialize(**got));
  return true;
}

bool NodeFilter::accept(uint64_t id) noexcept {
  if (error_) return false;
  try {
    auto ok = check(id);
    if (ok) return *ok;
    error_.emplace(std::move(ok.error()));
  } catch (...) {
    // An exception leaving a noexcept function would end the process, so it is kept as an error
    // too.
    error_.emplace(graph::GraphError::internal("vector filter failed"));
  }
  return false;
}

graph::Result<bool> NodeFilter::check(uint64_t id) {
  // Without this, an unknown label would skip the label test below and admit nodes on their
  // properties alone.
  if (label_wanted_ && !label_) return false;
  if (label_) {
    auto got = txn_.get(store_.label_idx, graph::label_idx_key(*label_, id));
    if (!got) return graph::storage_failure(got.error());
    if (!*got) return false;
  }
  if (properties_.empty()) return true;
  auto got = txn_.get(store_.nodes, graph::id_key(id));
  if (!got) return graph::storage_failure(got.error());
  if (!*got) return false;
  // Only the wanted values are decoded: the traversal tests many nodes.
  QF_TRY(graph::NodeRecord::props_of(**got, props_));
  for (const auto& [key, wanted] : properties_) {
    QF_ASSIGN_OR_RETURN(Value have, graph::read_property(props_, key));
    // Comes before the comparison so that a wanted null matches nothing, not even a stored null.
    if (have.is_null()) return false;
    if (!(equals_ ? equals_(have, wanted) : have == wanted)) return false;
  }
  return true;
}

graph::Result<SearchFilter> SearchFilter::make(const graph::GraphStore& store, const lmdb::Txn& txn,
                                               const VectorSearchOptions& options) {
  std::optional<uint32_t> label_id;
  if (options.label) {
    QF_ASSIGN_OR_RETURN(label_id, store.label_id(txn, *options.label));
  }
  return SearchFilter(store, txn, options, label_id);
}

// The filter holds references to the store, the transaction and the options' properties, so all
// must outlive it.
SearchFilter::SearchFilter(const graph::GraphStore& store, const lmdb::Txn& txn,
                           const VectorSearchOptions& options, std::optional<uint32_t> label_id)
    : store_(store),
      txn_(txn),
      filtered_(options.label.has_value() || !options.properties.empty()),
      nodes_(store, txn, options.label.has_value(), label_id, options) {}

graph::Result<bool> SearchFilter::accept(uint64_t id) {
  if (!filtered_) return node_exists(store_, txn_, id);
  const bool ok = nodes_.accept(id);
  if (nodes_.error()) return std::unexpected(std::move(*nodes_.error()));
  return ok;
}

}  // namespace quilfen::vector
