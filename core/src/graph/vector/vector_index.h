// VectorIndex: the in-memory HNSW index over the stored embeddings of one
// database (the operations of the Python methods over it are in
// vector_operations.h).
//
// The index is never written to disk. On first use in a process it is
// built from "vectors" under the stored configuration and kept in the
// graph's extension map; configure and reindex replace that entry. Users
// hold a shared reference, so a search keeps the index it obtained even
// when the entry is replaced meanwhile.
//
// Versions. The index knows the committed state it shows: `version`, an
// LMDB transaction id. Every write of embeddings (upsert_vector,
// remove_vector, configure_index, reindex; in any process) also stores its
// own transaction id under the meta key "vector_stamp" (8 bytes,
// big-endian), so a reader learns from its own transaction whether the
// stored embeddings changed since the index's state. A search answers from
// the state of the reader's transaction:
// - the index shows that state: it is searched as it is;
// - the index is behind: when the stamp shows no change of embeddings
//   since, it is moved on to that state at no cost; otherwise (another
//   process wrote) it catches up by comparing every stored embedding with a
//   digest of what it holds, changing only what differs;
// - the index is ahead (the reader's statement began before a later
//   write): the nodes changed since the reader's state, which the index
//   lists with the version of their change, are left out of the index's
//   answer and measured instead on their bytes in the reader's transaction;
//   a reader older than that list reaches (or than the index's build) is
//   answered by an exact scan of the stored embeddings in its transaction.
// This process's writers update the index from the committed bytes right
// after their commit, under the graph's write lock, so the index follows
// storage in commit order; a reader whose state includes a commit whose
// update is still under way waits for it.
//
// Interrupts. A search, build or catch-up given the statement's interrupt
// looks at it every base::kItemsPerAsk stored embeddings read or nodes tested,
// and every few dozen vectors added on each build thread; a stop ends it
// with the storage error GraphError::interrupted(). A filtered traversal
// told to stop admits every node from then on, so that it ends as soon as
// an unfiltered one would (refusing them would walk on over the whole
// graph), and its answer is dropped. An interrupted build caches nothing;
// an interrupted catch-up leaves the index to the next reader's.
//
// Threads. A build, a catch-up and the rebuild of a churned graph add
// vectors on up to the thread budget they are given (BuildBudget): the
// statement's (StatementContext::threads), so Quilfen.set_thread_count
// reaches them as it reaches every other parallel work.
//
// Locks: each index has a read-write lock (updates exclusive; searches
// shared, only while they call the native index). No index lock is held
// while taking the graph's write lock.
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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "graph/graph.h"
#include "graph/vector/embeddings.h"
#include "hnsw/native_index.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

// How a search reaches its nodes: the HNSW index, or an exact ranking of
// the nodes its filter admits (see exact_search.h); Auto chooses by the
// estimate of how many that is.
enum class SearchPath : uint8_t { Auto, Exact, Index };

// What building or updating the index may use: the statement's interrupt
// (null: none) and its thread budget: `threads`, or when that is 0 the
// budget of `graph`, asked only when work needs it (the ask reads how many
// processors are online, a system call a search that builds nothing spares).
struct BuildBudget {
  base::Interrupt* interrupt = nullptr;
  unsigned threads = 1;
  const graph::Graph* graph = nullptr;
  // At least 1.
  unsigned thread_count() const;
};

struct VectorSearchOptions {
  uint64_t k = 0;
  SearchPath path = SearchPath::Auto;
  std::optional<std::string> label;
  // Property values the hit nodes must hold; empty means no property
  // filter. A stored value that is absent or null never matches.
  ValueMap properties;
  // How a stored value is compared with the wanted one: JSON equality (30 is
  // not 30.0) when absent; the query language passes its own equality.
  bool (*property_equals)(const Value& stored, const Value& wanted) = nullptr;
  std::optional<uint64_t> rescore_factor;
  base::Interrupt* interrupt = nullptr;  // the statement's; null: none
  // The statement's thread budget, for a build or catch-up of the index the
  // search brings about; 0: the graph's (graph::thread_budget).
  unsigned threads = 0;
};

struct VectorHit {
  uint64_t node = 0;
  float distance = 0;
};

// What one reader sees of an index that is not at its state exactly.
struct IndexView {
  // The index cannot answer for that state: scan the stored embeddings.
  bool scan = false;
  // Nodes whose embedding changed after that state: measured on their
  // stored bytes instead of taken from the index.
  std::vector<uint64_t> changed;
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
  // The committed state (LMDB transaction id) the index shows.
  uint64_t version() const;

  // Adds or replaces the node's vector. The first vector fixes the
  // dimensions and creates the native index (room for 64); a full index
  // doubles its room first. A rebuild of the native graph it brings about
  // (relink_if_churned_locked) runs on up to `threads` threads.
  VectorResult<void> add(uint64_t id, std::span<const float> v, unsigned threads);
  // Removes the node's vector when the index holds one.
  VectorResult<void> remove(uint64_t id, unsigned threads);
  // DimensionMismatch when the index has vectors of another length.
  VectorResult<void> check_dimensions(size_t n) const;

  // A new index holding every stored embedding (ascending node id; the
  // first fixes the dimensions, and the first that fails to decode or to
  // fit fails the build), read in `txn`, whose state it then shows. The
  // vectors are added on up to budget.thread_count() threads.
  static VectorResult<std::shared_ptr<VectorIndex>> load_all(const graph::GraphStore& store,
                                                             const lmdb::Txn& txn,
                                                             VectorIndexOptions options,
                                                             const BuildBudget& budget);
  // The cached index, built in `txn` and cached on first use.
  static VectorResult<std::shared_ptr<VectorIndex>> get_or_build(const graph::Graph& graph,
                                                                 const lmdb::Txn& txn,
                                                                 const BuildBudget& budget);
  // The cached index, or nullptr; never builds.
  static std::shared_ptr<VectorIndex> cached(const graph::Graph& graph);

