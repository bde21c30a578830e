/*
 * Serves property reads from an in-memory column set when that set can show exactly the state of
 * the caller's read transaction, and from storage otherwise. Commits leave the changed ids in a
 * log; a later reader takes the log and either re-reads those ids into the set or rebuilds it,
 * then reads under a shared lock. set_lock_ guards the set and set_version_, while log_mu_ guards
 * the log, its versions and the counters; where both are held, set_lock_ is taken first.
 * set_version_ is the state the set shows, and noticed_version_ is the newest state the log
 * accounts for. Answers from the set and from storage are kept alike, so callers need not know
 * which one was used.
 */
#include "columns/column_cache.h"

#include <algorithm>

#include "base/try.h"
#include "csr/snapshot.h"
#include "graph/graph.h"

namespace quilfen::columns {

using graph::GraphError;
using graph::GraphStore;

// ---- The dirty log.

size_t ColumnCache::dirty_limit() const {
  // This is the same bound that note_locked applies, so the two expressions have to change
  // together.
  std::lock_guard<std::mutex> l(log_mu_);
  return std::clamp(tracked_rows_, kMinDirtyLog, kMaxDirtyLog);
}

void ColumnCache::note_dirty(uint64_t id) { note_dirty_many(std::span<const uint64_t>(&id, 1)); }

void ColumnCache::note_dirty_many(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> l(log_mu_);
  note_locked(ids);
}

// The caller must hold log_mu_. Once the set is marked invalidated, further ids are dropped,
// because the coming rebuild reads all records anyway.
void ColumnCache::note_locked(std::span<const uint64_t> ids) {
  if (invalidated_ || ids.empty()) return;
  // The whole batch is counted before anything is inserted, so a batch is never logged in part.
  // While no set is kept, tracked_rows_ is 0 and the lower bound applies.
  if (dirty_ids_.size() + ids.size() > std::clamp(tracked_rows_, kMinDirtyLog, kMaxDirtyLog)) {
    // Re-reading this many ids costs about what a rebuild does.
    invalidated_ = true;
    // Swapping with an empty temporary gives the buffer back, where clear() would keep its
    // capacity.
    std::vector<uint64_t>().swap(dirty_ids_);
    return;
  }
  dirty_ids_.insert(dirty_ids_.end(), ids.begin(), ids.end());
}

void ColumnCache::invalidate() {
  std::lock_guard<std::mutex> l(log_mu_);
  invalidated_ = true;
  std::vector<uint64_t>().swap(dirty_ids_);
  // Unlike fail_refresh, this also lifts the oversized mark, so the next reader may try a build
  // again.
  oversized_.store(false);
}

void ColumnCache::note_commit(uint64_t txn_id, std::span<const uint64_t> ids,
                              std::span<const uint64_t> more_ids, bool drop_all) {
  std::lock_guard<std::mutex> l(log_mu_);
  // A jump in transaction ids means that some commit left no notice here. With noticed_version_ at
  // 5, transaction 6 is logged, but 8 invalidates the set because the ids changed by 7 are
  // unknown. A version of 0 means there is nothing yet to compare with.
  if (drop_all || (noticed_version_ != 0 && txn_id > noticed_version_ + 1)) {
    invalidated_ = true;
    std::vector<uint64_t>().swap(dirty_ids_);
    oversized_.store(false);
  } else {
    note_locked(ids);
    // If the first batch overflowed the log, this call returns at once, since the set is then
    // already invalidated.
    note_locked(more_ids);
  }
  // Notices may arrive out of order; a late one still logs its ids but must not move the version
  // back.
  noticed_version_ = std::max(noticed_version_, txn_id);
}

// Ids and flag are taken and reset under one lock, so an id noted concurrently lands either in
// this result or in the log for the next taker. The caller becomes responsible for applying what
// it took.
ColumnCache::Taken ColumnCache::take_dirty() {
  std::lock_guard<std::mutex> l(log_mu_);
  Taken t;
  t.dirty_ids.swap(dirty_ids_);
  t.invalidated = invalidated_;
  invalidated_ = false;
  return t;
}

// Says only that nothing is waiting in the log; it compares no versions, so the set may still be
// at another state than a given reader's.
bool ColumnCache::is_current_log() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return dirty_ids_.empty() && !invalidated_;
}

