// Graph: the handle of one open database.
//
// Built by the constructor of the Python class and owned by the Python
// object; every subsystem that needs the database is lent a reference for
// the duration of a call. It holds ten parts, in this order, each a
// separately allocated, reference-counted object, so work that outlives a
// call (the background snapshot rebuild) keeps references to just the parts
// it needs:
//    1. store             the LMDB environment and its twelve databases
//    2. write_lock        the re-entrant lock serialising every writer
//    3. csr               the adjacency snapshot state and its change log
//    4. matrices          the optional GraphBLAS matrices, under a rw lock
//    5. node_columns      property columns of nodes
//    6. edge_columns      property columns of edges
//    7. edge_stats        the optional schema statistics, under a mutex
//    8. label_pair_cache  label-pair answers, under a mutex
//    9. thread_count      the worker-thread setting (set_thread_count; 0: the
//                         default), read by graph::thread_budget
//   10. extensions        a typed map of shared values (the vector index)
//
// Every write goes through graph::write (graph/write.h), which commits and
// publishes the change while still holding write_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <unordered_map>

#include "columns/column_cache.h"
#include "csr/state.h"
#include "graph/error.h"
#include "graph/store.h"
#include "graph/write_lock.h"

namespace quilfen::matrices {
class GraphMatrices;
}
namespace quilfen::stats {
struct EdgeStatistics;
}

namespace quilfen::graph {

// Part 4: the matrices built from a snapshot; absent until first needed.
struct MatricesSlot {
  std::shared_mutex lock;
  std::shared_ptr<matrices::GraphMatrices> matrices;
};

// Part 7: the schema statistics; absent until materialized.
struct EdgeStatsSlot {
  std::mutex lock;
  std::shared_ptr<const stats::EdgeStatistics> stats;
};

// Part 8: answers about (label a, type, label b), valid for one data version.
struct LabelPairCache {
  struct KeyHash {
    size_t operator()(const std::tuple<uint32_t, uint32_t, uint32_t>& k) const {
      uint64_t h = std::get<0>(k);
      h = h * 0x9E3779B97F4A7C15ull ^ std::get<1>(k);
      h = h * 0x9E3779B97F4A7C15ull ^ std::get<2>(k);
      return static_cast<size_t>(h);
    }
  };
  std::mutex lock;
  uint64_t generation = 0;
  // 0 no, 1 yes, 2 undecided.
  std::unordered_map<std::tuple<uint32_t, uint32_t, uint32_t>, uint8_t, KeyHash> answers;
};

// Part 10: one shared value per type, created on first use.
class ExtensionMap {
 public:
  template <typename T>
  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> l(lock_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Stores value for its type, replacing (and releasing) an earlier one.
  template <typename T>
  void put(std::shared_ptr<T> value) {
    std::shared_ptr<void> old;
    {
      std::lock_guard<std::mutex> l(lock_);
      auto& slot = values_[std::type_index(typeid(T))];
      old = std::move(slot);
      slot = std::move(value);
    }
  }
  // Stores value unless one is present; returns the one kept.
  template <typename T>
  std::shared_ptr<T> get_or_put(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(lock_);
    auto& slot = values_[std::type_index(typeid(T))];
    if (!slot) slot = value;
    return std::static_pointer_cast<T>(slot);
  }
  std::mutex& mutex() { return lock_; }

 private:
  std::mutex lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Graph {
  std::shared_ptr<GraphStore> store;
  std::shared_ptr<WriteLock> write_lock;
  std::shared_ptr<csr::SnapshotState> csr;
  std::shared_ptr<MatricesSlot> matrices;
  std::shared_ptr<columns::ColumnCache> node_columns;
  std::shared_ptr<columns::ColumnCache> edge_columns;
  std::shared_ptr<EdgeStatsSlot> edge_stats;
  std::shared_ptr<LabelPairCache> label_pair_cache;
  std::shared_ptr<std::atomic<uint32_t>> thread_count;
  std::shared_ptr<ExtensionMap> extensions;

  // A handle over an opened store, every other part in its opening state.
  static Graph over(std::shared_ptr<GraphStore> store);
  // Opens the database in directory `path` (open_store, which hears
  // `interrupt` while it waits) and removes the adjacency-snapshot file an
  // older release left beside the data.
  static Result<Graph> open(const std::string& path, uint64_t map_size_bytes,
                            base::Interrupt* interrupt = nullptr);
  // Closing: stops the background snapshot rebuild and waits for it; in a
  // child started by fork(), which has no such thread, it does nothing.
  void close();

  // Declaring and dropping property indexes and constraints (kind 0 index,
  // 1 unique, 2 required). Each is one complete write through graph::write
  // (graph/write.h); they change no entity, so they publish nothing.
  Result<void> create_node_index(std::string_view label, std::string_view property, uint8_t kind);
  Result<void> drop_node_index(std::string_view label, std::string_view property, uint8_t kind);
  Result<void> create_edge_index(std::string_view type, std::string_view property, uint8_t kind);
  Result<void> drop_edge_index(std::string_view type, std::string_view property, uint8_t kind);
};

}  // namespace quilfen::graph
