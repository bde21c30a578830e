#include "csr/build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "base/huge_pages.h"
#include "base/try.h"
#include "base/workers.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/store.h"
#include "lmdb/map_populate.h"

namespace quilfen::csr {

using graph::GraphError;
using graph::Result;

namespace {

constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

// Keys or records read between two looks at the statement's interrupt.
constexpr uint64_t kReadsPerCheck = 4096;

Result<uint64_t> decode_key(std::string_view key) {
  if (key.size() < 8)
    return std::unexpected(
        GraphError::storage(graph::StorageError::decoding("key shorter than 8 bytes")));
  return graph::get_be64(key.data());
}

// Node id -> position during the build. Ids are usually dense (allocated from
// one counter and rarely deleted), so a direct table serves most lookups;
// sparse id ranges fall back to a binary search of the sorted ids.
class PositionLookup {
 public:
  explicit PositionLookup(const std::vector<uint64_t>& ids) : ids_(ids) {
    if (ids.empty()) return;
    base_ = ids.front();
    uint64_t span = ids.back() - base_ + 1;
    if (span > 4 * ids.size() + 1024) return;
    table_.assign(span, kNoPosition);
    for (size_t p = 0; p < ids.size(); ++p) table_[ids[p] - base_] = static_cast<uint32_t>(p);
    dense_ = true;
  }

  uint32_t find(uint64_t id) const {
    if (dense_) {
      if (id < base_ || id - base_ >= table_.size()) return kNoPosition;
      return table_[id - base_];
    }
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it == ids_.end() || *it != id ? kNoPosition : static_cast<uint32_t>(it - ids_.begin());
  }

 private:
  const std::vector<uint64_t>& ids_;
  std::vector<uint32_t> table_;
  uint64_t base_ = 0;
  bool dense_ = false;
};

// How many pieces a pass over n items is cut into: one without helper
// threads, else several per thread so that uneven pieces even out.
size_t chunk_count(uint64_t n, uint32_t threads) {
  if (threads <= 1 || n < 2) return 1;
  return static_cast<size_t>(std::min<uint64_t>(n, uint64_t{threads} * 8));
}

// Runs work in two stages over chunks 0..count-1 on up to `threads`
// threads: first(txn, chunk) for every chunk, then second(txn, chunk),
// where chunk c's second stage may start once the first stage of chunks
// 0..c has ended. When it has, ready(c) is called, for c = 0, 1, ... in
// order, under a lock; it returns false when chunk c cannot be placed,
// which ends the chunk with a Corrupt error. A worker takes a second stage
// whenever one is ready, so the second stage of early chunks runs while
// later chunks are still in their first: with a first stage that waits on
// memory (faulting in pages), the second one's work gets done meanwhile.
// The first failure of the first stage in chunk order is returned, else
// the first failure of the second; chunks after a failed first stage get
// no second stage. The calling thread reads in `txn`; every other worker
// opens its own read transaction and takes chunks only when that shows the
// same committed state (the same transaction id), so the whole build reads
// exactly one state whatever writers do meanwhile.
template <typename First, typename Ready, typename Second>
Result<void> read_chunks_in_stages(const graph::GraphStore& store, const lmdb::Txn& txn,
                                   uint32_t threads, size_t count, First first, Ready ready,
                                   Second second) {
  std::vector<Result<void>> firsts(count), seconds(count);
  std::vector<char> first_done(count, 0);
  std::mutex mu;
  std::condition_variable cv;
  size_t firsts_ended = 0;  // chunks whose first stage has ended
  size_t released = 0;      // chunks [0, released) have passed `ready`
  size_t next_second = 0;   // chunks [0, next_second) were handed a second stage
  base::ChunkQueue queue(count);
  auto guarded = [](auto& stage, const lmdb::Txn& t, size_t c) -> Result<void> {
    try {
      return stage(t, c);
    } catch (const std::bad_alloc&) {
      return std::unexpected(GraphError::internal("out of memory"));
    }
  };
  const size_t state = mdb_txn_id(txn.raw());
  const auto workers = static_cast<uint32_t>(std::min<size_t>(threads, count));
  base::run_workers(workers, [&](uint32_t worker) {
    std::optional<lmdb::ReadTxn> own;
    if (worker != 0) {
      auto t = store.begin_read();
      if (!t || mdb_txn_id(t->raw()) != state) return;
      own.emplace(std::move(*t));
    }
    const lmdb::Txn& t = own ? static_cast<const lmdb::Txn&>(*own) : txn;
    for (;;) {
      size_t c;
      {
        std::unique_lock lock(mu);
        if (next_second < released) {
          c = next_second++;
          lock.unlock();
          seconds[c] = guarded(second, t, c);
          continue;
        }
      }
      if (queue.take(c)) {
        Result<void> r = guarded(first, t, c);
        std::lock_guard lock(mu);
        firsts[c] = std::move(r);
        first_done[c] = 1;
        ++firsts_ended;
        for (; released < count && first_done[released] && firsts[released]; ++released) {
          if (!ready(released)) {
            firsts[released] =
                std::unexpected(GraphError::corrupt("adjacency changed during the snapshot build"));
            break;
          }
        }
        cv.notify_all();
        continue;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return next_second < released || firsts_ended == count; });
      if (next_second >= released) return;
    }
  });
  for (Result<void>& r : firsts)
    if (!r) return r;
  for (Result<void>& r : seconds)
    if (!r) return r;
  return {};
}

// Runs visit(txn, chunk) for chunks 0..count-1 on up to `threads` threads,
// as read_chunks_in_stages does its first stage. The first failure in chunk
// order is returned, which is the one a single pass in key order would
// meet.
template <typename Visit>
Result<void> read_chunks(const graph::GraphStore& store, const lmdb::Txn& txn, uint32_t threads,
                         size_t count, Visit visit) {
  return read_chunks_in_stages(
      store, txn, threads, count, visit, [](size_t) { return true; },
      [](const lmdb::Txn&, size_t) { return Result<void>{}; });
}

// Calls visit(key, cursor, first value) for each key of `db` from `from`
// (the first key when empty) up to, not including, `to` (the end when
// empty), in key order; the cursor stands on the key's first value. Stops
// with GraphError::interrupted() once `interrupt` (may be null) asks.
template <typename Visit>
Result<void> walk_keys(const lmdb::Txn& txn, lmdb::Dbi db, std::optional<uint64_t> from,
                       std::optional<uint64_t> to, base::Interrupt* interrupt, Visit visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return graph::storage_failure(cur.error());
  MDB_cursor* c = cur->raw();
  char from_key[8], to_key[8];
  MDB_val k{sizeof from_key, from_key}, v{0, nullptr}, end{sizeof to_key, to_key};
  if (from) graph::put_be64(from_key, *from);
  if (to) graph::put_be64(to_key, *to);
  int rc = mdb_cursor_get(c, &k, &v, from ? MDB_SET_RANGE : MDB_FIRST);
  uint64_t read = 0;
  for (; rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT_NODUP)) {
    if (to && mdb_cmp(txn.raw(), db.dbi, &k, &end) >= 0) return {};
    QF_TRY(graph::check_interrupt_at(interrupt, read++, kReadsPerCheck));
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key(lmdb::from_val(k)));
    QF_TRY(visit(id, c, v));
  }
  if (rc != MDB_NOTFOUND) return graph::storage_failure(lmdb::Error{rc});
  return {};
}