size_t ColumnCache::dirty_count() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return dirty_ids_.size();
}

bool ColumnCache::invalidated() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return invalidated_;
}

ColumnSet::Counters ColumnCache::refresh_counters() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return counters_;
}

// ---- Building and refreshing the set.

Result<ColumnSet> ColumnCache::build(const GraphStore& store, const lmdb::ReadTxn& txn,
                                     base::Interrupt* interrupt) const {
  // Records become rows as they are read, so the decoded records are never
  // all held at once.
  if (kind_ == Kind::Edge) return build_edge_column_set(store, txn, capacity_, interrupt);
  return build_node_column_set(store, txn, capacity_, interrupt);
}

// By the time a refresh fails, the log has already been taken and its ids would be lost. Forcing a
// rebuild makes up for them and keeps a half-updated set from being shown.
void ColumnCache::fail_refresh() {
  std::lock_guard<std::mutex> l(log_mu_);
  invalidated_ = true;
  std::vector<uint64_t>().swap(dirty_ids_);
}

// Brings the existing set forward by re-reading ids in txn. The caller holds set_lock_ exclusively
// and there must be a set.
Result<void> ColumnCache::apply(const GraphStore& store, const lmdb::ReadTxn& txn,
                                std::span<const uint64_t> ids) {
  ColumnSet::Counters before = set_->counters();
  auto applied = kind_ == Kind::Edge ? set_->apply_dirty_edges(store, txn, ids)
                                     : set_->apply_dirty_nodes(store, txn, ids);
  {
    std::lock_guard<std::mutex> l(log_mu_);
    // The set's own counters start over with each new set, so only the difference is added to the
    // lasting totals: going from 40 to 47 ids read adds 7. This is done before the failure check,
    // so work done by a failed refresh counts too.
    counters_.ids_read += set_->counters().ids_read - before.ids_read;
    counters_.chunks += set_->counters().chunks - before.chunks;
  }
  if (!applied) fail_refresh();
  return applied;
}

// Called with set_lock_ held exclusively after a build or an update. A set past its limits is
// discarded and the oversized mark sends later readers to storage without another attempt.
bool ColumnCache::install_or_drop() {
  bool keep = set_ && !set_->overflowed();
  if (!keep) {
    set_.reset();
    oversized_.store(true);
  }
  std::lock_guard<std::mutex> l(log_mu_);
  // The row count sets how many dirty ids are worth logging before a rebuild is the better choice.
  tracked_rows_ = keep ? set_->row_count() : 0;
  return keep;
}

// Decides how a set can get to state v, and empties the log only when the answer is Build or Log.
// With noticed_version_ at 7, a reader at 7 gets Log, and a reader at 6 gets None with the log
// left as it was.
std::pair<ColumnCache::Reach, ColumnCache::Taken> ColumnCache::take_for(uint64_t v, bool have_set,
                                                                        bool insist) {
  std::lock_guard<std::mutex> l(log_mu_);
  Taken t;
  auto take = [&] {
    t.dirty_ids.swap(dirty_ids_);
    t.invalidated = invalidated_;
    invalidated_ = false;
  };
  // An invalidated set is rebuilt at v unless the log already holds
  // notices of newer commits (see below).
  if (invalidated_ && noticed_version_ <= v) {
    unreached_version_ = 0;
    take();
    // A build at v covers all commits up to v, noticed or not. Recording that lets note_commit
    // accept v + 1 as the next commit instead of seeing a gap.
    noticed_version_ = v;
    return {Reach::Build, std::move(t)};
  }
  // An invalidated log at this version was handled above, so what is taken here is a plain list of
  // ids.
  if (noticed_version_ == v) {
    unreached_version_ = 0;
    take();
    return {Reach::Log, std::move(t)};
  }
  // The log holds notices of newer commits: they stay for a later reader,
  // and this one reads storage. (A set built now at v could never be brought
  // forward: the log may already have handed over notices of commits
  // between v and the newest.)
  if (noticed_version_ > v) return {Reach::None, std::move(t)};
  // Commits up to v sent no notice yet: a writer of this process between
  // its commit and its notices, or another process. Found again at a later
  // refresh, the same gap is taken for the latter; a full build at v then
  // covers the log's notices too (late notices of commits up to v only
  // re-read their ids).
  if (!have_set || insist ||
      (unreached_version_ != 0 && unreached_version_ <= v &&
       noticed_version_ < unreached_version_)) {
    unreached_version_ = 0;
    take();
    noticed_version_ = v;
    return {Reach::Build, std::move(t)};
  }
  // A gap seen for the first time is only remembered. With noticed_version_ at 5, a reader at 7
  // stores 7 and reads storage; if a reader at 8 still finds 5, the set is built. Had the notices
  // up to 7 come in meanwhile, 8 would be stored instead and the wait would start again.
  unreached_version_ = v;
  return {Reach::None, std::move(t)};
}