  // Brings the index up to the state `txn` sees when it is behind it (see
  // the top of this file). False when the stored configuration is no
  // longer the index's: the caller builds a new index.
  VectorResult<bool> follow(const graph::GraphStore& store, const lmdb::Txn& txn,
                            const BuildBudget& budget);

  // The k nearest stored nodes in the state `txn` sees (see
  // vector_index.cc for the steps); follow() has run for `txn`.
  VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn& txn,
                                              std::span<const float> query,
                                              const VectorSearchOptions& options) const;

  // A committed write of this process (transaction `txn_id`): the node's
  // vector is now `v`, or gone when v is nullopt. `stamp_before` is the
  // stamp the write found, so the index knows whether it showed the state
  // just before. Runs under the graph's write lock, in commit order, for
  // the writing statement (its thread budget).
  void apply_commit(uint64_t txn_id, uint64_t stamp_before, uint64_t id,
                    const std::optional<std::vector<float>>& v, unsigned threads);

 private:
  VectorResult<std::vector<VectorHit>> filtered_candidates(
      const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query,
      uint64_t wanted, const VectorSearchOptions& options) const;
  VectorResult<std::vector<VectorHit>> plain_candidates(const graph::Graph& graph,
                                                        const lmdb::Txn& txn,
                                                        std::span<const float> query,
                                                        uint64_t wanted,
                                                        const VectorSearchOptions& options) const;
  // The exact nearest stored embeddings in txn's state (readers the index
  // cannot answer for).
  VectorResult<std::vector<VectorHit>> scan_candidates(const graph::Graph& graph,
                                                       const lmdb::Txn& txn,
                                                       std::span<const float> query,
                                                       uint64_t wanted,
                                                       const VectorSearchOptions& options) const;
  // `hits` with the changed nodes' candidates, measured on their bytes in
  // txn, and cut to the `wanted` nearest when there were any.
  VectorResult<std::vector<VectorHit>> with_changed(const graph::Graph& graph, const lmdb::Txn& txn,
                                                    std::span<const float> query,
                                                    const std::vector<uint64_t>& changed,
                                                    std::vector<VectorHit> hits, uint64_t wanted,
                                                    const VectorSearchOptions& options) const;
  // Under the lock, the opening of an index search: the nodes changed since
  // txn's state, or nullopt when the index cannot answer for that state
  // (the caller scans the stored embeddings); a query of other dimensions
  // than the index's is refused.
  VectorResult<std::optional<std::vector<uint64_t>>> open_locked(const lmdb::Txn& txn,
                                                                 size_t query_dimensions) const;
  // Under the lock: what a reader at `version` sees of the index.
  IndexView view_locked(uint64_t version) const;
  // Under the exclusive lock: records a change of the node at `version`.
  void note_change_locked(uint64_t version, uint64_t id);
  // Under the exclusive lock: makes the index hold exactly the stored
  // embeddings of txn's state.
  VectorResult<void> catch_up_locked(const graph::GraphStore& store, const lmdb::Txn& txn,
                                     const BuildBudget& budget);
  VectorResult<void> add_locked(uint64_t id, std::span<const float> v, unsigned threads);
  // Under the exclusive lock: rebuilds the native graph, on up to `threads`
  // threads, once it keeps more removed (or replaced) vectors than live
  // ones, so that their slots do not grow without bound (NativeIndex tells
  // why they are kept).
  void relink_if_churned_locked(unsigned threads);
  // What the native index keeps of v: unit length under cosine (see
  // unit_length), else v itself.
  std::vector<float> native_form(std::span<const float> v) const;
  VectorResult<void> remove_locked(uint64_t id, unsigned threads);

  // Adds vectors of new ids, of the index's dimensions, on up to
  // budget.threads threads (room for them reserved first); for builds of an
  // index not yet shared.
  VectorResult<void> add_new(std::span<const uint64_t> ids,
                             std::span<const std::vector<float>> vectors,
                             const BuildBudget& budget);
  // Under the exclusive lock: adds vectors (in native form) of ids the
  // native index does not hold, as one batch on up to budget.threads
  // threads, after reserving room for all of them and a context for each
  // thread; a first vector makes the native index.
  VectorResult<void> add_batch_locked(std::span<const uint64_t> ids,
                                      std::span<const std::vector<float>> vectors,
                                      const BuildBudget& budget);

  const VectorIndexOptions options_;
  mutable std::shared_mutex lock_;
  std::unique_ptr<NativeIndex> native_;
  size_t dimensions_ = 0;
  // The state shown, and the oldest state the change list answers for.
  uint64_t version_ = 0;
  uint64_t floor_ = 0;
  // Set when an update failed halfway: only a catch-up helps.
  bool broken_ = false;
  // (version of the change, node id), in version order; bounded.
  std::vector<std::pair<uint64_t, uint64_t>> changes_;
  // A digest of the stored bytes of every vector held.
  std::unordered_map<uint64_t, uint64_t> digests_;
};

// The committed state a transaction reads: a write transaction still shows
// the one before its own commit.
uint64_t state_of(const lmdb::Txn& txn);
// What no index accepts, whatever its state: an empty vector, the key the
// library reserves.
std::optional<VectorError> refused(uint64_t id, std::span<const float> v);

}  // namespace quilfen::vector
