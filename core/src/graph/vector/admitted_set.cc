#include "graph/vector/admitted_set.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/stats/stats.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/node_filter.h"

namespace quilfen::vector {

namespace {

// Filters kept for one state; a further one drops the oldest.
constexpr size_t kMaxFilters = 16;

// A set spans the ids up to the largest candidate: not built when that is
// more than this many bits a candidate (sparse ids), past a floor.
constexpr uint64_t kBitsPerCandidate = 64;
constexpr uint64_t kBitsFloor = uint64_t{1} << 20;

// A build tests its candidates in id order, each read near the last one in
// the map; a walk tests nodes in no order, each read from the root. A walk's
// test is counted as this many of a build's.
constexpr uint64_t kWalkTestWeight = 4;

bool same_filter(const std::optional<std::string>& label, const ValueMap& properties,
                 bool (*equals)(const Value&, const Value&), const VectorSearchOptions& options) {
  return equals == options.property_equals && label == options.label &&
         properties == options.properties;
}

// The nodes a build tests: the label's, else every stored embedding's; and
// whether each of them passes (a filter of the label alone).
struct Candidates {
  std::vector<uint64_t> ids;
  bool pass = false;
};

graph::Result<Candidates> candidates(const graph::GraphStore& store, const lmdb::Txn& txn,
                                     const VectorSearchOptions& options) {
  Candidates out;
  if (options.label) {
    QF_ASSIGN_OR_RETURN(out.ids, index::label_node_ids(store, txn, *options.label));
    out.pass = options.properties.empty();
    return out;
  }
  QF_TRY(visit_embeddings(store, txn, [&](uint64_t id, std::string_view) -> graph::Result<bool> {
    QF_TRY(graph::check_interrupt_at(options.interrupt, out.ids.size()));
    out.ids.push_back(id);
    return true;
  }));
  return out;
}

// How many nodes a build would test (read from the counts the store keeps).
graph::Result<uint64_t> candidate_count(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        const VectorSearchOptions& options) {
  if (options.label) return stats::label_count_by_name(store, txn, *options.label);
  auto stored = txn.entries(store.vectors);
  if (!stored) return graph::storage_failure(stored.error());
  return *stored;
}

}  // namespace

graph::Result<std::shared_ptr<const AdmittedSet>> AdmittedSet::build(
    const graph::GraphStore& store, const lmdb::Txn& txn, const std::vector<uint64_t>& ids,
    bool pass, const VectorSearchOptions& options) {
  auto set = std::make_shared<AdmittedSet>();
  if (ids.empty()) return set;
  if (ids.back() >= std::max(kBitsFloor, kBitsPerCandidate * ids.size())) return nullptr;
  set->limit_ = ids.back() + 1;
  set->words_.assign(static_cast<size_t>((set->limit_ + 63) / 64), 0);
  std::optional<uint32_t> label_id;
  if (options.label) {
    QF_ASSIGN_OR_RETURN(label_id, store.label_id(txn, *options.label));
  }
  NodeFilter filter(store, txn, options.label.has_value(), label_id, options);
  for (size_t i = 0; i < ids.size(); ++i) {
    QF_TRY(graph::check_interrupt_at(options.interrupt, i));
    const uint64_t id = ids[i];
    if (!pass && !filter.accept(id)) {
      if (filter.error()) return std::unexpected(std::move(*filter.error()));
      continue;
    }
    set->words_[static_cast<size_t>(id >> 6)] |= uint64_t{1} << (id & 63);
    ++set->count_;
  }
  set->take_sample();
  return set;
}

void AdmittedSet::take_sample() {
  const uint64_t taken = std::min<uint64_t>(kSample, count_);
  sample_.reserve(static_cast<size_t>(taken));
  // The i-th pick is the admitted node of rank (2i + 1) x count / (2 x taken);
  // the words are walked once, counting the ranks they hold.
  auto rank = [&] { return (2 * sample_.size() + 1) * count_ / (2 * taken); };
  uint64_t before = 0;  // admitted nodes in the words passed
  for (size_t w = 0; w < words_.size() && sample_.size() < taken; ++w) {
    const uint64_t word = words_[w];
    const uint64_t here = static_cast<uint64_t>(std::popcount(word));
    for (uint64_t next = rank(); sample_.size() < taken && next < before + here; next = rank()) {
      // Drop the bits below the wanted rank within the word.
      uint64_t bits = word;
      for (uint64_t skip = next - before; skip > 0; --skip) bits &= bits - 1;
      sample_.push_back(uint64_t{w} * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
    }
    before += here;
  }
}

std::shared_ptr<AdmittedSets> AdmittedSets::of(const graph::Graph& graph) {
  if (auto c = graph.extensions->get<AdmittedSets>()) return c;
  return graph.extensions->get_or_put(std::make_shared<AdmittedSets>());
}

AdmittedSets::Entry& AdmittedSets::entry_locked(uint64_t state,
                                                const VectorSearchOptions& options) {
  if (state != state_) {
    entries_.clear();
    gathered_bytes_ = 0;
    state_ = state;
  }
  for (Entry& e : entries_) {
    if (same_filter(e.label, e.properties, e.equals, options)) return e;
  }
  if (entries_.size() >= kMaxFilters) {
    if (entries_.front().candidates) gathered_bytes_ -= entries_.front().candidates->bytes.size();
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{options.label, options.properties, options.property_equals, 0, 0,
                           nullptr, std::nullopt, nullptr, nullptr});
  return entries_.back();
}

graph::Result<std::shared_ptr<const AdmittedSet>> AdmittedSets::get(
    const graph::GraphStore& store, const lmdb::Txn& txn, const VectorSearchOptions& options) {
  if (!txn.read_only()) return nullptr;
  const uint64_t state = state_of(txn);
  uint64_t tested;
  {
    std::lock_guard l(mutex_);
    // A reader of an older state than the kept one tests storage.
    if (state < state_) return nullptr;
    Entry& e = entry_locked(state, options);
    if (e.set) return e.set;
    tested = e.tested;
  }
  QF_ASSIGN_OR_RETURN(uint64_t cost, candidate_count(store, txn, options));
  if (tested * kWalkTestWeight < cost) return nullptr;
  // Built outside the lock: two readers may build the same set at once,
  // and either keeps it.
  QF_ASSIGN_OR_RETURN(Candidates c, candidates(store, txn, options));
  QF_ASSIGN_OR_RETURN(auto set, AdmittedSet::build(store, txn, c.ids, c.pass, options));
  std::lock_guard l(mutex_);
  if (state < state_) return set;
  Entry& e = entry_locked(state, options);
  if (!set) {
    e.tested = 0;  // sparse ids: tested again after as many walks
    return nullptr;
  }
  e.set = set;
  return set;
}

std::shared_ptr<const SampleRows> AdmittedSets::sample_rows(const lmdb::Txn& txn,
                                                            const VectorSearchOptions& options,
                                                            const MatrixView& view) {
  if (!txn.read_only()) return nullptr;
  const uint64_t state = state_of(txn);
  std::lock_guard l(mutex_);
  if (state != state_) return nullptr;
  auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) {
    return same_filter(x.label, x.properties, x.equals, options);
  });
  if (e == entries_.end() || !e->set) return nullptr;
  // The entry is of one state, so one matrix shows it with one list of
  // changed nodes: rows gathered from that matrix stay right for it.
  if (e->rows && e->rows->matrix == view.matrix) return e->rows;
  const EmbeddingMatrix& matrix = *view.matrix;
  auto rows = std::make_shared<SampleRows>();
  rows->matrix = view.matrix;
  rows->dimensions = matrix.dimensions();
  for (uint64_t id : e->set->sample()) {
    if (std::binary_search(view.changed.begin(), view.changed.end(), id)) continue;
    const size_t r = matrix.find(id);
    if (r == EmbeddingMatrix::npos) continue;
    const std::string_view row = matrix.row(r);
    rows->ids.push_back(id);
    rows->bytes.insert(rows->bytes.end(), row.begin(), row.end());
    rows->squares.push_back(*matrix.square(r));
  }
  e->rows = rows;
  return rows;
}