// Without insisting, a gap in the notices sends this read to storage instead of forcing a build at
// once.
Result<std::optional<ColumnCache::ReadView>> ColumnCache::refresh_or_oversized(
    const GraphStore& store, const lmdb::ReadTxn& txn, base::Interrupt* interrupt) {
  return bring_to_read_state(store, txn, false, interrupt);
}

// Each round first tries to hand out a current set under the shared lock. Otherwise it advances
// the set under the exclusive lock and goes round again, because the view needs a shared lock. An
// empty result means the caller must do without the set: it is too large, follows a newer state,
// or cannot reach v yet.
Result<std::optional<ColumnCache::ReadView>> ColumnCache::bring_to_read_state(
    const GraphStore& store, const lmdb::ReadTxn& txn, bool insist, base::Interrupt* interrupt) {
  // Builds and re-reads below read in txn, so the set shows exactly the
  // state v.
  const uint64_t v = txn.id();
  for (;;) {
    {
      std::shared_lock<RwLock> r(set_lock_);
      if (oversized_.load()) return std::nullopt;
      // The version alone is not enough, since invalidate() can reject a set without changing
      // set_version_. The returned view takes the lock with it, so the set cannot change while it
      // is being read.
      if (set_ && set_version_ == v && !invalidated())
        return std::optional<ReadView>(ReadView(std::move(r), set_.get()));
    }
    // The shared lock ended with the block above; asking for the exclusive one while still holding
    // it would deadlock. Another thread may have got in between, hence the repeated checks.
    std::unique_lock<RwLock> w(set_lock_);
    if (set_ && set_version_ == v && !invalidated()) continue;  // brought there meanwhile
    // A set is only brought forward, so a reader of an older state has to use storage.
    if (set_ && set_version_ > v) return std::nullopt;
    // Taken before any storage read: ids noted from here on wait for the
    // next round.
    auto [how, taken] = take_for(v, set_ != nullptr, insist);
    if (how == Reach::None) return std::nullopt;
    // Having the full log is no help when there is no set to apply it to, so a missing set leads
    // to a build as well.
    if (!set_ || taken.invalidated || how == Reach::Build) {
      auto built = build(store, txn, interrupt);
      if (!built) {
        // The old set, if there is one, stays in place but is marked invalidated, so it is not
        // shown and the next attempt builds again.
        fail_refresh();
        return std::unexpected(built.error());
      }
      set_ = std::make_unique<ColumnSet>(std::move(*built));
      // Starting over means that, should this set be dropped later, direct reads are counted
      // afresh before another build.
      miss_count_.store(0, std::memory_order_relaxed);
    } else {
      QF_TRY(apply(store, txn, taken.dirty_ids));
    }
    // Reached only after a successful build or update; on failure the set keeps its old version.
    set_version_ = v;
    if (!install_or_drop()) return std::nullopt;
  }
}

