// CsrSnapshot: an immutable compressed-sparse-row copy of the adjacency in
// both directions.
//
// Nodes have positions 0..n-1 in ascending node-id order. The outgoing
// entries of position p are out_offsets[p] .. out_offsets[p+1]; the incoming
// ones likewise in the arrays of in(). A snapshot never changes after it is
// built and is shared by reference counting.
//
// The incoming rows are derived from the outgoing ones the first time they
// are asked for (many computations, and every cold breadth-first search,
// need only the outgoing rows): one caller builds them, concurrent callers
// wait for it, and they stay for the snapshot's lifetime. A copy of a
// snapshot derives its own.
//
// Invariants of a built snapshot (csr/build.h):
// - a row, in either direction, lists its entries in ascending (type id,
//   neighbour position, relationship id) order: the entries of one type lie
//   together (a typed lookup binary-searches its range, see
//   traversal::row_range), and since positions ascend with node ids this is
//   the order in which a lookup of the stored lists hands the entries out;
// - every forward entry (s, t, type, id) has exactly one reverse entry in
//   row t with source s, the same type and id, and conversely;
// - only relationships whose two endpoints are nodes are present; a
//   self-loop is one entry in each direction of its node's row; parallel
//   relationships are separate entries;
// - weights, when present, hold one value per forward entry (published
//   snapshots never carry weights).
//
// A published snapshot built from the committed state `version` also shows
// every later state up to `shows_through`: commits that changed only
// properties, labels or indexes leave the adjacency as it was, and each
// such commit of this process, right after the newest state it shows,
// extends it (csr::record_commit). A statement after such a write keeps the
// snapshot instead of walking the stored lists or building anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "graph/error.h"

namespace quilfen::graph {
class GraphStore;
}

namespace quilfen::csr {

// The incoming rows: row t lists the entries whose target is position t,
// with their source positions.
struct ReverseRows {
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> sources;
  std::vector<uint32_t> types;
  std::vector<uint64_t> edge_ids;
};

struct CsrSnapshot {
  CsrSnapshot();
  ~CsrSnapshot();
  // Copies carry everything but the incoming rows, which they derive anew.
  CsrSnapshot(const CsrSnapshot& other);
  CsrSnapshot& operator=(const CsrSnapshot& other);
  CsrSnapshot(CsrSnapshot&& other);
  CsrSnapshot& operator=(CsrSnapshot&& other);

  std::vector<uint64_t> out_offsets{0};
  std::vector<uint32_t> out_targets;
  std::vector<uint32_t> out_types;
  std::vector<uint64_t> out_edge_ids;
  std::vector<uint64_t> node_ids;
  std::optional<std::vector<double>> weights;
  std::unordered_map<uint64_t, uint32_t> positions;
  // The LMDB transaction id of the committed state it was built from (0:
  // the empty snapshot of a database just opened, never current).
  uint64_t version = 0;
  // The newest committed state after `version` it also shows (0: none).
  // Only raised, and only while published; a copy starts without it.
  mutable std::atomic<uint64_t> shows_through{0};

  // Whether it shows the adjacency of the committed state v.
  bool shows(uint64_t v) const {
    return v == version || (v > version && v <= shows_through.load(std::memory_order_acquire));
  }

  // Builds the weighted form from the store (csr::build_snapshot with the
  // weighted flag set).
  static graph::Result<CsrSnapshot> build_weighted(const graph::GraphStore& store);

  // Number of nodes and of forward entries.
  uint64_t node_count() const { return node_ids.size(); }

  // The rows of ids, kNoRow where an id is no node of the snapshot. Many
  // ascending ids are merged with node_ids; others are looked up one by
  // one.
  static constexpr uint32_t kNoRow = UINT32_MAX;
  std::vector<uint32_t> rows_of(std::span<const uint64_t> ids) const;
  uint64_t edge_count() const { return out_targets.size(); }

  // The incoming rows, derived from the outgoing rows on first use on up to
  // `reverse_threads` threads (csr/build.cc). The outgoing rows must not
  // change once they have been asked for.
  const ReverseRows& in() const;
  uint32_t reverse_threads = 1;

 private:
  struct Reverse;
  std::unique_ptr<Reverse> reverse_;
};

}  // namespace quilfen::csr