// The node ids in ascending order. The id range between the first and the
// last key is cut into equal spans, read in parallel.
Result<std::vector<uint64_t>> read_node_ids(const graph::GraphStore& store, const lmdb::Txn& txn,
                                            uint32_t threads, base::Interrupt* interrupt) {
  uint64_t lo = 0, hi = 0;
  {
    auto cur = lmdb::Cursor::open(txn, store.nodes);
    if (!cur) return graph::storage_failure(cur.error());
    auto first = cur->first();
    if (!first) return graph::storage_failure(first.error());
    if (!*first) return std::vector<uint64_t>{};
    QF_ASSIGN_OR_RETURN(lo, decode_key((*first)->first));
    auto last = cur->get(MDB_LAST);
    if (!last) return graph::storage_failure(last.error());
    if (!*last) return graph::storage_failure(lmdb::Error{MDB_NOTFOUND});
    QF_ASSIGN_OR_RETURN(hi, decode_key((*last)->first));
  }
  const size_t count = hi > lo ? chunk_count(hi - lo, threads) : 1;
  auto start = [&](size_t c) {
    return lo + static_cast<uint64_t>((static_cast<unsigned __int128>(hi - lo) * c) / count);
  };
  std::vector<std::vector<uint64_t>> parts(count);
  QF_TRY(read_chunks(store, txn, threads, count, [&](const lmdb::Txn& t, size_t c) -> Result<void> {
    std::optional<uint64_t> from, to;
    if (c > 0) from = start(c);
    if (c + 1 < count) to = start(c + 1);
    return walk_keys(t, store.nodes, from, to, interrupt,
                     [&](uint64_t id, MDB_cursor*, const MDB_val&) {
                       parts[c].push_back(id);
                       return Result<void>{};
                     });
  }));
  std::vector<uint64_t> ids;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  ids.reserve(total);
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  // Keys are in big-endian order already; the sort is a cheap safety net.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Whether entry j of a row sorts after entry j - 1 or ties with it, by
// (type, neighbour position, relationship id).
bool in_order(const std::vector<uint32_t>& types, const std::vector<uint32_t>& others,
              const std::vector<uint64_t>& ids, uint64_t j) {
  return std::tie(types[j - 1], others[j - 1], ids[j - 1]) <= std::tie(types[j], others[j], ids[j]);
}

// An entry being sorted: type and neighbour packed into one key, so that
// most comparisons are a single one.
struct SortEntry {
  uint64_t key;
  uint64_t id;
  bool operator<(const SortEntry& o) const { return key < o.key || (key == o.key && id < o.id); }
};
using SortScratch = std::vector<SortEntry>;

// Puts the row [lo, hi) of one direction into (type, neighbour position,
// relationship id) order; a row already in order is left untouched. Most
// rows are short, and an insertion sort beats std::sort on those.
void sort_row(uint64_t lo, uint64_t hi, std::vector<uint32_t>& types, std::vector<uint32_t>& others,
              std::vector<uint64_t>& ids, SortScratch& scratch) {
  uint64_t j = lo + 1;
  while (j < hi && in_order(types, others, ids, j)) ++j;
  if (j >= hi) return;
  scratch.clear();
  for (uint64_t k = lo; k < hi; ++k)
    scratch.push_back({(uint64_t{types[k]} << 32) | others[k], ids[k]});
  if (scratch.size() <= 32) {
    for (size_t a = 1; a < scratch.size(); ++a) {
      const SortEntry e = scratch[a];
      size_t b = a;
      for (; b > 0 && e < scratch[b - 1]; --b) scratch[b] = scratch[b - 1];
      scratch[b] = e;
    }
  } else {
    std::sort(scratch.begin(), scratch.end());
  }
  for (uint64_t k = lo; k < hi; ++k) {
    const SortEntry& e = scratch[k - lo];
    types[k] = static_cast<uint32_t>(e.key >> 32);
    others[k] = static_cast<uint32_t>(e.key);
    ids[k] = e.id;
  }
}

// sort_row for the rows [first, last) of one direction.
void sort_rows(const std::vector<uint64_t>& offsets, std::vector<uint32_t>& types,
               std::vector<uint32_t>& others, std::vector<uint64_t>& ids, uint64_t first,
               uint64_t last) {
  SortScratch scratch;
  for (uint64_t p = first; p < last; ++p)
    sort_row(offsets[p], offsets[p + 1], types, others, ids, scratch);
}

// Maps the data file in ahead of the passes over "nodes" and "out_adj"
// (lmdb/map_populate.h): a fresh map would otherwise fault its pages in
// one at a time all through them. Planned in the build's transaction, run
// on any thread while the map stays open.
struct MapPopulation {
  MDB_env* env = nullptr;
  const void* inside = nullptr;
  uint64_t wanted = 0;
  std::atomic<uint64_t>* populated = nullptr;

  void run(base::Interrupt* interrupt) const {
    if (inside != nullptr) lmdb::populate_map(env, inside, wanted, *populated, interrupt);
  }
};

MapPopulation plan_population(const graph::GraphStore& store, const lmdb::Txn& txn) {
  uint64_t wanted = 0;
  for (lmdb::Dbi db : {store.nodes, store.out_adj}) {
    MDB_stat st;
    if (mdb_stat(txn.raw(), db.dbi, &st) != 0) return {};
    wanted += (st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages) * st.ms_psize;
  }
  auto cur = lmdb::Cursor::open(txn, store.out_adj);
  if (!cur) return {};
  MDB_val k, v;
  if (mdb_cursor_get(cur->raw(), &k, &v, MDB_FIRST) != 0) return {};
  return {store.env(), v.mv_data, wanted, &store.env_handle()->populated_bytes()};
}

// Runs a task on a thread of its own when `helper` is set and a thread can
// be started, else at once on the calling thread; joined when it goes out
// of scope. The task must not throw.
class Beside {
 public:
  template <typename Task>
  Beside(bool helper, Task task) {
    if (helper) {
      try {
        thread_ = std::jthread(task);
        return;
      } catch (const std::system_error&) {
      }
    }
    task();
  }

 private:
  std::jthread thread_;
};

// The forward arrays of a build, sized for every stored entry (a bound on
// the rows' total) ahead of the walks over "out_adj": in a fresh process
// faulting in tens of megabytes takes tens of milliseconds, which a helper
// thread spends while the node ids are read and the rows counted. The
// filling waits for them.
class ArraysAhead {
 public:
  void allocate(CsrSnapshot& snap, uint64_t most) noexcept {
    try {
      for (auto* v : {&snap.out_targets, &snap.out_types}) {
        base::reserve_huge(*v, most);
        v->resize(most);
      }
      base::reserve_huge(snap.out_edge_ids, most);
      snap.out_edge_ids.resize(most);
    } catch (const std::bad_alloc&) {
      failed_.store(true);
    }
    done_.count_down();
  }

  Result<void> wait() {
    done_.wait();
    if (failed_.load()) return std::unexpected(GraphError::internal("out of memory"));
    return {};
  }

 private:
  std::latch done_{1};
  std::atomic<bool> failed_{false};
};

// A row left short of its count: entries to neighbours that are not nodes
// are skipped, and the row at `position` holds [offset, end).
struct ShortRow {
  uint32_t position;
  uint64_t end;
};

// Closes the gaps that short rows (in position order) left at their ends,
// and drops the unused tail of the arrays.
void close_gaps(CsrSnapshot& snap, const std::vector<ShortRow>& short_rows) {
  const size_t n = snap.node_ids.size();
  uint64_t at = 0;
  size_t next = 0;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t lo = snap.out_offsets[p];
    uint64_t hi = snap.out_offsets[p + 1];
    if (next < short_rows.size() && short_rows[next].position == p) hi = short_rows[next++].end;
    snap.out_offsets[p] = at;
    for (uint64_t j = lo; j < hi; ++j, ++at) {
      snap.out_targets[at] = snap.out_targets[j];
      snap.out_types[at] = snap.out_types[j];
      snap.out_edge_ids[at] = snap.out_edge_ids[j];
    }
  }
  snap.out_offsets[n] = at;
  snap.out_targets.resize(at);
  snap.out_types.resize(at);
  snap.out_edge_ids.resize(at);
}

