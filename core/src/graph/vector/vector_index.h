// VectorIndex: the in-memory HNSW index over the stored embeddings of one
// database, and the vector operations of the Python methods.
//
// The index is never written to disk. On first use in a process it is
// built from "vectors" under the stored configuration and kept in the
// graph's extension map; configure and reindex replace that entry. Users
// hold a shared reference, so a search keeps the index it obtained even
// when the entry is replaced meanwhile.
//
// Locks: each index has a read-write lock (adds and removes exclusive;
// searches shared, only while they call the native index). Builds run
// without any lock; removals that finish while a build runs are logged and
// taken out of the built index before it is installed, so a build never
// brings back a vector removed before the build was installed. The gate
// that keeps that log is held only for short steps; no lock is held while
// taking the graph's write lock.
//
// Node ids are the native keys; 2^64 - 1 is reserved by the library and
// refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/vector/embeddings.h"
#include "hnsw/native_index.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

struct VectorSearchOptions {
  uint64_t k = 0;
  std::optional<std::string> label;
  // Property values the hit nodes must hold; empty means no property
  // filter. A stored value that is absent or null never matches.
  ValueMap properties;
  // How a stored value is compared with the wanted one: JSON equality (30 is
  // not 30.0) when absent; the query language passes its own equality.
  bool (*property_equals)(const Value& stored, const Value& wanted) = nullptr;
  std::optional<uint64_t> rescore_factor;
};

struct VectorHit {
  uint64_t node = 0;
  float distance = 0;
};

class VectorIndex {
 public:
  explicit VectorIndex(VectorIndexOptions options) : options_(options) {}
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  const VectorIndexOptions& options() const { return options_; }
  // Native size and capacity (0 without a native index).
  size_t size() const;
  size_t capacity() const;

  // Adds or replaces the node's vector. The first vector fixes the
  // dimensions and creates the native index (room for 64); a full index
  // doubles its room first.
  VectorResult<void> add(uint64_t id, std::span<const float> v);
  // Removes the node's vector when the index holds one.
  VectorResult<void> remove(uint64_t id);

  // A new index holding every stored embedding (ascending node id; the
  // first fixes the dimensions, and the first that fails to decode or to
  // fit fails the build), read in `txn` or a read transaction of its own.
  // The vectors are added on several threads.
  static VectorResult<std::shared_ptr<VectorIndex>> load_all(const graph::GraphStore& store,
                                                             const lmdb::Txn* txn,
                                                             VectorIndexOptions options);
  // The cached index, built and cached on first use.
  static VectorResult<std::shared_ptr<VectorIndex>> get_or_build(const graph::Graph& graph,
                                                                 const lmdb::Txn* txn = nullptr);
  // The cached index, or nullptr; never builds.
  static std::shared_ptr<VectorIndex> cached(const graph::Graph& graph);

  // The k nearest stored nodes (see vector_index.cc for the steps). Storage
  // reads happen in `txn` when the caller holds one, else in read
  // transactions of their own.
  VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn* txn,
                                              std::span<const float> query,
                                              const VectorSearchOptions& options) const;

 private:
  VectorResult<std::vector<VectorHit>> filtered_candidates(
      const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query,
      uint64_t wanted, const VectorSearchOptions& options) const;
  VectorResult<std::vector<VectorHit>> plain_candidates(const graph::Graph& graph,
                                                        const lmdb::Txn& txn,
                                                        std::span<const float> query,
                                                        uint64_t wanted) const;

  // Doubles the native room (from its current capacity) until n vectors
  // fit: the capacity a run of adds would reach, reserved at once.
  VectorResult<void> grow_to(size_t n);
  // Adds vectors of new ids, of the index's dimensions, on several threads
  // (room for them reserved first); for builds of an index not yet shared.
  VectorResult<void> add_new(std::span<const uint64_t> ids,
                             std::span<const std::vector<float>> vectors);

  const VectorIndexOptions options_;
  mutable std::shared_mutex lock_;
  std::unique_ptr<NativeIndex> native_;
  size_t dimensions_ = 0;
};

// The Python methods' operations.
// Adds to the index, then stores the bytes (nothing is stored when the add
// fails). Embeddings are no graph change: nothing is published.
VectorResult<void> upsert_vector(graph::Graph& graph, uint64_t id, std::span<const float> v);
// Deletes the stored bytes, then the cached index's vector.
VectorResult<void> remove_vector(graph::Graph& graph, uint64_t id);
// Changes the configuration; refused while embeddings are stored unless the
// options are unchanged. The cached index becomes an empty one.
VectorResult<void> configure_index(graph::Graph& graph, VectorIndexOptions options);
// Rebuilds from every stored embedding under the options, then stores them
// and replaces the cached index; on failure nothing changes.
VectorResult<void> reindex(graph::Graph& graph, VectorIndexOptions options);
// get_or_build, then VectorIndex::search.
VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn* txn,
                                            std::span<const float> query,
                                            const VectorSearchOptions& options);

}  // namespace quilfen::vector