graph::Result<std::shared_ptr<const SampleRows>> AdmittedSets::candidate_rows(
    const graph::GraphStore& store, const lmdb::Txn& txn, const VectorSearchOptions& options,
    const Admission& admission, const MatrixView& view) {
  if (!txn.read_only() || !view.changed.empty()) return nullptr;
  if (!admission.candidates && !options.label) return nullptr;
  const uint64_t state = state_of(txn);
  const EmbeddingMatrix& matrix = *view.matrix;
  const size_t row_bytes = matrix.dimensions() * sizeof(float);
  // Whether every candidate passes without a test (admission.h).
  const bool pass = admission.candidates ? admission.candidates_pass : options.properties.empty();
  // The view shows txn's state with no changed node: the matrix holds that
  // state's embeddings, so a block gathered from it stays right for every
  // reader of the state.
  bool test_now;
  std::shared_ptr<const AdmittedSet> set;
  {
    std::lock_guard l(mutex_);
    if (state < state_) return nullptr;
    Entry& e = entry_locked(state, options);
    test_now = !pass && (e.set || e.exact_tested * kWalkTestWeight >= admission.estimate);
    const bool current = e.candidates && e.candidates->matrix == view.matrix;
    if (current && (e.candidates->pass || !test_now)) return e.candidates;
    const size_t held = current ? e.candidates->bytes.size() : 0;
    if (gathered_bytes_ - held + admission.estimate * row_bytes > matrix.memory()) return nullptr;
    set = e.set;
  }
  std::vector<uint64_t> listed;
  if (!admission.candidates) {
    QF_ASSIGN_OR_RETURN(listed, index::label_node_ids(store, txn, *options.label));
  }
  const std::vector<uint64_t>& ids = admission.candidates ? *admission.candidates : listed;
  std::optional<NodeFilter> filter;
  if (test_now && !set) {
    std::optional<uint32_t> label_id;
    if (options.label) {
      QF_ASSIGN_OR_RETURN(label_id, store.label_id(txn, *options.label));
    }
    filter.emplace(store, txn, options.label.has_value(), label_id, options);
  }
  auto rows = std::make_shared<SampleRows>();
  rows->matrix = view.matrix;
  rows->dimensions = matrix.dimensions();
  rows->pass = pass || test_now;
  for (size_t i = 0; i < ids.size(); ++i) {
    QF_TRY(graph::check_interrupt_at(options.interrupt, i));
    const uint64_t id = ids[i];
    const size_t r = matrix.find(id);
    if (r == EmbeddingMatrix::npos) continue;
    if (set && test_now && !set->has(id)) continue;
    if (filter && !filter->accept(id)) {
      if (filter->error()) return std::unexpected(std::move(*filter->error()));
      continue;
    }
    const std::string_view row = matrix.row(r);
    rows->ids.push_back(id);
    rows->bytes.insert(rows->bytes.end(), row.begin(), row.end());
    rows->squares.push_back(*matrix.square(r));
  }
  std::lock_guard l(mutex_);
  if (state != state_) return rows;  // a newer state came meanwhile: used once
  Entry& e = entry_locked(state, options);
  if (e.candidates) gathered_bytes_ -= e.candidates->bytes.size();
  e.candidates = rows;
  gathered_bytes_ += rows->bytes.size();
  return rows;
}