// The forward rows from "out_adj", in one walk over ranges of source
// positions with a second, cheaper one right behind it. The first counts
// each node's stored entries (checking the first value's length); once the
// ranges before a range are counted too, its rows are placed and a second
// walk over the same keys, whose pages the first has just brought in,
// writes the entries whose neighbour is a node straight into place and
// sorts each row. On a freshly opened map the first walk mostly waits for
// page faults, and the second walks of earlier ranges fill that time. The
// arrays are sized up front by the database's count of entries, which
// bounds the rows' total. The database keeps fixed-size duplicates, so a
// key's values are read a page at a time.
Result<void> read_forward(const graph::GraphStore& store, const lmdb::Txn& txn,
                          const PositionLookup& lookup, uint32_t threads, uint64_t most,
                          ArraysAhead& arrays, base::Interrupt* interrupt, CsrSnapshot& snap) {
  const std::vector<uint64_t>& ids = snap.node_ids;
  const size_t n = ids.size();
  const size_t count = chunk_count(n, threads);
  const std::vector<uint64_t> bounds = base::even_ranges(n, count);
  // The keys of the nodes at positions [bounds[c], bounds[c + 1]); the
  // first range also meets the keys below the first node, the last those
  // above the last node.
  auto walk = [&](const lmdb::Txn& t, size_t c, auto visit) {
    std::optional<uint64_t> from, to;
    if (c > 0) from = ids[bounds[c]];
    if (c + 1 < count) to = ids[bounds[c + 1]];
    return walk_keys(t, store.out_adj, from, to, interrupt,
                     [&](uint64_t id, MDB_cursor* cur, const MDB_val& v) -> Result<void> {
                       const uint32_t source = lookup.find(id);
                       if (source == kNoPosition) return {};
                       return visit(source, cur, v);
                     });
  };
  auto duplicates = [](MDB_cursor* cur) -> Result<size_t> {
    size_t dups = 0;
    if (int r = mdb_cursor_count(cur, &dups); r != 0) return graph::storage_failure(lmdb::Error{r});
    return dups;
  };

  // offsets[p + 1] holds row p's count until its range is placed.
  std::vector<uint64_t>& offsets = snap.out_offsets;
  offsets.assign(n + 1, 0);
  auto count_range = [&](const lmdb::Txn& t, size_t c) {
    return walk(t, c, [&](uint32_t source, MDB_cursor* cur, const MDB_val& v) -> Result<void> {
      // A key's duplicates all have its first value's length.
      QF_TRY(graph::AdjEntry::decode(lmdb::from_val(v)));
      QF_ASSIGN_OR_RETURN(size_t dups, duplicates(cur));
      offsets[source + 1] += dups;
      return {};
    });
  };
  auto place_range = [&](size_t c) {
    for (uint64_t p = bounds[c]; p < bounds[c + 1]; ++p) offsets[p + 1] += offsets[p];
    return offsets[bounds[c + 1]] <= most;
  };
  std::vector<std::vector<ShortRow>> short_rows(count);
  auto fill_range = [&](const lmdb::Txn& t, size_t c) -> Result<void> {
    QF_TRY(arrays.wait());
    SortScratch scratch;
    return walk(t, c, [&](uint32_t source, MDB_cursor* cur, const MDB_val& v) -> Result<void> {
      const uint64_t begin = offsets[source], end = offsets[source + 1];
      uint64_t j = begin;
      auto append = [&](std::string_view packed) -> Result<void> {
        for (size_t at = 0; at + 20 <= packed.size(); at += 20) {
          const char* p = packed.data() + at;
          const uint32_t target = lookup.find(get_le(p + 4, 8));
          if (target == kNoPosition) continue;
          if (j >= end)
            return std::unexpected(
                GraphError::corrupt("adjacency changed during the snapshot build"));
          snap.out_targets[j] = target;
          snap.out_types[j] = static_cast<uint32_t>(get_le(p, 4));
          snap.out_edge_ids[j] = get_le(p + 12, 8);
          ++j;
        }
        return {};
      };
      QF_ASSIGN_OR_RETURN(size_t dups, duplicates(cur));
      if (dups == 1) {
        QF_TRY(append(lmdb::from_val(v)));
      } else {
        MDB_val key, page;
        int r = mdb_cursor_get(cur, &key, &page, MDB_GET_MULTIPLE);
        for (; r == 0; r = mdb_cursor_get(cur, &key, &page, MDB_NEXT_MULTIPLE))
          QF_TRY(append(lmdb::from_val(page)));
        if (r != MDB_NOTFOUND) return graph::storage_failure(lmdb::Error{r});
      }
      sort_row(begin, j, snap.out_types, snap.out_targets, snap.out_edge_ids, scratch);
      if (j != end) short_rows[c].push_back({source, j});
      return {};
    });
  };
  QF_TRY(read_chunks_in_stages(store, txn, threads, count, count_range, place_range, fill_range));

  QF_TRY(arrays.wait());
  std::vector<ShortRow> all_short;
  for (const auto& rows : short_rows) all_short.insert(all_short.end(), rows.begin(), rows.end());
  if (!all_short.empty()) {
    close_gaps(snap, all_short);
  } else {
    for (auto* v : {&snap.out_targets, &snap.out_types}) v->resize(offsets[n]);
    snap.out_edge_ids.resize(offsets[n]);
  }
  return {};
}

