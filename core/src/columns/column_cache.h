// ColumnCache: the in-memory property columns of nodes or of edges, and the
// reads that go through them.
//
// The Graph holds two caches, node_columns and edge_columns. Each owns at
// most one built ColumnSet under a read-write lock. Committed writes never
// touch the set: they record the changed ids in a dirty log (note_dirty,
// note_dirty_many) or mark the set as untrustworthy (invalidate); the next
// reader applies the log (re-reading only those ids) or rebuilds. The write
// paths take only the log's mutex, so a commit never waits for a scan.
//
// The log is bounded: once it holds more ids than the set has rows (at
// least kMinDirtyLog, at most kMaxDirtyLog), applying it would cost about
// as much as a rebuild, so it is dropped and the cache invalidated. A
// process that writes for hours without reading a column keeps at most
// that many ids.
//
// The node cache answers small requests (at most kDirectBatchLimit ids)
// straight from storage while it has no set, until kMissThreshold ids have
// been served that way; then, or on a larger batch, it builds the set. The
// edge cache is built on first use.
//
// Storage is the only source of truth, and the set may lag behind it for a
// moment (a writer commits before it publishes its notice). An id the set
// has no row for is therefore looked up in storage before it is reported
// missing, so a reader never fails on a node a concurrent writer created.
// An id that was handed out by the id counter but whose record is gone
// reads as absent (a node a concurrent writer deleted); only an id that
// never existed fails a gather with NodeNotFound.
//
// A set that would pass the 32-bit row or dictionary limits is not kept:
// the cache then serves every request from storage, until invalidated.
//
// Versions. The set records the committed state it shows (an LMDB
// transaction id) and the log the newest commit whose notices it holds
// (note_commit). A read uses the set only when it shows exactly the state
// the read's transaction sees (the statement's read transaction, passed by
// the caller; without one, or for a writer, a read transaction begun for
// the call); the set is
// brought there only when the log accounts for exactly that state, or by a
// full build when commits nobody noticed (another process's) stay
// unaccounted for. Every other read is served from storage in the read's
// own transaction.
//
// Lock order: the set's read-write lock, then the log's mutex; the mutex is
// never held while waiting for the read-write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "columns/column_set.h"
#include "columns/rw_lock.h"
#include "graph/error.h"
#include "json/value.h"

namespace quilfen::graph {
struct Graph;
class GraphStore;
}  // namespace quilfen::graph
namespace quilfen::csr {
struct CsrSnapshot;
}

namespace quilfen::columns {

// A batch of more ids never reads storage directly.
inline constexpr size_t kDirectBatchLimit = 1024;
// Direct reads stop once this many ids have been served that way.
inline constexpr uint64_t kMissThreshold = 4096;
// Bounds of the dirty log (see the header comment).
inline constexpr size_t kMinDirtyLog = 4096;
inline constexpr size_t kMaxDirtyLog = size_t{1} << 20;

class ColumnCache {
 public:
  enum class Kind : uint8_t { Node, Edge };

  explicit ColumnCache(Kind kind = Kind::Node, Capacity capacity = {})
      : kind_(kind), capacity_(capacity) {}
  ColumnCache(const ColumnCache&) = delete;
  ColumnCache& operator=(const ColumnCache&) = delete;

  // ---- Notices of the write paths (never fail, never wait for a refresh).

  // Records one changed entity id, unless the cache is invalidated.
  void note_dirty(uint64_t id);
  // Records changed ids in order, unless the cache is invalidated; an empty
  // list changes nothing.
  void note_dirty_many(std::span<const uint64_t> ids);
  // Marks the set unusable until rebuilt; empties the dirty log.
  void invalidate();
  // The notices of one commit with LMDB id `txn_id`, in one step: its
  // changed ids (or, with `drop_all`, the whole set is invalidated). A
  // commit in between that sent no notices invalidates the set too.
  void note_commit(uint64_t txn_id, std::span<const uint64_t> ids,
                   std::span<const uint64_t> more_ids, bool drop_all);

  // Takes the dirty log and the invalidated flag, leaving an empty log and a
  // clear flag behind (used by refreshers under the set's write lock).
  struct Taken {
    std::vector<uint64_t> dirty_ids;
    bool invalidated = false;
  };
  Taken take_dirty();

  // Copies of the log state, for readers that only test currency.
  bool is_current_log() const;
  size_t dirty_count() const;
  bool invalidated() const;
  // The number of ids the log may hold before it is dropped.
  size_t dirty_limit() const;