// For callers that need the set itself: it insists on a build across a gap in the notices, and
// reports an error where other reads would fall back to storage.
Result<ColumnCache::ReadView> ColumnCache::refresh(const GraphStore& store,
                                                   const lmdb::ReadTxn& txn) {
  QF_ASSIGN_OR_RETURN(auto view, bring_to_read_state(store, txn, true));
  // An empty view does not say why it is empty; the oversized mark tells the size limit apart from
  // a set that has moved past this read.
  if (!view && oversized_.load()) {
    return std::unexpected(
        GraphError::invalid_argument("property columns exceed the 32-bit row or dictionary limit"));
  }
  if (!view) {
    return std::unexpected(GraphError::invalid_argument(
        "property columns already follow a newer state than this read's"));
  }
  return std::move(*view);
}

Result<ColumnCache::ReadView> ColumnCache::refresh(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  return refresh(store, txn);
}

Result<ColumnCache::WriteView> ColumnCache::refresh_existing(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  return refresh_existing(store, txn);
}

Result<void> ColumnCache::materialize(const GraphStore& store, base::Interrupt* interrupt) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  QF_ASSIGN_OR_RETURN(auto view, bring_to_read_state(store, txn, true, interrupt));
  if (!view && oversized_.load()) {
    return std::unexpected(
        GraphError::invalid_argument("property columns exceed the 32-bit row or dictionary limit"));
  }
  // An empty view for a set that follows a newer state still counts as success, because the
  // columns exist and that is all this call is for.
  return {};
}

// Updates a set that is already there and returns it under the exclusive lock. The view is empty
// when there is no set, when the set is newer than txn, or when only a rebuild could bring it to
// this state.
Result<ColumnCache::WriteView> ColumnCache::refresh_existing(const GraphStore& store,
                                                             const lmdb::ReadTxn& txn) {
  {
    // A look under the shared lock spares waiting for the exclusive one when there is no set at
    // all.
    std::shared_lock<RwLock> r(set_lock_);
    if (!set_) return WriteView();
  }
  const uint64_t v = txn.id();
  std::unique_lock<RwLock> w(set_lock_);
  if (!set_ || set_version_ > v) return WriteView();
  if (set_version_ == v && !invalidated()) return WriteView(std::move(w), set_.get());
  // Never builds: a set that cannot be brought to this state is not shown.
  auto [how, taken] = take_for(v, true, false);
  // Here the log was not taken, so the set stays as it is for a later reader.
  if (how == Reach::None) return WriteView();
  if (how == Reach::Build || taken.invalidated) {
    // The log has been taken and the ids in it do not suffice to catch up, so the old set could
    // never become current. It is dropped, and later reads decide whether a new one is worth
    // building.
    set_.reset();
    miss_count_.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> l(log_mu_);
    tracked_rows_ = 0;
    return WriteView();
  }
  QF_TRY(apply(store, txn, taken.dirty_ids));
  set_version_ = v;
  if (!install_or_drop()) return WriteView();
  return WriteView(std::move(w), set_.get());
}

// Decides whether a request for k ids should skip the set. While there is none, the ids asked for
// add up, and once the sum reaches the threshold a build is considered worthwhile. If the
// threshold were 100 and the count 95, a request for 4 ids would read storage (99) and the next
// single one would go to the set (100).
bool ColumnCache::read_directly(size_t k, bool batch) {
  if (oversized_.load()) return true;
  // A large batch goes to the set at once, without adding to the count.
  if (batch && k > kDirectBatchLimit) return false;
  {
    std::shared_lock<RwLock> r(set_lock_);
    if (set_) return false;
  }
  uint64_t before = miss_count_.fetch_add(k, std::memory_order_relaxed);
  // Uses the value fetch_add returned, so concurrent callers each judge their own total.
  return before + k < kMissThreshold;
}

// ---- Reads.