// Calls work(first, last) for `count` near-equal ranges of the positions
// [0, n) on up to `threads` threads.
template <typename Work>
void for_ranges(size_t n, size_t count, uint32_t threads, Work work) {
  const std::vector<uint64_t> bounds = base::even_ranges(n, count);
  base::ChunkQueue queue(count);
  base::run_workers(static_cast<uint32_t>(std::min<size_t>(threads, count)), [&](uint32_t) {
    for (size_t c; queue.take(c);) work(bounds[c], bounds[c + 1]);
  });
}

// The reverse rows from the sorted forward rows, by a counting sort that
// keeps source order: the sources are cut into ranges holding about equal
// numbers of entries, each range counts its entries per target, and in row
// t the entries of a range follow those of the ranges before it. A reverse
// row thus comes out ordered by (source, type, relationship id), whatever
// the number of threads, and is then put into (type, source, relationship
// id) order, which needs a sort only where one row holds several types.
void build_reverse(const CsrSnapshot& snap, uint32_t threads, ReverseRows& rev) {
  const size_t n = snap.node_ids.size();
  const uint64_t m = snap.out_targets.size();
  const std::vector<uint64_t>& out = snap.out_offsets;
  // One counter per range and target: at most about two per entry, so the
  // counters never outweigh the rows.
  const size_t ranges =
      n == 0
          ? 1
          : static_cast<size_t>(std::clamp<uint64_t>(threads, 1, std::max<uint64_t>(1, 2 * m / n)));
  std::vector<uint64_t> bounds{0};
  for (size_t r = 1; r < ranges; ++r) {
    const uint64_t share = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * r) / ranges);
    const uint64_t p = std::lower_bound(out.begin(), out.end() - 1, share) - out.begin();
    bounds.push_back(std::max(bounds.back(), p));
  }
  bounds.push_back(n);
  std::vector<uint64_t> next;  // next[r * n + t]
  base::reserve_huge(next, ranges * n);
  next.resize(ranges * n);
  auto per_range = [&](auto visit) {
    base::ChunkQueue queue(ranges);
    base::run_workers(static_cast<uint32_t>(ranges), [&](uint32_t) {
      for (size_t r; queue.take(r);) {
        uint64_t* at = next.data() + r * n;
        for (uint64_t s = bounds[r]; s < bounds[r + 1]; ++s)
          for (uint64_t j = out[s]; j < out[s + 1]; ++j) visit(at, s, j);
      }
    });
  };
  per_range([&](uint64_t* at, uint64_t, uint64_t j) { ++at[snap.out_targets[j]]; });

  // Row t starts after rows 0..t-1; within it, range r after ranges 0..r-1.
  // Each loop below runs along the counters of one range, in memory order.
  std::vector<uint64_t>& offsets = rev.offsets;
  offsets.assign(n + 1, 0);
  for (size_t r = 0; r < ranges; ++r)
    for (size_t t = 0; t < n; ++t) offsets[t + 1] += next[r * n + t];
  for (size_t t = 0; t < n; ++t) offsets[t + 1] += offsets[t];
  {
    std::vector<uint64_t> at(offsets.begin(), offsets.end() - 1);
    for (size_t r = 0; r < ranges; ++r)
      for (size_t t = 0; t < n; ++t) at[t] += std::exchange(next[r * n + t], at[t]);
  }
  for (auto* v : {&rev.sources, &rev.types}) {
    base::reserve_huge(*v, m);
    v->resize(m);
  }
  base::reserve_huge(rev.edge_ids, m);
  rev.edge_ids.resize(m);
  per_range([&](uint64_t* at, uint64_t s, uint64_t j) {
    const uint64_t k = at[snap.out_targets[j]]++;
    rev.sources[k] = static_cast<uint32_t>(s);
    rev.types[k] = snap.out_types[j];
    rev.edge_ids[k] = snap.out_edge_ids[j];
  });

  for_ranges(n, ranges, static_cast<uint32_t>(ranges), [&](uint64_t first, uint64_t last) {
    sort_rows(offsets, rev.types, rev.sources, rev.edge_ids, first, last);
  });
}