  // Ids served directly from storage while no set existed (node cache).
  std::atomic<uint64_t>& miss_count() { return miss_count_; }
  // Whether the data passed the 32-bit limits (every read goes to storage).
  bool oversized() const { return oversized_.load(); }
  // Storage reads of dirty-id refreshes since the cache was created.
  ColumnSet::Counters refresh_counters() const;

  // ---- Access to the set.

  // The current set under the read lock; the lock goes with the view.
  class ReadView {
   public:
    const ColumnSet& set() const { return *set_; }
    const ColumnSet* operator->() const { return set_; }

   private:
    friend class ColumnCache;
    ReadView(std::shared_lock<RwLock> lock, const ColumnSet* set)
        : lock_(std::move(lock)), set_(set) {}
    std::shared_lock<RwLock> lock_;
    const ColumnSet* set_;
  };

  // The set (or none) under the write lock, held only when a set is given.
  class WriteView {
   public:
    WriteView() = default;
    ColumnSet* set() const { return set_; }
    explicit operator bool() const { return set_ != nullptr; }

   private:
    friend class ColumnCache;
    WriteView(std::unique_lock<RwLock> lock, ColumnSet* set) : lock_(std::move(lock)), set_(set) {}
    std::unique_lock<RwLock> lock_;
    ColumnSet* set_ = nullptr;
  };

  // Brings the set to the state `txn` sees (a full build
  // when none exists or it was invalidated, else the logged ids are
  // re-read) and returns it under the read lock. On failure the cache is left invalidated and no
  // lock is held. A cache whose data passed the 32-bit limits, or whose set already shows a newer
  // state than the read's, fails with InvalidArgument.
  Result<ReadView> refresh(const graph::GraphStore& store, const lmdb::ReadTxn& txn);
  // The same for the newest committed state, read in a transaction of its
  // own (callers outside any statement: tests, benchmarks).
  Result<ReadView> refresh(const graph::GraphStore& store);
  // Brings the set up to date now (to the newest commit, in a read
  // transaction of its own), for callers outside any statement that read
  // nothing from it. A set already showing a newer state is up to date:
  // another reader moved it on meanwhile.
  // `interrupt` (here and below; may be null) is the statement's: a build
  // asked to stop fails with GraphError::interrupted() and leaves the cache
  // invalidated.
  Result<void> materialize(const graph::GraphStore& store, base::Interrupt* interrupt = nullptr);
  // refresh, or nullopt when the data passed the 32-bit limits or the set
  // cannot show the state the calling thread reads (see Versions): the
  // request is then served from storage.
  Result<std::optional<ReadView>> refresh_or_oversized(const graph::GraphStore& store,
                                                       const lmdb::ReadTxn& txn,
                                                       base::Interrupt* interrupt = nullptr);
  // Never builds: no set (none exists, or an invalidated one was dropped)
  // or the current set under the write lock.
  Result<WriteView> refresh_existing(const graph::GraphStore& store, const lmdb::ReadTxn& txn);
  Result<WriteView> refresh_existing(const graph::GraphStore& store);

  // ---- Reads (node cache of the graph unless named otherwise). `txn` is
  // the caller's transaction: the reads show the state it sees when it is a
  // read transaction; when it is null or a writer's they read in a read
  // transaction begun for the call (the committed state).

