// Neighbour lists and relationship-distinct trails of variable-length steps,
// shared by the row pipeline's expansion and the column pipeline's hops.
//
// fetch_reachable looks up, level by level, the complete neighbour lists of
// every node a step of up to max_hops relationships can leave from; then,
// without further lookups, walk_trails lists the trails from one source
// breadth first (the column pipeline, which bounds how many it takes) and a
// TrailCursor visits them one at a time, depth first (the row pipeline).
// The cursor reads the adjacency snapshot's rows in place instead when the
// snapshot shows the statement's state (walk_adjacency): the walk then
// copies no neighbour list, in the same order as a copy would hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "csr/snapshot.h"
#include "exec/expr/id_map.h"
#include "exec/read/expansion.h"
#include "plan/logical/plan.h"

namespace quilfen::base {
class Interrupt;
}

namespace quilfen::read {

// Direction codes in order: outgoing then incoming when undirected.
std::span<const int> directions(bool is_incoming, bool is_undirected);

// The neighbour lists of one batch's lookups in one array: the pairs of a
// source lie together, in the order their triples arrived (lookup by lookup,
// each in the order it returned them), and a sorted index of the sources
// finds them, so a batch costs a few allocations rather than one per source.
class NeighbourMap {
 public:
  using Pair = std::pair<uint64_t, uint64_t>;  // (relationship, neighbour)

  // Adds one lookup's triples; seal() must follow the last of them.
  void add(const std::vector<Triple>& triples) {
    pending_.insert(pending_.end(), triples.begin(), triples.end());
  }

  // Groups the triples by source. A pair already listed for its source is
  // not listed again. One lookup lists a source's relationships once each,
  // so a pair can only come back from the other direction of an undirected
  // step, and then it is a self-loop (r leads from s to n and from n to s):
  // only those are searched for, which keeps a high-degree node linear.
  void seal() {
    auto by_source = [](const Triple& x, const Triple& y) {
      return std::get<0>(x) < std::get<0>(y);
    };
    if (!std::is_sorted(pending_.begin(), pending_.end(), by_source)) {
      std::stable_sort(pending_.begin(), pending_.end(), by_source);
    }
    pairs_.reserve(pending_.size());
    for (const auto& [s, r, n] : pending_) {
      if (sources_.empty() || sources_.back() != s) {
        sources_.push_back(s);
        begins_.push_back(pairs_.size());
      }
      if (n == s &&
          std::find(pairs_.begin() + begins_.back(), pairs_.end(), Pair(r, n)) != pairs_.end()) {
        continue;
      }
      pairs_.emplace_back(r, n);
    }
    begins_.push_back(pairs_.size());
    // Freed, not cleared: `pending_ = {}` would keep its capacity, as large
    // as every triple the walk took in, for as long as the map lives.
    std::vector<Triple>().swap(pending_);
  }

  // The source's pairs; none for a source without relationships.
  std::span<const Pair> find(uint64_t s) const {
    auto [begin, end] = range(s);
    return {pairs_.data() + begin, end - begin};
  }
  // The positions of the source's pairs, [first, second).
  std::pair<size_t, size_t> range(uint64_t s) const {
    auto it = std::lower_bound(sources_.begin(), sources_.end(), s);
    if (it == sources_.end() || *it != s) return {0, 0};
    const size_t i = it - sources_.begin();
    return {begins_[i], begins_[i + 1]};
  }
  const Pair& at(size_t i) const { return pairs_[i]; }

 private:
  std::vector<Triple> pending_;
  std::vector<uint64_t> sources_;  // ascending
  std::vector<size_t> begins_;     // sources_.size() + 1 offsets into pairs_
  std::vector<Pair> pairs_;
};

// The neighbour lists a row-pipeline walk reads: the rows of the adjacency
// snapshot in one direction, of one type or of every type, read in place;
// else a NeighbourMap of copies. A node's entries are found by range and
// read by position.
class WalkAdjacency {
 public:
  WalkAdjacency() = default;
  explicit WalkAdjacency(NeighbourMap map) : map_(std::move(map)) {}
  WalkAdjacency(std::shared_ptr<const csr::CsrSnapshot> snapshot, bool incoming,
                std::optional<uint32_t> type);

  // The positions of the node's entries, [first, second).
  std::pair<uint64_t, uint64_t> range(uint64_t node) const;
  uint64_t rel(uint64_t i) const { return snapshot_ ? (*rel_ids_)[i] : map_.at(i).first; }
  uint64_t neighbour(uint64_t i) const {
    return snapshot_ ? snapshot_->node_ids[(*others_)[i]] : map_.at(i).second;
  }

 private:
  NeighbourMap map_;
  std::shared_ptr<const csr::CsrSnapshot> snapshot_;
  // The snapshot's rows of the walk's direction.
  const std::vector<uint64_t>* offsets_ = nullptr;
  const std::vector<uint32_t>* types_ = nullptr;
  const std::vector<uint32_t>* others_ = nullptr;
  const std::vector<uint64_t>* rel_ids_ = nullptr;
  std::optional<uint32_t> type_;
};

// The relationship-distinct trails from one source, as a tree: each step
// extends the step at `parent` (the zero-length trail at index 0 has none)
// by one relationship. Steps are created breadth first, so their order is
// the result order: by depth, then by the order of the trails they extend,
// then by neighbour-list order. A trail's relationships are read back by
// following the parents, so no trail copies its prefix.
struct TrailTree {
  static constexpr uint32_t kRoot = UINT32_MAX;
  struct Step {
    uint64_t rel = 0, end = 0;
    uint32_t parent = kRoot;
    uint32_t depth = 0;
  };
  std::vector<Step> steps;