VectorResult<Admission> AdmittedSets::admission(const graph::GraphStore& store,
                                                const lmdb::Txn& txn,
                                                const VectorSearchOptions& options) {
  if (!txn.read_only()) return estimate_admission(store, txn, options);
  const uint64_t state = state_of(txn);
  {
    std::lock_guard l(mutex_);
    if (state < state_) return estimate_admission(store, txn, options);
    Entry& e = entry_locked(state, options);
    if (e.admission && e.admission->first == options.k) return e.admission->second;
  }
  QF_ASSIGN_OR_RETURN(Admission a, estimate_admission(store, txn, options));
  std::lock_guard l(mutex_);
  if (state >= state_) entry_locked(state, options).admission.emplace(options.k, a);
  return a;
}

void AdmittedSets::note_tests(const lmdb::Txn& txn, const VectorSearchOptions& options,
                              uint64_t tests) {
  if (!txn.read_only() || tests == 0) return;
  std::lock_guard l(mutex_);
  if (state_of(txn) < state_) return;
  entry_locked(state_of(txn), options).tested += tests;
}

void AdmittedSets::note_exact_tests(const lmdb::Txn& txn, const VectorSearchOptions& options,
                                    uint64_t tests) {
  if (!txn.read_only() || tests == 0) return;
  std::lock_guard l(mutex_);
  if (state_of(txn) < state_) return;
  entry_locked(state_of(txn), options).exact_tested += tests;
}

}  // namespace quilfen::vector