namespace {

// A property of a stored property object: null when it is missing or the
// object is not a map.
Value property_of(const Value& props, std::string_view name) {
  const Value* v = props.find(name);
  return v ? *v : Value();
}

// What storage holds for one id.
struct Stored {
  std::optional<Value> props;  // nullopt: no record
  bool issued = false;         // without a record: the id counter handed it out once
};

// The records of ids as txn sees them; for ids without one, whether they
// were ever handed out.
Result<std::vector<Stored>> read_stored(const GraphStore& store, const lmdb::Txn& txn,
                                        ColumnCache::Kind kind, std::span<const uint64_t> ids) {
  auto fetched = kind == ColumnCache::Kind::Edge ? fetch_edge_properties(store, txn, ids)
                                                 : fetch_node_properties(store, txn, ids);
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<Stored> out(ids.size());
  // The counter is read at most once, and only when some id has no record.
  std::optional<uint64_t> next_id;
  for (size_t i = 0; i < ids.size(); ++i) {
    out[i].props = std::move((*fetched)[i]);
    if (out[i].props) continue;
    if (!next_id) {
      QF_ASSIGN_OR_RETURN(
          next_id, store.read_counter(
                       txn, kind == ColumnCache::Kind::Edge ? "next_edge_id" : "next_node_id"));
    }
    // With a counter of 10, id 7 without a record was deleted, while id 12 was never handed out.
    out[i].issued = ids[i] < *next_id;
  }
  return out;
}

Result<std::optional<Value>> lookup_stored(const GraphStore& store, const lmdb::Txn& txn,
                                           ColumnCache::Kind kind, uint64_t id,
                                           std::string_view name) {
  auto fetched = kind == ColumnCache::Kind::Edge ? fetch_edge_properties(store, txn, {&id, 1})
                                                 : fetch_node_properties(store, txn, {&id, 1});
  if (!fetched) return std::unexpected(fetched.error());
  // An empty optional means there is no record; a record that lacks the property gives a null
  // value instead.
  if (!(*fetched)[0]) return std::optional<Value>();
  return std::optional<Value>(property_of(*(*fetched)[0], name));
}

// lookup and lookup_edge from a current set; an id without a row is looked
// up in storage (see the header comment).
Result<std::optional<Value>> lookup_in(ColumnCache& cache, const GraphStore& store,
                                       const lmdb::ReadTxn& txn, ColumnCache::Kind kind,
                                       uint64_t id, std::string_view name,
                                       base::Interrupt* interrupt) {
  {
    // The view lives only in this block, so the set's lock is released before the storage lookup
    // below.
    QF_ASSIGN_OR_RETURN(auto view, cache.refresh_or_oversized(store, txn, interrupt));
    if (view) {
      auto row = (*view)->row_of(id);
      // A row without the property becomes a null value, matching what lookup_stored returns for
      // such a record.
      if (row) return std::optional<Value>((*view)->value(*row, name).value_or(Value()));
    }
  }
  return lookup_stored(store, txn, kind, id, name);
}

// A deleted node reads as null, but a single id that was never issued fails the whole request with
// NodeNotFound.
Result<std::vector<Value>> gather_values_stored(const GraphStore& store, const lmdb::Txn& txn,
                                                std::span<const uint64_t> ids,
                                                std::string_view name) {
  QF_ASSIGN_OR_RETURN(auto stored, read_stored(store, txn, ColumnCache::Kind::Node, ids));
  std::vector<Value> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (stored[i].props) {
      out.push_back(property_of(*stored[i].props, name));
    } else if (stored[i].issued) {
      out.emplace_back();
    } else {
      return std::unexpected(GraphError::node_not_found(ids[i]));
    }
  }
  return out;
}

Result<GatheredColumn> gather_stored(const GraphStore& store, const lmdb::Txn& txn,
                                     std::span<const uint64_t> ids, std::string_view name) {
  QF_ASSIGN_OR_RETURN(auto stored, read_stored(store, txn, ColumnCache::Kind::Node, ids));
  std::vector<Record> records;
  records.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (stored[i].props) {
      records.emplace_back(ids[i], std::move(*stored[i].props));
    } else if (stored[i].issued) {
      records.emplace_back(ids[i], Value());  // deleted meanwhile: no properties
    }
  }
  // A temporary set of just the requested rows; ids that never existed have
  // no row there and fail with NodeNotFound.
  ColumnSet temp = ColumnSet::build(records, name);
  return temp.gather_encoded(ids, name);
}