  bool uses(uint32_t at, uint64_t rel) const {
    for (; at != 0; at = steps[at].parent) {
      if (steps[at].rel == rel) return true;
    }
    return false;
  }

  // The trail's relationships from the source on.
  std::vector<uint64_t> rels(uint32_t at) const {
    std::vector<uint64_t> out(steps[at].depth);
    for (size_t i = out.size(); i > 0; at = steps[at].parent) out[--i] = steps[at].rel;
    return out;
  }
};

// The relationship-distinct trails from one source, one at a time, depth
// first: the zero-length trail, then each trail followed by every trail
// that extends it, in neighbour-list order. It holds only the trail it is
// on (a stack as deep as the trail), so a walk over millions of trails
// holds as little as one over a few; the caller takes each trail before it
// advances.
class TrailCursor {
 public:
  TrailCursor(const WalkAdjacency& adjacency, uint64_t src, uint64_t max_hops)
      : adjacency_(&adjacency), max_hops_(max_hops), src_(src) {}

  // Moves to the next trail; false once every trail was visited. `steps`
  // counts the neighbour pairs looked at, for the caller's interrupt checks.
  // A relationship `admit` refuses is not taken, so no trail goes through it.
  bool next(uint64_t& steps, const std::function<bool(uint64_t)>& admit = {});

  // The current trail: its length, its last relationship (depth() > 0) and
  // the node it ends at.
  size_t depth() const { return depth_; }
  uint64_t last_rel() const { return taken_rel(depth_ - 1); }
  uint64_t end() const {
    return depth_ == 0 ? src_ : adjacency_->neighbour(frames_[depth_ - 1].next - 1);
  }

 private:
  // The entries of the node at one depth of the trail, and the next to
  // take; the entry before `next` is the step the trail takes from that node.
  struct Frame {
    uint64_t next;
    uint64_t end;
  };
  // The relationship of the trail's k-th step (from 0): the frames hold the
  // trail, so it keeps no other array as deep as itself.
  uint64_t taken_rel(size_t k) const { return adjacency_->rel(frames_[k].next - 1); }
  void open(uint64_t node) {
    auto [begin, end] = adjacency_->range(node);
    frames_.push_back({begin, end});
  }
  // A short trail is searched; a long one keeps its relationships in a set
  // too, so that a walk down a long chain stays linear. The set is flat (a
  // bitmap while ids are dense): a node per relationship would have the
  // walk allocate and free once per step.
  static constexpr size_t kSearchedRels = 32;
  bool uses(uint64_t rel) const {
    if (depth_ <= kSearchedRels) {
      for (size_t k = 0; k < depth_; ++k) {
        if (taken_rel(k) == rel) return true;
      }
      return false;
    }
    return deep_.contains(rel);
  }
  // The trail has taken one more step (the pair before the last frame's
  // `next`).
  void lengthen() {
    ++depth_;
    if (depth_ == kSearchedRels + 1) {
      for (size_t k = 0; k < depth_; ++k) deep_.insert(taken_rel(k));
    } else if (depth_ > kSearchedRels) {
      deep_.insert(last_rel());
    }
  }
  void shorten() {
    if (depth_ == kSearchedRels + 1) {
      for (size_t k = 0; k < depth_; ++k) deep_.erase(taken_rel(k));
    } else if (depth_ > kSearchedRels) {
      deep_.erase(last_rel());
    }
    --depth_;
  }

  const WalkAdjacency* adjacency_;
  uint64_t max_hops_;
  uint64_t src_;
  // One per node of the trail that may still be left: frames_[k] for the
  // node at depth k, all of them but the last node's when the trail is
  // max_hops long.
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  expr::IdSet deep_;  // the trail's relationships, while it is longer than kSearchedRels
  bool started_ = false;
  bool at_bound_ = false;  // the trail is max_hops long: no frame was opened at its end
};

// Complete neighbour lists of every node within max_hops - 1 hops of the
// sources, one lookup per direction and level.
std::expected<NeighbourMap, std::string> fetch_reachable(const PipelineContext& ctx,
                                                         std::vector<uint64_t> frontier,
                                                         const logical::ops::Hop& op);

// The neighbour lists a row-pipeline walk from the sources reads: the
// snapshot's rows in place when the step is directed, of at most one type,
// and the snapshot shows the statement's state (or comes to, as the levels
// fetch_reachable looks up pass the stored-list limit); else the map
// fetch_reachable gives.
std::expected<WalkAdjacency, std::string> walk_adjacency(const PipelineContext& ctx,
                                                         std::vector<uint64_t> frontier,
                                                         const logical::ops::Hop& op);

// Every trail of max_hops or fewer relationships from `src`. The trails do
// not depend on the row: a row that binds some of their relationships under
// `unique_rels` keeps the trails that avoid them, in the same order, which is
// what pruning the walk row by row would give. Fails with the interrupted
// message when `interrupt` (may be null) asks for a stop.
std::expected<TrailTree, std::string> walk_trails(const NeighbourMap& map, uint64_t src,
                                                  uint64_t max_hops, base::Interrupt* interrupt);

}  // namespace quilfen::read
