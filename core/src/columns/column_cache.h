// ColumnCache: the in-memory property columns of nodes or of edges.
//
// The Graph holds two caches, node_columns and edge_columns. Each owns at
// most one built ColumnSet under a read-write lock. Committed writes never
// touch the set: they record the changed ids in a dirty log (note_dirty,
// note_dirty_many) or mark the set as untrustworthy (invalidate); the next
// reader applies the log or rebuilds. The write paths take only the log's
// mutex, so a commit never waits for a scan.
//
// Lock order: the set's read-write lock, then the log's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

namespace quilfen::columns {

class ColumnSet;  // built by the column builder

class ColumnCache {
 public:
  ColumnCache() = default;
  ColumnCache(const ColumnCache&) = delete;
  ColumnCache& operator=(const ColumnCache&) = delete;

  // Records one changed entity id, unless the cache is invalidated.
  void note_dirty(uint64_t id);
  // Records changed ids in order, unless the cache is invalidated; an empty
  // list changes nothing.
  void note_dirty_many(std::span<const uint64_t> ids);
  // Marks the set unusable until rebuilt; empties the dirty log.
  void invalidate();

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

  // The built set, guarded by set_lock.
  std::shared_mutex& set_lock() { return set_lock_; }
  std::shared_ptr<ColumnSet>& set() { return set_; }
  // Ids served directly from storage while no set existed.
  std::atomic<uint64_t>& miss_count() { return miss_count_; }

 private:
  std::shared_mutex set_lock_;
  std::shared_ptr<ColumnSet> set_;

  mutable std::mutex log_mu_;
  std::vector<uint64_t> dirty_ids_;
  bool invalidated_ = false;

  std::atomic<uint64_t> miss_count_{0};
};

}  // namespace quilfen::columns