// Whether each id's node holds a non-null value of the property, from storage.
Result<std::vector<bool>> nonnull_stored(const GraphStore& store, const lmdb::Txn& txn,
                                         std::span<const uint64_t> ids, std::string_view name) {
  QF_ASSIGN_OR_RETURN(auto fetched, fetch_node_properties(store, txn, ids));
  std::vector<bool> out(ids.size(), false);
  for (size_t i = 0; i < ids.size(); ++i) {
    // An id without a record stays false whether it was deleted or never existed; unlike the
    // gathers, this raises no error.
    if (!fetched[i]) continue;
    const Value* v = fetched[i]->find(name);
    out[i] = v != nullptr && !v->is_null();
  }
  return out;
}

}  // namespace

Result<std::optional<Value>> ColumnCache::lookup(const graph::Graph& graph, const lmdb::Txn* txn,
                                                 uint64_t id, std::string_view name) {
  ColumnCache& cache = *graph.node_columns;
  // Declared at this level so that a transaction read_in places here outlasts all uses of read.
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, graph.store->read_in(txn, own));
  if (cache.read_directly(1, false))
    return lookup_stored(*graph.store, *read, Kind::Node, id, name);
  return lookup_in(cache, *graph.store, *read, Kind::Node, id, name, nullptr);
}

// There is no read_directly step for relationships: even a first single lookup goes to the set and
// may build it.
Result<std::optional<Value>> ColumnCache::lookup_edge(const graph::Graph& graph,
                                                      const lmdb::Txn* txn, uint64_t id,
                                                      std::string_view name,
                                                      base::Interrupt* interrupt) {
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, graph.store->read_in(txn, own));
  return lookup_in(*graph.edge_columns, *graph.store, *read, Kind::Edge, id, name, interrupt);
}

namespace {

// The gathers of relationship properties: put(i, value) for each id in
// order, value nullopt when ids[i] is no relationship. Ids with a row in
// the edge set are read from it under one lock; the rest from storage.
template <class Put>
Result<void> gather_edges_with(const graph::Graph& graph, const lmdb::Txn* txn,
                               std::span<const uint64_t> ids, std::string_view name,
                               base::Interrupt* interrupt, Put put) {
  const GraphStore& store = *graph.store;
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, store.read_in(txn, own));
  // Holds indexes into ids, not the ids themselves, so results from storage go back to their own
  // places.
  std::vector<size_t> missing;
  {
    QF_ASSIGN_OR_RETURN(auto view,
                        graph.edge_columns->refresh_or_oversized(store, *read, interrupt));
    if (!view) {
      for (size_t i = 0; i < ids.size(); ++i) missing.push_back(i);
    } else {
      const ColumnSet& set = view->set();
      const TypedColumn* col = set.column(name);
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < ids.size(); ++i) {
        // Asks for the row 16 ids ahead so that its data may be in cache when the loop gets there.
        // This is a hint only and does not affect the result.
        if (col && i + kAhead < ids.size()) {
          if (auto ahead = set.row_of(ids[i + kAhead])) col->prefetch(*ahead);
        }
        auto row = set.row_of(ids[i]);
        if (!row) {
          missing.push_back(i);
          continue;
        }
        std::optional<Value> v = col ? col->value_at(*row) : std::nullopt;
        // The id has a row, so a missing value is passed on as null; nullopt is reserved for ids
        // that are no relationship.
        put(i, v ? std::move(v) : std::optional<Value>(Value()));
      }
    }
  }
  // These calls come after those for ids with a row. If only the middle one of three ids has no
  // row, put runs for 0, 2, then 1, so callbacks must go by i and not by call order.
  for (size_t i : missing) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> v,
                        lookup_stored(store, *read, ColumnCache::Kind::Edge, ids[i], name));
    put(i, std::move(v));
  }
  return {};
}

}  // namespace

