#include "exec/read/trails.h"

#include "base/interrupt.h"
#include "base/try.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"

namespace quilfen::read {

// Direction codes in order: outgoing then incoming when undirected.
std::span<const int> directions(bool is_incoming, bool is_undirected) {
  static constexpr int kBoth[] = {0, 1};
  static constexpr int kOut[] = {0};
  static constexpr int kIn[] = {1};
  if (is_undirected) return kBoth;
  return is_incoming ? std::span<const int>(kIn) : std::span<const int>(kOut);
}

namespace {

// A lookup of more than kStoredPathMaxSources nodes reads the adjacency
// snapshot, which costs less than as many stored lists. The levels of one
// walk are read the same way: once they have looked up that many nodes in
// all, the snapshot of the statement's state is made current (built once
// when it is not), and the levels after read it. A deep, narrow walk (a
// chain) would otherwise pay a stored lookup for each of its nodes. A
// writing statement keeps to the stored lists, which show its own writes.
// True when this level made it current.
std::expected<bool, std::string> take_snapshot_past(const PipelineContext& ctx, uint64_t looked_up,
                                                    size_t adding) {
  // Past the limit the snapshot was made current at the level that crossed it.
  if (looked_up > traversal::kStoredPathMaxSources) return false;
  const lmdb::ReadTxn* read = lmdb::as_read(ctx.txn);
  if (!read || traversal::reads_stored_lists(ctx.graph, ctx.txn, looked_up + adding)) return false;
  // The statement's snapshot: the one at hand when it is current, else built once.
  auto snapshot = csr::snapshot_for_read(ctx.query.statement, *read);
  if (!snapshot) return std::unexpected(snapshot.error().to_string());
  return true;
}

// fetch_reachable; with `stop_at_snapshot`, stops with `took_snapshot` set
// at the level that makes the snapshot current, the lists it gave so far
// then of no use.
std::expected<NeighbourMap, std::string> fetch_levels(const PipelineContext& ctx,
                                                      std::vector<uint64_t> frontier,
                                                      const logical::ops::Hop& op,
                                                      bool stop_at_snapshot, bool& took_snapshot) {
  took_snapshot = false;
  NeighbourMap map;
  // Flat: a deep walk's levels each add a node or a few.
  expr::IdSet visited;
  for (uint64_t n : frontier) visited.insert(n);
  uint64_t looked_up = 0;
  uint64_t taken = 0;  // triples taken in, for the interrupt
  for (uint64_t level = 0; !frontier.empty() && level < op.max_hops; ++level) {
    // A level can take in most of a large graph.
    if (ctx.query.statement.interrupted()) {
      return std::unexpected(std::string(base::kInterruptedMessage));
    }
    QF_ASSIGN_OR_RETURN(bool took, take_snapshot_past(ctx, looked_up, frontier.size()));
    if (took && stop_at_snapshot) {
      took_snapshot = true;
      return NeighbourMap{};
    }
    looked_up += frontier.size();
    std::vector<uint64_t> next;
    for (int dir : directions(op.is_incoming, op.is_undirected)) {
      QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, frontier, op.rel_type, dir));
      map.add(triples);
      for (const auto& [s, r, n] : triples) {
        if (base::interrupted_at(ctx.query.statement.interrupt(), taken++))
          return std::unexpected(std::string(base::kInterruptedMessage));
        if (visited.insert(n)) next.push_back(n);
      }
    }
    std::sort(next.begin(), next.end());
    frontier = std::move(next);
  }
  map.seal();
  return map;
}

// The snapshot's rows the walk reads, when the snapshot shows the
// statement's state, as the lookups would read it: in a read transaction
// the snapshot that matches it; in the statement's write, the published one
// while the write has not changed the adjacency.
std::expected<std::optional<WalkAdjacency>, std::string> snapshot_rows(
    const PipelineContext& ctx, const logical::ops::Hop& op) {
  std::shared_ptr<const csr::CsrSnapshot> snapshot;
  if (const lmdb::ReadTxn* read = lmdb::as_read(ctx.txn)) {
    if (!csr::snapshot_matches_read(ctx.graph, *read)) return std::nullopt;
    auto got = csr::snapshot_for_read(ctx.query.statement, *read);
    if (!got) return std::unexpected(got.error().to_string());
    snapshot = std::move(*got);
  } else if (ctx.txn) {
    const graph::WriteScope* scope =
        traversal::write_reading_in(ctx.query.statement, ctx.scope, ctx.txn);
    if (!scope) return std::nullopt;
    snapshot = traversal::snapshot_in_write(*scope);
  }
  if (!snapshot) return std::nullopt;
  std::optional<uint32_t> type;
  if (op.rel_type) {
    auto id = ctx.graph.store->type_id(*ctx.txn, *op.rel_type);
    if (!id) return std::unexpected(id.error().to_string());
    // A type no relationship was ever created with: nothing to walk.
    if (!*id) return WalkAdjacency(NeighbourMap{});
    type = **id;
  }
  return WalkAdjacency(std::move(snapshot), op.is_incoming, type);
}

}  // namespace

