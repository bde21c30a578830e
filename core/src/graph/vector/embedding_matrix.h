// EmbeddingMatrix: the stored embeddings of one committed state packed in
// memory (one block of their bytes in node-id order, the node ids, each
// row's sum of squares), so that the exact ranking of admitted nodes
// gathers rows from memory instead of walking the pages of "vectors".
// MatrixCache keeps one per database handle and tells a reader whether it
// shows the reader's state.
//
// A matrix holds the bytes exactly as stored (little-endian 32-bit floats),
// so a distance measured on a row is the one measured on the stored value,
// to the bit. It is read only when every stored embedding has one non-zero
// length that is a whole number of floats; otherwise no matrix is made for
// that state and its readers read storage.
//
// Which state a matrix shows. Every write of embeddings (or of the
// configuration), in any process, stores its transaction id as the stamp
// (embeddings.h), so two states with the same stamp hold the same
// embeddings, but for one kind of change: deleting a node drops its
// embedding without a stamp. A matrix may therefore hold rows of nodes
// deleted since; its users measure only nodes that exist in their own
// transaction (candidates listed by its indexes, or tested by the search's
// filter), and node ids are never given again, so such a row answers for
// no other node.
//
// A reader whose stamp is the matrix's uses it as it is. This process's
// writes of embeddings are logged (note_commit, after their commit, in
// commit order, with the stamp each found): a reader of a later state,
// when every write between the matrix's stamp and its own is logged, uses
// the matrix with the few nodes changed since read from its own
// transaction. Otherwise (another process wrote, or many nodes changed) a
// reader of a newer state than the matrix's reads a new matrix in its
// transaction when it may (see MatrixCache::view); a reader of an older
// state reads storage.
//
// Memory: the stored floats (4 bytes a component), 16 bytes a row (id and
// sum of squares) and, when the node ids are dense, 4 bytes per id of
// their span.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

class EmbeddingMatrix {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Every stored embedding of txn's state, whose stamp is `stamp`; nullptr
  // when they do not share one length (see the top of this file). A stop
  // asked of `interrupt` ends it with GraphError::interrupted().
  static graph::Result<std::shared_ptr<const EmbeddingMatrix>> read(const graph::GraphStore& store,
                                                                    const lmdb::Txn& txn,
                                                                    uint64_t stamp,
                                                                    base::Interrupt* interrupt);

  uint64_t stamp() const { return stamp_; }
  size_t dimensions() const { return dimensions_; }
  size_t rows() const { return ids_.size(); }
  uint64_t id(size_t row) const { return ids_[row]; }
  std::string_view row(size_t r) const {
    return std::string_view(bytes_.data() + r * row_bytes(), row_bytes());
  }
  // The row's sum of squares (QueryDistance::square_sum).
  const double* square(size_t r) const { return squares_.data() + r; }
  // The row of the node, or npos.
  size_t find(uint64_t id) const;
  // Bytes held.
  size_t memory() const;

 private:
  size_t row_bytes() const { return dimensions_ * sizeof(float); }
  // A table from id - first id to row, when the ids are dense enough.
  void index_rows();

  uint64_t stamp_ = 0;
  size_t dimensions_ = 0;
  std::vector<char> bytes_;
  std::vector<uint64_t> ids_;
  std::vector<double> squares_;
  std::vector<uint32_t> row_of_;  // empty: find() searches ids_
};

// What a reader uses: a matrix, and the nodes (ascending) whose embeddings
// changed between its state and the reader's, to be read from the reader's
// transaction instead of the matrix.
struct MatrixView {
  std::shared_ptr<const EmbeddingMatrix> matrix;
  std::vector<uint64_t> changed;
};

class MatrixCache {
 public:
  // The cache of the handle (in its extension map).
  static std::shared_ptr<MatrixCache> of(const graph::Graph& graph);

  // A view that shows the state of txn, whose stamp is `stamp`, or nullopt:
  // the reader reads storage. The reader means to read `rows` of the
  // `stored` embeddings. Reading a matrix costs about a walk of every one
  // of them, so a reader of a state newer than the cached matrix's (or with
  // none cached) reads one in its transaction, and caches it, when its rows
  // are a good share of them or the readers that went to storage since the
  // last matrix read as many rows as are stored; and when no other reader
  // is reading one.
  graph::Result<std::optional<MatrixView>> view(const graph::GraphStore& store,
                                                const lmdb::Txn& txn, uint64_t stamp, uint64_t rows,
                                                uint64_t stored, base::Interrupt* interrupt);

  // The view of the kept matrix that shows the state whose stamp is
  // `stamp`, or nullopt; never reads a matrix, and counts no reads.
  std::optional<MatrixView> peek(uint64_t stamp) const;

  // A committed write of this process (transaction txn_id) changed the
  // node's embedding; `stamp_before` is the stamp it found. Called in commit
  // order.
  void note_commit(uint64_t txn_id, uint64_t stamp_before, uint64_t id);

 private:
  enum class Miss : uint8_t { Read, Storage };
  std::optional<MatrixView> view_locked(uint64_t stamp, Miss& miss) const;
  void install_locked(std::shared_ptr<const EmbeddingMatrix> matrix);

  mutable std::mutex mutex_;
  std::mutex reading_;  // one reader reads a matrix at a time
  std::shared_ptr<const EmbeddingMatrix> matrix_;
  // The writes of this process with stamps in (from_, until_], each as
  // (transaction id, node id) in commit order: every write of embeddings in
  // that range, of any process.
  uint64_t from_ = 0;
  uint64_t until_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> log_;
  // A stamp whose embeddings make no matrix.
  std::optional<uint64_t> unfit_;
  // Rows read from storage since the last matrix was read.
  uint64_t read_elsewhere_ = 0;
};

}  // namespace quilfen::vector