Result<std::vector<std::optional<Value>>> ColumnCache::gather_edges(const graph::Graph& graph,
                                                                    const lmdb::Txn* txn,
                                                                    std::span<const uint64_t> ids,
                                                                    std::string_view name,
                                                                    base::Interrupt* interrupt) {
  std::vector<std::optional<Value>> out(ids.size());
  QF_TRY(gather_edges_with(graph, txn, ids, name, interrupt,
                           [&](size_t i, std::optional<Value>&& v) { out[i] = std::move(v); }));
  return out;
}

// For ids with a row, visit runs while the shared lock on the edge set is held, so it must not
// start anything that needs that lock exclusively.
Result<void> ColumnCache::visit_edges(const graph::Graph& graph, const lmdb::Txn* txn,
                                      std::span<const uint64_t> ids, std::string_view name,
                                      base::Interrupt* interrupt, const EdgeVisit& visit) {
  return gather_edges_with(graph, txn, ids, name, interrupt, visit);
}

Result<ColumnCache::EdgeValues> ColumnCache::gather_edge_values(const graph::Graph& graph,
                                                                const lmdb::Txn* txn,
                                                                std::span<const uint64_t> ids,
                                                                std::string_view name,
                                                                base::Interrupt* interrupt) {
  EdgeValues out;
  out.values.resize(ids.size());
  QF_TRY(
      gather_edges_with(graph, txn, ids, name, interrupt, [&](size_t i, std::optional<Value>&& v) {
        if (v) {
          out.values[i] = std::move(*v);
        } else if (!out.unknown || i < *out.unknown) {
          out.unknown = i;
        }
      }));
  return out;
}

Result<std::vector<Value>> ColumnCache::gather_for_filter(const graph::Graph& graph,
                                                          const lmdb::Txn* txn,
                                                          std::span<const uint64_t> ids,
                                                          std::string_view name,
                                                          base::Interrupt* interrupt) {
  ColumnCache& cache = *graph.node_columns;
  const GraphStore& store = *graph.store;
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, store.read_in(txn, own));
  // An empty request still counts as one, so it moves the miss count like a single lookup.
  if (cache.read_directly(std::max<size_t>(ids.size(), 1), true))
    return gather_values_stored(store, *read, ids, name);
  std::vector<Value> out(ids.size());
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  {
    QF_ASSIGN_OR_RETURN(auto view, cache.refresh_or_oversized(store, *read, interrupt));
    if (!view) return gather_values_stored(store, *read, ids, name);
    // A null column means no row has the property; rows found below then keep the null already in
    // out.
    const TypedColumn* col = (*view)->column(name);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto row = (*view)->row_of(ids[i]);
      if (!row) {
        missing.push_back(ids[i]);
        missing_at.push_back(i);
      } else if (col != nullptr) {
        if (auto v = col->value_at(*row)) out[i] = std::move(*v);
      }
    }
  }
  if (!missing.empty()) {
    QF_ASSIGN_OR_RETURN(auto found, gather_values_stored(store, *read, missing, name));
    // Storage answers follow the order of missing, and missing_at leads each one back to its place
    // in the request.
    for (size_t j = 0; j < missing.size(); ++j) out[missing_at[j]] = std::move(found[j]);
  }
  return out;
}

Result<GatheredColumn> ColumnCache::gather(const graph::Graph& graph, const lmdb::Txn* txn,
                                           std::span<const uint64_t> ids, std::string_view name,
                                           base::Interrupt* interrupt) {
  ColumnCache& cache = *graph.node_columns;
  const GraphStore& store = *graph.store;
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, store.read_in(txn, own));
  if (cache.read_directly(std::max<size_t>(ids.size(), 1), true))
    return gather_stored(store, *read, ids, name);
  {
    QF_ASSIGN_OR_RETURN(auto view, cache.refresh_or_oversized(store, *read, interrupt));
    if (!view) return gather_stored(store, *read, ids, name);
    // Encoded codes from the set and from a temporary set cannot be mixed, so the set is used only
    // if it has a row for every id.
    bool all_rows = true;
    for (size_t i = 0; i < ids.size() && all_rows; ++i) {
      // A run of one id (an expansion's source) is looked up once.
      if (i > 0 && ids[i] == ids[i - 1]) continue;
      all_rows = (*view)->row_of(ids[i]).has_value();
    }
    if (all_rows) return (*view)->gather_encoded(ids, name);
  }
  // The set lags behind storage for some id: answer this request from
  // storage as a whole, so codes stay consistent.
  return gather_stored(store, *read, ids, name);
}