// Node id -> position for every node of the snapshot; false, with the map
// incomplete, when `interrupt` asked to stop first. Filled beside the
// build, it sees a stop that the build's thread took from the caller.
bool fill_positions(CsrSnapshot& snap, base::Interrupt* interrupt) {
  snap.positions.reserve(snap.node_ids.size());
  for (size_t p = 0; p < snap.node_ids.size(); ++p) {
    if (base::interrupted_at(interrupt, p, kReadsPerCheck)) return false;
    snap.positions.emplace(snap.node_ids[p], static_cast<uint32_t>(p));
  }
  return true;
}

}  // namespace

struct CsrSnapshot::Reverse {
  std::once_flag once;
  ReverseRows rows;
};

CsrSnapshot::CsrSnapshot() : reverse_(std::make_unique<Reverse>()) {}
CsrSnapshot::~CsrSnapshot() = default;

CsrSnapshot::CsrSnapshot(const CsrSnapshot& other)
    : out_offsets(other.out_offsets),
      out_targets(other.out_targets),
      out_types(other.out_types),
      out_edge_ids(other.out_edge_ids),
      node_ids(other.node_ids),
      weights(other.weights),
      positions(other.positions),
      version(other.version),
      reverse_threads(other.reverse_threads),
      reverse_(std::make_unique<Reverse>()) {}

