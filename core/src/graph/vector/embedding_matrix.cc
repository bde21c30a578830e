#include "graph/vector/embedding_matrix.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/try.h"
#include "graph/vector/embeddings.h"

namespace quilfen::vector {

namespace {

// The ids are looked up through a table when it takes at most this many
// slots a row (4 bytes each).
constexpr uint64_t kTableSlotsPerRow = 4;
constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

// Writes logged beyond this many drop the older half: readers of matrices
// older than what is left read a new one.
constexpr size_t kMaxLogged = size_t{1} << 14;

// A reader measures at most this many changed nodes from its transaction
// (a read of each) before it reads a new matrix instead: the larger of a
// floor and this share of the rows.
constexpr size_t kChangedFloor = 256;
constexpr size_t kChangedShare = 16;

// A reader of at least one stored row in this many reads a matrix at once.
constexpr uint64_t kReadShare = 32;

}  // namespace

graph::Result<std::shared_ptr<const EmbeddingMatrix>> EmbeddingMatrix::read(
    const graph::GraphStore& store, const lmdb::Txn& txn, uint64_t stamp,
    base::Interrupt* interrupt) {
  auto m = std::make_shared<EmbeddingMatrix>();
  m->stamp_ = stamp;
  auto entries = txn.entries(store.vectors);
  if (!entries) return graph::storage_failure(entries.error());
  size_t length = 0;
  bool fits = true;
  QF_TRY(
      visit_embeddings(store, txn, [&](uint64_t id, std::string_view bytes) -> graph::Result<bool> {
        QF_TRY(graph::check_interrupt_at(interrupt, m->ids_.size()));
        if (m->ids_.empty()) {
          length = bytes.size();
          if (length == 0 || length % sizeof(float) != 0 ||
              *entries > std::numeric_limits<uint32_t>::max()) {
            fits = false;
            return false;
          }
          m->dimensions_ = length / sizeof(float);
          m->bytes_.reserve(static_cast<size_t>(*entries) * length);
          m->ids_.reserve(static_cast<size_t>(*entries));
          m->squares_.reserve(static_cast<size_t>(*entries));
        }
        if (bytes.size() != length || m->ids_.size() == kNoRow) {
          fits = false;
          return false;
        }
        m->bytes_.insert(m->bytes_.end(), bytes.begin(), bytes.end());
        m->ids_.push_back(id);
        m->squares_.push_back(QueryDistance::square_sum(bytes.data(), m->dimensions_));
        return true;
      }));
  if (!fits) return nullptr;
  m->index_rows();
  return m;
}

void EmbeddingMatrix::index_rows() {
  if (ids_.empty()) return;
  const uint64_t span = ids_.back() - ids_.front() + 1;
  if (span > kTableSlotsPerRow * ids_.size() + 1024) return;
  row_of_.assign(static_cast<size_t>(span), kNoRow);
  for (size_t r = 0; r < ids_.size(); ++r)
    row_of_[static_cast<size_t>(ids_[r] - ids_.front())] = static_cast<uint32_t>(r);
}

size_t EmbeddingMatrix::find(uint64_t id) const {
  if (ids_.empty() || id < ids_.front() || id > ids_.back()) return npos;
  if (!row_of_.empty()) {
    const uint32_t r = row_of_[static_cast<size_t>(id - ids_.front())];
    return r == kNoRow ? npos : r;
  }
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  return it != ids_.end() && *it == id ? static_cast<size_t>(it - ids_.begin()) : npos;
}

size_t EmbeddingMatrix::memory() const {
  return bytes_.capacity() + ids_.capacity() * sizeof(uint64_t) +
         squares_.capacity() * sizeof(double) + row_of_.capacity() * sizeof(uint32_t);
}

// ---- the cache

std::shared_ptr<MatrixCache> MatrixCache::of(const graph::Graph& graph) {
  if (auto c = graph.extensions->get<MatrixCache>()) return c;
  return graph.extensions->get_or_put(std::make_shared<MatrixCache>());
}

std::optional<MatrixView> MatrixCache::view_locked(uint64_t stamp, Miss& miss) const {
  miss = Miss::Read;
  if (!matrix_) return std::nullopt;
  const uint64_t shown = matrix_->stamp();
  if (shown == stamp) return MatrixView{matrix_, {}};
  if (stamp < shown) {
    miss = Miss::Storage;  // an older reader: the matrix is newer than its state
    return std::nullopt;
  }
  if (from_ > shown || stamp > until_) return std::nullopt;
  // Every write since the matrix's state up to the reader's is logged.
  std::vector<uint64_t> changed;
  for (const auto& [txn_id, id] : log_) {
    if (txn_id > shown && txn_id <= stamp) changed.push_back(id);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  if (changed.size() > std::max(kChangedFloor, matrix_->rows() / kChangedShare))
    return std::nullopt;
  return MatrixView{matrix_, std::move(changed)};
}

void MatrixCache::install_locked(std::shared_ptr<const EmbeddingMatrix> matrix) {
  const uint64_t stamp = matrix->stamp();
  matrix_ = std::move(matrix);
  if (stamp >= until_) {
    log_.clear();
    from_ = until_ = stamp;
  } else if (stamp >= from_) {
    std::erase_if(log_, [&](const auto& w) { return w.first <= stamp; });
    from_ = stamp;
  }
}

graph::Result<std::optional<MatrixView>> MatrixCache::view(const graph::GraphStore& store,
                                                           const lmdb::Txn& txn, uint64_t stamp,
                                                           uint64_t rows, uint64_t stored,
                                                           base::Interrupt* interrupt) {
  Miss miss;
  {
    std::lock_guard l(mutex_);
    if (auto v = view_locked(stamp, miss)) return v;
    if (miss == Miss::Storage || unfit_ == stamp) return std::nullopt;
    // Reads from storage add up until a matrix would have cost no more.
    const bool worth = rows >= stored / kReadShare || read_elsewhere_ + rows >= stored;
    if (!worth) {
      read_elsewhere_ += rows;
      return std::nullopt;
    }
  }
  // Another reader reading a matrix: this one reads storage meanwhile
  // rather than wait, or read a second one.
  std::unique_lock reading(reading_, std::try_to_lock);
  if (!reading.owns_lock()) return std::nullopt;
  {
    std::lock_guard l(mutex_);
    if (auto v = view_locked(stamp, miss)) return v;
    if (miss == Miss::Storage) return std::nullopt;
  }
  QF_ASSIGN_OR_RETURN(auto matrix, EmbeddingMatrix::read(store, txn, stamp, interrupt));
  std::lock_guard l(mutex_);
  read_elsewhere_ = 0;
  if (!matrix) {
    unfit_ = stamp;
    return std::nullopt;
  }
  if (!matrix_ || matrix_->stamp() <= stamp) install_locked(matrix);
  return MatrixView{std::move(matrix), {}};
}

std::optional<MatrixView> MatrixCache::peek(uint64_t stamp) const {
  Miss miss;
  std::lock_guard l(mutex_);
  return view_locked(stamp, miss);
}

void MatrixCache::note_commit(uint64_t txn_id, uint64_t stamp_before, uint64_t id) {
  std::lock_guard l(mutex_);
  if (stamp_before != until_ && txn_id != until_) {
    // A write this process did not see lies between (unless this is one
    // more change of the write just logged): the log starts again from the
    // state this write found.
    log_.clear();
    from_ = stamp_before;
  }
  log_.emplace_back(txn_id, id);
  until_ = txn_id;
  if (log_.size() <= kMaxLogged) return;
  const size_t drop = log_.size() / 2;
  from_ = log_[drop - 1].first;
  log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace quilfen::vector