// Narrows a mask over snapshot positions to the nodes with a non-null value. An empty answer means
// nothing was removed and the caller can keep its mask; for mask 1,0,1 where only the first node
// has a value, the answer is 1,0,0.
Result<std::optional<std::vector<uint8_t>>> ColumnCache::filter_mask_nonnull(
    const graph::Graph& graph, const lmdb::Txn* txn, const csr::CsrSnapshot& snapshot,
    std::span<const uint8_t> mask, std::string_view name, base::Interrupt* interrupt) {
  using Answer = std::optional<std::vector<uint8_t>>;
  std::vector<uint64_t> members;
  std::vector<size_t> positions;
  // Stops at the shorter of the two lengths, and bytes other than 1 count as not selected.
  for (size_t p = 0; p < mask.size() && p < snapshot.node_ids.size(); ++p) {
    if (mask[p] != 1) continue;
    members.push_back(snapshot.node_ids[p]);
    positions.push_back(p);
  }
  if (members.empty()) return Answer();

  ColumnCache& cache = *graph.node_columns;
  const GraphStore& store = *graph.store;
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, store.read_in(txn, own));
  std::vector<bool> has(members.size(), false);
  bool direct = cache.read_directly(members.size(), true);
  if (!direct) {
    std::vector<uint64_t> missing;
    std::vector<size_t> missing_at;
    {
      QF_ASSIGN_OR_RETURN(auto view, cache.refresh_or_oversized(store, *read, interrupt));
      if (!view) {
        // Only noted here, so the storage read happens after this block and covers all members at
        // once.
        direct = true;
      } else {
        const TypedColumn* col = (*view)->column(name);
        for (size_t i = 0; i < members.size(); ++i) {
          auto row = (*view)->row_of(members[i]);
          if (!row) {
            missing.push_back(members[i]);
            missing_at.push_back(i);
          } else {
            has[i] = col != nullptr && !col->is_null(*row);
          }
        }
      }
    }
    if (!missing.empty()) {
      QF_ASSIGN_OR_RETURN(auto found, nonnull_stored(store, *read, missing, name));
      for (size_t j = 0; j < missing.size(); ++j) has[missing_at[j]] = found[j];
    }
  }
  if (direct) {
    QF_ASSIGN_OR_RETURN(auto found, nonnull_stored(store, *read, members, name));
    has = std::move(found);
  }
  if (std::all_of(has.begin(), has.end(), [](bool b) { return b; })) return Answer();
  // Same length as the input mask; positions that were not selected or lie past the snapshot's
  // nodes are 0.
  std::vector<uint8_t> out(mask.size(), 0);
  for (size_t i = 0; i < members.size(); ++i) {
    if (has[i]) out[positions[i]] = 1;
  }
  return Answer(std::move(out));
}

// Goes through refresh_existing, so asking for a range never builds a set. An empty answer can
// therefore mean just that no set could be shown at this state, not that the property has no
// values.
Result<std::optional<std::pair<Value, Value>>> ColumnCache::value_range(const graph::Graph& graph,
                                                                        const lmdb::Txn* txn,
                                                                        std::string_view name) {
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, graph.store->read_in(txn, own));
  QF_ASSIGN_OR_RETURN(auto view, graph.node_columns->refresh_existing(*graph.store, *read));
  if (!view) return std::optional<std::pair<Value, Value>>();
  return view.set()->histogram_bounds(name);
}

}  // namespace quilfen::columns