std::expected<NeighbourMap, std::string> fetch_reachable(const PipelineContext& ctx,
                                                         std::vector<uint64_t> frontier,
                                                         const logical::ops::Hop& op) {
  bool took_snapshot = false;
  return fetch_levels(ctx, std::move(frontier), op, false, took_snapshot);
}

WalkAdjacency::WalkAdjacency(std::shared_ptr<const csr::CsrSnapshot> snapshot, bool incoming,
                             std::optional<uint32_t> type)
    : snapshot_(std::move(snapshot)), type_(type) {
  if (incoming) {
    const csr::ReverseRows& in = snapshot_->in();
    offsets_ = &in.offsets;
    types_ = &in.types;
    others_ = &in.sources;
    rel_ids_ = &in.edge_ids;
  } else {
    offsets_ = &snapshot_->out_offsets;
    types_ = &snapshot_->out_types;
    others_ = &snapshot_->out_targets;
    rel_ids_ = &snapshot_->out_edge_ids;
  }
}

std::pair<uint64_t, uint64_t> WalkAdjacency::range(uint64_t node) const {
  if (!snapshot_) return map_.range(node);
  auto it = snapshot_->positions.find(node);
  if (it == snapshot_->positions.end()) return {0, 0};
  return traversal::row_range(*offsets_, *types_, it->second, type_);
}

std::expected<WalkAdjacency, std::string> walk_adjacency(const PipelineContext& ctx,
                                                         std::vector<uint64_t> frontier,
                                                         const logical::ops::Hop& op) {
  if (frontier.empty() || op.max_hops == 0) return WalkAdjacency();
  // An undirected step or one of several types reads more than one row of
  // a node, which a copy lays out as one list.
  const bool one_row =
      !op.is_undirected && !(op.rel_type && op.rel_type->find('|') != std::string::npos);
  if (one_row) {
    QF_ASSIGN_OR_RETURN(std::optional<WalkAdjacency> rows, snapshot_rows(ctx, op));
    if (rows) return std::move(*rows);
  }
  bool took_snapshot = false;
  QF_ASSIGN_OR_RETURN(NeighbourMap map, fetch_levels(ctx, frontier, op, one_row, took_snapshot));
  if (took_snapshot) {
    QF_ASSIGN_OR_RETURN(std::optional<WalkAdjacency> rows, snapshot_rows(ctx, op));
    if (rows) return std::move(*rows);
    QF_ASSIGN_OR_RETURN(map, fetch_levels(ctx, std::move(frontier), op, false, took_snapshot));
  }
  return WalkAdjacency(std::move(map));
}

bool TrailCursor::next(uint64_t& steps, const std::function<bool(uint64_t)>& admit) {
  if (!started_) {
    started_ = true;
    if (max_hops_ > 0) open(src_);
    return true;
  }
  if (at_bound_) {
    at_bound_ = false;
    shorten();
  }
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.next == f.end) {
      // Every trail through this node's relationships was visited: back
      // to the node before it (the source's frame is the last to go).
      frames_.pop_back();
      if (depth_ > 0) shorten();
      continue;
    }
    const uint64_t r = adjacency_->rel(f.next++);
    ++steps;
    if (uses(r)) continue;
    if (admit && !admit(r)) continue;
    lengthen();
    if (depth_ < max_hops_) {
      open(end());
    } else {
      at_bound_ = true;
    }
    return true;
  }
  return false;
}

std::expected<TrailTree, std::string> walk_trails(const NeighbourMap& map, uint64_t src,
                                                  uint64_t max_hops, base::Interrupt* interrupt) {
  TrailTree tree;
  tree.steps.push_back({0, src, TrailTree::kRoot, 0});
  size_t level_begin = 0, level_end = 1;
  for (uint64_t d = 1; d <= max_hops && level_begin < level_end; ++d) {
    for (size_t at = level_begin; at < level_end; ++at) {
      // A hub's level holds as many steps as it has relationships.
      if (base::interrupted_at(interrupt, at)) return base::interrupted_error();
      for (const auto& [r, n] : map.find(tree.steps[at].end)) {
        if (tree.uses(static_cast<uint32_t>(at), r)) continue;
        tree.steps.push_back({r, n, static_cast<uint32_t>(at), static_cast<uint32_t>(d)});
      }
    }
    level_begin = level_end;
    level_end = tree.steps.size();
    if (d == UINT64_MAX) break;
  }
  return tree;
}

}  // namespace quilfen::read
