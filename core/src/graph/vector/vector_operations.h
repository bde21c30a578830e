// The vector operations the Python methods, the retrieval and the query
// executor call: writes of embeddings and of the configuration, and the
// search that chooses between the HNSW index and the exact ranking of the
// nodes a filter admits.
//
// Writes store through the one write path and then hand the committed change
// to the cached index (vector_index.h tells how the index follows storage).
// Each operation runs for ctx's statement: waiting for another thread's
// write, and building or catching up the index, it hears the statement's
// interrupt, and a stop stores nothing; the index is built on up to the
// statement's thread budget (a search: VectorSearchOptions::threads).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_index.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

// Checks the vector against the index, then stores the bytes (nothing is
// stored when the check fails, or when no node has the id: "node N not
// found"). Embeddings are no graph change: nothing is published.
VectorResult<void> upsert_vector(const graph::StatementContext& ctx, uint64_t id,
                                 std::span<const float> v);
// Deletes the stored bytes, then the cached index's vector.
VectorResult<void> remove_vector(const graph::StatementContext& ctx, uint64_t id);
// Changes the configuration; refused while embeddings are stored unless the
// options are unchanged. The cached index becomes an empty one.
VectorResult<void> configure_index(const graph::StatementContext& ctx, VectorIndexOptions options);
// Rebuilds from every stored embedding under the options, then stores them
// and replaces the cached index; on failure nothing changes.
VectorResult<void> reindex(const graph::StatementContext& ctx, VectorIndexOptions options);
// Embeddings a bulk load brings (IMPORT DATABASE), stored inside its write
// `scope` with the checks upsert_vector makes, so that the database ends as
// if each had been upserted: finite components, one length for every
// embedding (the database's own included), an existing node, and under l2
// and dot no vector too long for finite distances. The load's
// configuration (what its embeddings were made under) becomes the stored
// one when the database was given none and holds no embedding yet. A load
// whose configuration differs from one the database was given is refused
// (AlreadyConfigured); so is one bringing embeddings of another
// configuration than those stored under the default, while one bringing
// none of them keeps the database's. A load that brings neither
// embeddings nor a chosen configuration changes nothing. The cached index
// follows the commit as it follows another process's write (by the stamp).
class EmbeddingLoad {
 public:
  // `config_stored`: the configuration was chosen rather than the default;
  // with neither that nor embeddings the load changes nothing.
  static VectorResult<EmbeddingLoad> begin(graph::WriteScope& scope, VectorIndexOptions config,
                                           bool config_stored, bool brings_embeddings);
  // Stores (or replaces) the node's embedding.
  VectorResult<void> put(uint64_t node, std::span<const float> v);

 private:
  explicit EmbeddingLoad(graph::WriteScope& scope) : scope_(&scope) {}
  graph::WriteScope* scope_;
  VectorIndexOptions options_;
  size_t dimensions_ = 0;  // 0: no embedding stored yet
  bool stamped_ = false;
};

// The k nearest stored nodes the options' filter admits, in the state `txn`
// sees (with no `txn`, in a read transaction of its own). The index for that
// state is brought up (get_or_build, then follow; a new one when the stored
// configuration changed); then options.path, or for Auto the estimate of
// exact_search.h, picks the exact ranking or VectorIndex::search. An index
// answer of fewer than k hits gives way to the exact ranking, so every
// admitted node is returned when k covers them all. A filtered walk that
// Auto chose is checked against a sample of the admitted nodes, and walked
// again wider or ranked exactly when it missed some (walk_check.h). A
// query longer than refuse_too_long allows is refused under l2 and dot, as
// upserts are.
VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn* txn,
                                            std::span<const float> query,
                                            const VectorSearchOptions& options);

}  // namespace quilfen::vector