CsrSnapshot& CsrSnapshot::operator=(const CsrSnapshot& other) {
  if (this != &other) *this = CsrSnapshot(other);
  return *this;
}

// The moved-from snapshot is left empty but usable.
CsrSnapshot::CsrSnapshot(CsrSnapshot&& other)
    : out_offsets(std::exchange(other.out_offsets, {0})),
      out_targets(std::move(other.out_targets)),
      out_types(std::move(other.out_types)),
      out_edge_ids(std::move(other.out_edge_ids)),
      node_ids(std::move(other.node_ids)),
      weights(std::move(other.weights)),
      positions(std::move(other.positions)),
      version(other.version),
      reverse_threads(other.reverse_threads),
      reverse_(std::exchange(other.reverse_, std::make_unique<Reverse>())) {
  other.out_targets.clear();
  other.out_types.clear();
  other.out_edge_ids.clear();
  other.node_ids.clear();
  other.weights.reset();
  other.positions.clear();
}

CsrSnapshot& CsrSnapshot::operator=(CsrSnapshot&& other) {
  if (this == &other) return *this;
  CsrSnapshot moved(std::move(other));
  out_offsets = std::move(moved.out_offsets);
  out_targets = std::move(moved.out_targets);
  out_types = std::move(moved.out_types);
  out_edge_ids = std::move(moved.out_edge_ids);
  node_ids = std::move(moved.node_ids);
  weights = std::move(moved.weights);
  positions = std::move(moved.positions);
  version = moved.version;
  reverse_threads = moved.reverse_threads;
  std::swap(reverse_, moved.reverse_);
  return *this;
}

std::vector<uint32_t> CsrSnapshot::rows_of(std::span<const uint64_t> ids) const {
  std::vector<uint32_t> out(ids.size(), kNoRow);
  if (ids.size() < node_count() / 16 || !std::is_sorted(ids.begin(), ids.end())) {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = positions.find(ids[i]);
      if (it != positions.end()) out[i] = it->second;
    }
    return out;
  }
  size_t at = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    while (at < node_ids.size() && node_ids[at] < ids[i]) ++at;
    if (at < node_ids.size() && node_ids[at] == ids[i]) out[i] = static_cast<uint32_t>(at);
  }
  return out;
}

const ReverseRows& CsrSnapshot::in() const {
  std::call_once(reverse_->once, [&] { build_reverse(*this, reverse_threads, reverse_->rows); });
  return reverse_->rows;
}

double relationship_weight(const Value& props) {
  if (!props.is_map()) return 1.0;
  for (const char* key : {"weight", "cost", "capacity", "cap"}) {
    const Value* v = props.find(key);
    if (v == nullptr) continue;
    return v->is_number() ? v->number_as_double() : 1.0;
  }
  return 1.0;
}

