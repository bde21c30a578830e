// AdmittedSet: the nodes a search filter (a label, property values) admits
// in one committed state, as a bitset over node ids, so that the index walk
// of a filtered search tests a node with one bit instead of reading its
// label entry or its properties from storage.
//
// AdmittedSets keeps the sets of the newest state readers asked about, one
// per filter, in the handle's extension map. A set is used only by a
// read-only transaction of the state it was built in (LMDB transaction ids
// name committed states in every process), so it never shows another
// state; a write transaction, which may see its own uncommitted labels and
// properties, always tests storage.
//
// When a set is built. Building tests every candidate once (the label's
// nodes, else every stored embedding's node), in id order, about what walks
// cost that test a quarter as many nodes from storage in no order. So a
// filter gets its set once the walks of that state have tested a quarter as
// many nodes without one as the build will test: the total cost stays
// within about twice the cheaper of "always build" and "never build",
// whatever the number of searches per state.
//
// The same cache keeps each filter's Admission (exact_search.h) of that
// state for the k last asked, so that searches after the first read no
// index entries to choose their road; the estimate is a function of the
// state, so a kept one is the one a new estimate would give.
//
// It keeps, too, the rows of each filter's candidates for the exact
// ranking, gathered from the packed copy into one block (candidate_rows),
// the blocks of a state holding at most as many bytes as the copy.
//
// A node the set admits passes the search's NodeFilter in that state, and
// only those: the set is built by that same filter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/vector/embedding_matrix.h"
#include "graph/vector/exact_search.h"
#include "graph/vector/vector_index.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

class AdmittedSet {
 public:
  bool has(uint64_t id) const {
    return id < limit_ && (words_[static_cast<size_t>(id >> 6)] >> (id & 63) & 1) != 0;
  }
  // Nodes admitted.
  uint64_t count() const { return count_; }
  // The set as the index's walk tests it.
  KeyBits bits() const { return KeyBits{words_.data(), limit_}; }
  size_t memory() const { return words_.capacity() * sizeof(uint64_t); }
  // Nodes in sample().
  static constexpr size_t kSample = 256;
  // Up to kSample admitted nodes (ascending) at an even stride over them:
  // the one in the middle of each of kSample equal runs of the admitted
  // nodes in id order, every one when there are no more. Taken once, when
  // the set is built.
  const std::vector<uint64_t>& sample() const { return sample_; }

  // The nodes of `ids` (ascending) that the options' filter admits in txn.
  static graph::Result<std::shared_ptr<const AdmittedSet>> build(
      const graph::GraphStore& store, const lmdb::Txn& txn, const std::vector<uint64_t>& ids,
      bool pass, const VectorSearchOptions& options);

 private:
  std::vector<uint64_t> words_;
  uint64_t limit_ = 0;  // ids below this have a bit
  uint64_t count_ = 0;
  std::vector<uint64_t> sample_;

  void take_sample();
};

// Nodes with their rows gathered from a matrix into one block, as the
// matrix holds them: the sampled nodes of a set (a node the matrix lacks,
// or whose embedding changed since its state, left out), or the candidates
// of a filter's exact ranking (candidate_rows).
struct SampleRows {
  std::shared_ptr<const EmbeddingMatrix> matrix;  // they were read from
  size_t dimensions = 0;
  std::vector<uint64_t> ids;
  std::vector<char> bytes;  // ids.size() rows of `dimensions` floats
  std::vector<double> squares;
  // Every node of the block passes the filter it was gathered for.
  bool pass = false;
};

class AdmittedSets {
 public:
  // The cache of the handle.
  static std::shared_ptr<AdmittedSets> of(const graph::Graph& graph);

  // The set of the options' filter in txn's state: the cached one, or one
  // built now when the walks of that state have earned it (see the top of
  // this file); nullptr: the walk tests storage, and reports how many
  // nodes it tested with note_tests.
  graph::Result<std::shared_ptr<const AdmittedSet>> get(const graph::GraphStore& store,
                                                        const lmdb::Txn& txn,
                                                        const VectorSearchOptions& options);
  // The rows of the sample of the set of the options' filter kept for txn's
  // state, gathered from `view` (which shows that state) into one block,
  // so that every search of the state measures them from a few cache lines;
  // kept with the set. nullptr when no set is kept; never builds one.
  std::shared_ptr<const SampleRows> sample_rows(const lmdb::Txn& txn,
                                                const VectorSearchOptions& options,
                                                const MatrixView& view);
  // The rows of the candidates the exact ranking of the options' filter
  // measures (`admission`'s candidates, else the label's nodes; those
  // without an embedding left out), gathered from `view` into one block and
  // kept with the filter's entry, so that each later search of the state
  // measures them as one scan of memory instead of listing the candidates
  // and finding each row. Candidates that need a test of the filter are
  // tested as the searches go (note_exact_tests), until the state's
  // searches have tested a quarter as many as there are candidates: then
  // the block is gathered again with only those that pass, each tested
  // once in id order (or by the filter's admitted set, when kept), so that
  // later searches test none. nullptr (the caller gathers as before): no
  // filter, not a read-only transaction of the newest state, a view with
  // changed nodes, or the blocks kept would outgrow the matrix.
  graph::Result<std::shared_ptr<const SampleRows>> candidate_rows(
      const graph::GraphStore& store, const lmdb::Txn& txn, const VectorSearchOptions& options,
      const Admission& admission, const MatrixView& view);
  // estimate_admission of the options in txn, kept for its state.
  VectorResult<Admission> admission(const graph::GraphStore& store, const lmdb::Txn& txn,
                                    const VectorSearchOptions& options);
  // A walk in txn's state tested `tests` nodes of the options' filter from
  // storage.
  void note_tests(const lmdb::Txn& txn, const VectorSearchOptions& options, uint64_t tests);
  // An exact ranking in txn's state tested `tests` of its candidates from
  // storage.
  void note_exact_tests(const lmdb::Txn& txn, const VectorSearchOptions& options, uint64_t tests);

 private:
  struct Entry {
    std::optional<std::string> label;
    ValueMap properties;
    bool (*equals)(const Value&, const Value&) = nullptr;
    uint64_t tested = 0;        // nodes walks tested from storage
    uint64_t exact_tested = 0;  // candidates exact rankings tested from storage
    std::shared_ptr<const AdmittedSet> set;
    std::optional<std::pair<uint64_t, Admission>> admission;  // (k, its estimate)
    std::shared_ptr<const SampleRows> rows;                   // of set's sample
    std::shared_ptr<const SampleRows> candidates;             // candidate_rows
  };
  // Under the mutex: the entry of the filter in `state` (made when absent;
  // the entries of an older state are dropped first).
  Entry& entry_locked(uint64_t state, const VectorSearchOptions& options);

  std::mutex mutex_;
  uint64_t state_ = 0;
  std::vector<Entry> entries_;
  size_t gathered_bytes_ = 0;  // of the entries' candidate blocks
};

}  // namespace quilfen::vector