  // The property of a node: nullopt when the node does not exist, null when
  // it lacks the property (or holds null), else a copy of the value.
  static Result<std::optional<Value>> lookup(const graph::Graph& graph, const lmdb::Txn* txn,
                                             uint64_t id, std::string_view name);
  // The same for a relationship, from the edge cache (built on first use;
  // `interrupt` as for materialize).
  static Result<std::optional<Value>> lookup_edge(const graph::Graph& graph, const lmdb::Txn* txn,
                                                  uint64_t id, std::string_view name,
                                                  base::Interrupt* interrupt = nullptr);
  // lookup_edge over many relationships: one answer per id in order, under
  // one lock.
  static Result<std::vector<std::optional<Value>>> gather_edges(
      const graph::Graph& graph, const lmdb::Txn* txn, std::span<const uint64_t> ids,
      std::string_view name, base::Interrupt* interrupt = nullptr);
  // lookup_edge over many relationships without keeping the values:
  // visit(i, value) once for each id, value nullopt when ids[i] is no
  // relationship. The ids the columns hold are visited in order under one
  // lock, then any others, read from storage.
  using EdgeVisit = std::function<void(size_t, std::optional<Value>&&)>;
  static Result<void> visit_edges(const graph::Graph& graph, const lmdb::Txn* txn,
                                  std::span<const uint64_t> ids, std::string_view name,
                                  base::Interrupt* interrupt, const EdgeVisit& visit);
  // gather_edges for a caller that needs every id to be a relationship:
  // one value per id in order (null where absent) without the optional
  // around each, and the position of the first id that is none.
  struct EdgeValues {
    std::vector<Value> values;
    std::optional<size_t> unknown;
  };
  static Result<EdgeValues> gather_edge_values(const graph::Graph& graph, const lmdb::Txn* txn,
                                               std::span<const uint64_t> ids, std::string_view name,
                                               base::Interrupt* interrupt = nullptr);
  // One value per id in order (null where absent); NodeNotFound with the
  // first id that never was a node.
  static Result<std::vector<Value>> gather_for_filter(const graph::Graph& graph,
                                                      const lmdb::Txn* txn,
                                                      std::span<const uint64_t> ids,
                                                      std::string_view name,
                                                      base::Interrupt* interrupt = nullptr);
  // The property over ids, dictionary-encoded; NodeNotFound as above.
  static Result<GatheredColumn> gather(const graph::Graph& graph, const lmdb::Txn* txn,
                                       std::span<const uint64_t> ids, std::string_view name,
                                       base::Interrupt* interrupt = nullptr);
  // Narrows a mask over the snapshot's node positions (byte 1 marks a
  // member) to members whose node has a non-null value of the property;
  // nullopt when there is no member or every member has one.
  static Result<std::optional<std::vector<uint8_t>>> filter_mask_nonnull(
      const graph::Graph& graph, const lmdb::Txn* txn, const csr::CsrSnapshot& snapshot,
      std::span<const uint8_t> mask, std::string_view name, base::Interrupt* interrupt = nullptr);
  // (lowest, highest) of a node property's histogram; never builds a set.
  static Result<std::optional<std::pair<Value, Value>>> value_range(const graph::Graph& graph,
                                                                    const lmdb::Txn* txn,
                                                                    std::string_view name);

 private:
  // Whether a request for k ids is served from storage (node cache).
  bool read_directly(size_t k, bool batch);
  // How the set can reach the state v, and the log taken for it (under
  // the log's mutex, so notices of later commits stay for later).
  enum class Reach : uint8_t { None, Log, Build };
  // With `insist`, commits that sent no notice lead to a build at once.
  std::pair<Reach, Taken> take_for(uint64_t v, bool have_set, bool insist);
  // refresh_or_oversized; with `insist` (refresh) a set that could be
  // built at the read's state is built rather than the request sent to
  // storage.
  Result<std::optional<ReadView>> bring_to_read_state(const graph::GraphStore& store,
                                                      const lmdb::ReadTxn& txn, bool insist,
                                                      base::Interrupt* interrupt = nullptr);
  // Appends ids to the log (its mutex held), or drops the log past its bound.
  void note_locked(std::span<const uint64_t> ids);
  // A full build of the kind's set.
  Result<ColumnSet> build(const graph::GraphStore& store, const lmdb::ReadTxn& txn,
                          base::Interrupt* interrupt) const;
  // Applies changed ids to the set (held under the write lock); a failure
  // leaves the cache invalidated.
  Result<void> apply(const graph::GraphStore& store, const lmdb::ReadTxn& txn,
                     std::span<const uint64_t> ids);
  // After a build or an application, under the write lock: keeps the set
  // or, when it overflowed, drops it and switches to direct reads.
  bool install_or_drop();
  void fail_refresh();

  const Kind kind_;
  const Capacity capacity_;

  RwLock set_lock_;
  std::unique_ptr<ColumnSet> set_;

  // Under set_lock_: the state the set shows.
  uint64_t set_version_ = 0;

  mutable std::mutex log_mu_;
  std::vector<uint64_t> dirty_ids_;
  bool invalidated_ = false;
  // The newest commit whose notices the log holds (or a build covered).
  uint64_t noticed_version_ = 0;
  // A read state the log did not reach yet; still unreached at a later
  // refresh, it is taken for a commit without notices.
  uint64_t unreached_version_ = 0;
  size_t tracked_rows_ = 0;  // rows of the set, for the log's bound
  ColumnSet::Counters counters_;

  std::atomic<uint64_t> miss_count_{0};
  std::atomic<bool> oversized_{false};
};

}  // namespace quilfen::columns