Result<std::vector<double>> edge_weights(lmdb::Dbi edges, const lmdb::Txn& txn,
                                         const CsrSnapshot& snap, base::Interrupt* interrupt) {
  std::vector<double> weights(snap.out_edge_ids.size(), 1.0);
  auto cur = lmdb::Cursor::open(txn, edges);
  if (!cur) return graph::storage_failure(cur.error());
  uint64_t read = 0;
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    QF_TRY(graph::check_interrupt_at(interrupt, read++, kReadsPerCheck));
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key((*e)->first));
    QF_ASSIGN_OR_RETURN(graph::EdgeRecord rec, graph::EdgeRecord::deserialize((*e)->second));
    auto src = snap.positions.find(rec.src);
    auto dst = snap.positions.find(rec.dst);
    if (src == snap.positions.end() || dst == snap.positions.end()) continue;
    // The row is ordered by (type, target, id): binary search on all three.
    const auto key = std::make_tuple(rec.edge_type, dst->second, id);
    auto entry = [&](uint64_t j) {
      return std::make_tuple(snap.out_types[j], snap.out_targets[j], snap.out_edge_ids[j]);
    };
    uint64_t lo = snap.out_offsets[src->second], hi = snap.out_offsets[src->second + 1];
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (entry(mid) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == snap.out_offsets[src->second + 1] || entry(lo) != key) continue;
    auto props = graph::decode_props(rec.props);
    if (props) weights[lo] = relationship_weight(*props);
  }
  return weights;
}

Result<CsrSnapshot> build_snapshot(const graph::GraphStore& store, bool weighted, uint32_t threads,
                                   base::Interrupt* interrupt) {
  QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store.begin_read());
  return build_snapshot_in(store, txn, weighted, threads, interrupt);
}

Result<CsrSnapshot> build_snapshot_in(const graph::GraphStore& store, const lmdb::ReadTxn& txn,
                                      bool weighted, uint32_t threads, base::Interrupt* interrupt) {
  CsrSnapshot snap;
  snap.version = txn.id();
  snap.reverse_threads = threads;
  MDB_stat stat;
  if (int r = mdb_stat(txn.raw(), store.out_adj.dbi, &stat); r != 0)
    return graph::storage_failure(lmdb::Error{r});
  const uint64_t most = stat.ms_entries;
  const MapPopulation population = plan_population(store, txn);
  // The arrays first: the rows' second walks wait for them, while the
  // populated map only spares the walks some faults.
  ArraysAhead arrays;
  Beside prepare(threads > 1, [&] {
    arrays.allocate(snap, most);
    population.run(interrupt);
  });
  QF_ASSIGN_OR_RETURN(snap.node_ids, read_node_ids(store, txn, threads, interrupt));
  // The id -> position map is only read at the end (weights) and by the
  // snapshot's users, so with helper threads it is filled beside the build.
  std::atomic<bool> positions_failed{false}, positions_stopped{false};
  {
    Beside positions(threads > 1, [&] {
      try {
        if (!fill_positions(snap, interrupt)) positions_stopped.store(true);
      } catch (const std::bad_alloc&) {
        positions_failed.store(true);
      }
    });
    PositionLookup lookup(snap.node_ids);
    QF_TRY(read_forward(store, txn, lookup, threads, most, arrays, interrupt, snap));
  }  // joins the helper
  if (positions_failed.load()) return std::unexpected(GraphError::internal("out of memory"));
  if (positions_stopped.load()) return std::unexpected(GraphError::interrupted());
  if (weighted) {
    QF_ASSIGN_OR_RETURN(auto w, edge_weights(store.edges, txn, snap, interrupt));
    snap.weights = std::move(w);
  }
  return snap;
}

namespace {

// Calls visit(id, value) for every record of `db` whose id lies in `span`,
// in key order.
template <typename Visit>
Result<void> for_each_in_span(lmdb::Dbi db, const lmdb::Txn& txn, IdSpan span, Visit&& visit) {
  auto cur = lmdb::Cursor::open(txn, db);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->set_range(graph::id_key(span.begin).view());; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) break;
    QF_ASSIGN_OR_RETURN(uint64_t id, decode_key((*e)->first));
    if (id >= span.end) break;
    QF_TRY(visit(id, (*e)->second));
  }
  return {};
}

// A new relationship; its id is span.begin + offset (16 bytes an entry, as
// a large load holds millions of them beside the rows being built).
struct NewEntry {
  uint32_t source, target, type;
  uint32_t offset;
};

// The new relationships whose endpoints are nodes: the ids of `span` are
// cut into equal ranges, and range c keeps its entries, in id order, in
// entries[bounds[c], bounds[c] + filled[c]). One array for all ranges, so
// that a large load takes and returns its memory in one piece.
struct NewEdges {
  std::unique_ptr<NewEntry[]> entries;
  std::vector<uint64_t> bounds;
  std::vector<uint64_t> filled;

  template <typename Visit>
  void for_each(Visit visit) const {
    for (size_t c = 0; c < filled.size(); ++c)
      for (uint64_t k = bounds[c]; k < bounds[c] + filled[c]; ++k) visit(entries[k]);
  }
};

// The relationships of `span` stored in "edges" whose endpoints are nodes,
// its ranges read on up to `threads` threads (read_chunks), decoding only
// each record's endpoints and type.
Result<NewEdges> read_new_edges(const graph::GraphStore& store, const lmdb::Txn& txn, IdSpan span,
                                const PositionLookup& lookup, uint32_t threads) {
  const uint64_t length = span.end - span.begin;
  const size_t count = chunk_count(length, threads);
  NewEdges added;
  added.bounds = base::even_ranges(length, count);
  added.filled.assign(count, 0);
  added.entries.reset(new NewEntry[length]);
  base::advise_huge_pages(added.entries.get(), length * sizeof(NewEntry));
  QF_TRY(read_chunks(store, txn, threads, count, [&](const lmdb::Txn& t, size_t c) {
    const uint64_t first = added.bounds[c];
    uint64_t& filled = added.filled[c];
    const IdSpan part{span.begin + first, span.begin + added.bounds[c + 1]};
    return for_each_in_span(
        store.edges, t, part, [&](uint64_t id, std::string_view value) -> Result<void> {
          QF_ASSIGN_OR_RETURN(graph::EdgeEnds rec, graph::read_edge_ends(value));
          const uint32_t source = lookup.find(rec.src), target = lookup.find(rec.dst);
          if (source == kNoPosition || target == kNoPosition) return {};
          if (first + filled >= added.bounds[c + 1])
            return std::unexpected(GraphError::corrupt("relationship ids repeat in a range"));
          added.entries[first + filled++] = {source, target, rec.edge_type,
                                             static_cast<uint32_t>(id - span.begin)};
          return {};
        });
  }));
  return added;
}

}  // namespace

Result<std::optional<CsrSnapshot>> extend_snapshot(const CsrSnapshot& base,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, IdSpan nodes, IdSpan edges,
                                                   uint32_t threads) {
  threads = std::max<uint32_t>(threads, 1);
  if (!nodes.empty() && !base.node_ids.empty() && base.node_ids.back() >= nodes.begin)
    return std::nullopt;
  if (!edges.empty()) {
    if (edges.end - edges.begin > UINT32_MAX) return std::nullopt;
    for (uint64_t id : base.out_edge_ids)
      if (id >= edges.begin && id < edges.end) return std::nullopt;
  }
  CsrSnapshot snap;
  snap.reverse_threads = threads;
  snap.node_ids = base.node_ids;
  snap.positions = base.positions;
  const size_t old_n = base.node_ids.size();
  if (!nodes.empty()) {
    QF_TRY(for_each_in_span(store.nodes, txn, nodes, [&](uint64_t id, std::string_view) {
      snap.node_ids.push_back(id);
      return Result<void>{};
    }));
    snap.positions.reserve(snap.node_ids.size());
    for (size_t p = old_n; p < snap.node_ids.size(); ++p)
      snap.positions.emplace(snap.node_ids[p], static_cast<uint32_t>(p));
  }
  NewEdges added;
  if (!edges.empty()) {
    PositionLookup lookup(snap.node_ids);
    QF_ASSIGN_OR_RETURN(added, read_new_edges(store, txn, edges, lookup, threads));
  }

  // Forward rows: each old row, then its new entries; rows that took new
  // entries are put in order below.
  const size_t n = snap.node_ids.size();
  std::vector<uint64_t>& offsets = snap.out_offsets;
  offsets.assign(n + 1, 0);
  for (size_t p = 0; p < old_n; ++p) offsets[p + 1] = base.out_offsets[p + 1] - base.out_offsets[p];
  added.for_each([&](const NewEntry& a) { ++offsets[a.source + 1]; });
  for (size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  const uint64_t m = offsets[n];
  base::reserve_huge(snap.out_targets, m);
  base::reserve_huge(snap.out_types, m);
  base::reserve_huge(snap.out_edge_ids, m);
  snap.out_targets.resize(m);
  snap.out_types.resize(m);
  snap.out_edge_ids.resize(m);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for_ranges(old_n, chunk_count(old_n, threads), threads, [&](uint64_t first, uint64_t last) {
    for (uint64_t p = first; p < last; ++p) {
      const uint64_t lo = base.out_offsets[p], hi = base.out_offsets[p + 1];
      std::copy(base.out_targets.begin() + lo, base.out_targets.begin() + hi,
                snap.out_targets.begin() + fill[p]);
      std::copy(base.out_types.begin() + lo, base.out_types.begin() + hi,
                snap.out_types.begin() + fill[p]);
      std::copy(base.out_edge_ids.begin() + lo, base.out_edge_ids.begin() + hi,
                snap.out_edge_ids.begin() + fill[p]);
      fill[p] += hi - lo;
    }
  });
  added.for_each([&](const NewEntry& a) {
    const uint64_t k = fill[a.source]++;
    snap.out_targets[k] = a.target;
    snap.out_types[k] = a.type;
    snap.out_edge_ids[k] = edges.begin + a.offset;
  });
  added = {};
  for_ranges(n, chunk_count(n, threads), threads, [&](uint64_t first, uint64_t last) {
    sort_rows(snap.out_offsets, snap.out_types, snap.out_targets, snap.out_edge_ids, first, last);
  });
  return snap;
}

Result<CsrSnapshot> CsrSnapshot::build_weighted(const graph::GraphStore& store) {
  return build_snapshot(store, true, 1);
}

}  // namespace quilfen::csr
