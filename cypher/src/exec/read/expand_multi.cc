// The fused multi-hop operators: chains of single directed hops, triangle
// closing by intersection, and the closing-relationship check between two
// bound nodes. Each processes one input batch with one neighbour lookup per
// level (and direction) over the batch's distinct node ids.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/read/expansion.h"

namespace quilfen::read {

namespace {

using LevelMap = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>;
// source -> neighbour -> relationships joining them, in triple order.
using ClosingMap =
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::vector<uint64_t>>>;

// Appends to whatever the map already holds, so parallel relationships between the same two nodes
// share one list: triples (1, 7, 3) and (1, 9, 3) give map[1][3] = {7, 9}.
void group_neighbors_by_target(ClosingMap& map, const std::vector<Triple>& triples) {
  for (const auto& [s, r, n] : triples) map[s][n].push_back(r);
}

// Tells whether the input row already fixes `var` to something other than node n. A missing or
// empty slot accepts any node; a filled slot that yields no node id rejects them all.
bool binds_other(const Row& row, const std::string& var, uint64_t n) {
  const row::RowSlot* bound = row.get(var);
  if (!bound || bound->is_empty()) return false;
  std::optional<uint64_t> id = bound_node(bound);
  return !id || *id != n;
}

// Depth-first walk over the levels fetched beforehand, for one input row. On entry to walk(n, d),
// `path` holds exactly d (relationship, node) pairs, one per hop taken so far. Apart from `path`,
// the members refer to the caller's objects, which must outlive the walk.
struct ChainWalk {
  const PipelineContext& ctx;
  const std::vector<ChainHop>& hops;
  const std::vector<LevelMap>& levels;
  const Row& row;
  Rows& out;
  std::vector<std::pair<uint64_t, uint64_t>> path;
  // Pairs looked at: one source may reach millions of them, and the walk
  // asks for the stop as it goes.
  uint64_t& looked;

  // The relationships in `path` are not in the row yet, so holds_rel_id cannot see them; this
  // covers that gap. A repeat counts only if hop d names the earlier hop's variable in its
  // unique_rels: with path {(7, 3)}, taking 7 again is refused when hops[0].rel_var is listed
  // there and allowed otherwise.
  bool used_earlier(size_t d, uint64_t r) const {
    for (size_t j = 0; j < path.size(); ++j) {
      if (path[j].first != r) continue;
      const auto& uniq = hops[d].unique_rels;
      if (std::find(uniq.begin(), uniq.end(), hops[j].rel_var) != uniq.end()) return true;
    }
    return false;
  }

  // False once a stop was asked.
  bool walk(uint64_t n, size_t d) {
    if (d == hops.size()) {
      // The row is copied only once the whole chain has matched, so abandoned branches cost no
      // copy.
      Row copy = row;
      for (size_t i = 0; i < hops.size(); ++i) {
        copy.set(hops[i].rel_var, row::RowSlot::relationship(path[i].first));
        copy.set(hops[i].dst_var, row::RowSlot::node(path[i].second));
      }
      out.push_back(std::move(copy));
      return true;
    }
    auto it = levels[d].find(n);
    if (it == levels[d].end()) return true;
    for (const auto& [r, m] : it->second) {
      // Counted before the checks below, so a long run of rejected pairs still reaches the
      // interrupt check.
      if (base::interrupted_at(ctx.query.statement.interrupt(), looked++)) return false;
      if (binds_other(row, hops[d].dst_var, m)) continue;
      if (holds_rel_id(ctx, row, hops[d].unique_rels, r)) continue;
      if (used_earlier(d, r)) continue;
      path.emplace_back(r, m);
      // A stop leaves `path` unwound only in part; the caller gives up the whole batch, so the
      // walker is not used again.
      if (!walk(m, d + 1)) return false;
      path.pop_back();
    }
    return true;
  }
};

}  // namespace

RowsResult expand_chain_batch(const PipelineContext& ctx, Rows rows,
                              const ExecOp::ExpandChain& op) {
  std::vector<LevelMap> levels(op.hops.size());
  // Reads hops[0] unconditionally: the chain must have at least one hop.
  std::vector<uint64_t> frontier = collect_node_ids(rows, op.hops[0].src_var);
  for (size_t i = 0; i < op.hops.size(); ++i) {
    std::vector<Triple> triples;
    // Once a frontier is empty, the remaining levels stay empty and the walk ends there without a
    // row.
    if (!frontier.empty()) {
      QF_ASSIGN_OR_RETURN(triples, neighbors_for_types(ctx, frontier, op.hops[i].rel_type,
                                                       op.hops[i].is_incoming ? 1 : 0));
    }
    std::vector<uint64_t> next;
    for (const auto& [s, r, n] : triples) {
      levels[i][s].emplace_back(r, n);
      next.push_back(n);
    }
    // neighbors_for_types expects sorted, distinct sources. Two nodes that both reach node 3 put
    // it in `next` twice, yet it must be looked up once, its entry in the next level serving every
    // path through it.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    frontier = std::move(next);
  }
  Rows out;
  // Shared by all rows of the batch, so many short walks add up to an interrupt check as one long
  // walk does.
  uint64_t looked = 0;
  for (const Row& row : rows) {
    std::optional<uint64_t> src = bound_node(row.get(op.hops[0].src_var));
    if (!src) continue;
    ChainWalk w{ctx, op.hops, levels, row, out, {}, looked};
    if (!w.walk(*src, 0)) return base::interrupted_error();
  }
  return out;
}

RowsResult expand_intersect_batch(const PipelineContext& ctx, Rows rows,
                                  const ExecOp::ExpandIntersect& op) {
  ClosingMap from_src, from_dst;
  std::vector<uint64_t> s_ids = collect_node_ids(rows, op.src_var);
  std::vector<uint64_t> t_ids = collect_node_ids(rows, op.closing_dst_var);
  if (!s_ids.empty() && !t_ids.empty()) {
    QF_ASSIGN_OR_RETURN(auto a,
                        neighbors_for_types(ctx, s_ids, op.rel_type, op.is_incoming ? 1 : 0));
    // The closing hop runs from the shared node to the closing node but is fetched from the
    // closing node's end, so the direction is flipped: an outgoing closing hop is read as incoming
    // (1) here.
    QF_ASSIGN_OR_RETURN(auto b, neighbors_for_types(ctx, t_ids, op.closing_rel_type,
                                                    op.closing_is_incoming ? 0 : 1));
    group_neighbors_by_target(from_src, a);
    group_neighbors_by_target(from_dst, b);
  }
  // e1 is not in the input row when e2 is tested, so holds_rel_id would miss a clash between the
  // two; this flag adds that comparison.
  const bool same_forbidden =
      std::find(op.closing_unique_rels.begin(), op.closing_unique_rels.end(), op.rel_var) !=
      op.closing_unique_rels.end();
  Rows out;
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  uint64_t looked = 0;
  for (const Row& row : rows) {
    std::optional<uint64_t> s = bound_node(row.get(op.src_var));
    std::optional<uint64_t> t = bound_node(row.get(op.closing_dst_var));
    if (!s || !t) continue;
    auto ia = from_src.find(*s);
    auto ib = from_dst.find(*t);
    if (ia == from_src.end() || ib == from_dst.end()) continue;
    const auto& A = ia->second;
    const auto& B = ib->second;
    // Walking the smaller side bounds the probes: with 3 neighbours against 5000, three are tried.
    // Rows come out in hash map order, which callers cannot rely on.
    const bool walk_a = A.size() <= B.size();
    for (const auto& [c, unused] : walk_a ? A : B) {
      auto ea = A.find(c);
      auto eb = B.find(c);
      if (ea == A.end() || eb == B.end()) continue;
      // Parallel relationships multiply: 2 to the shared node and 3 closing ones give up to 6
      // rows.
      for (uint64_t e1 : ea->second) {
        if (holds_rel_id(ctx, row, op.unique_rels, e1)) continue;
        for (uint64_t e2 : eb->second) {
          if (base::interrupted_at(interrupt, looked++)) return base::interrupted_error();
          if (same_forbidden && e2 == e1) continue;
          if (holds_rel_id(ctx, row, op.closing_unique_rels, e2)) continue;
          Row copy = row;
          copy.set(op.dst_var, row::RowSlot::node(c));
          copy.set(op.rel_var, row::RowSlot::relationship(e1));
          copy.set(op.closing_rel_var, row::RowSlot::relationship(e2));
          out.push_back(std::move(copy));
        }
      }
    }
  }
  return out;
}

RowsResult multiway_join_batch(const PipelineContext& ctx, Rows rows,
                               const ExecOp::MultiwayJoin& op) {
  ClosingMap closing;
  // Only the source end is looked up; the other end is matched in the map, so a row needs two
  // finds and no lookup of its own.
  std::vector<uint64_t> ids = collect_node_ids(rows, op.closing_src_var);
  if (!ids.empty()) {
    const int one = op.closing_is_incoming ? 1 : 0;
    for (int dir : {0, 1}) {
      // A directed pattern keeps one of the two passes; an undirected one merges both into the
      // same lists.
      if (!op.closing_is_undirected && dir != one) continue;
      QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, ids, op.closing_rel_type, dir));
      for (const auto& [s, r, n] : triples) {
        std::vector<uint64_t>& list = closing[s][n];
        // An undirected self-loop is met in both directions; it closes the
        // pattern once, as a single expansion reports it.
        if (op.closing_is_undirected && std::find(list.begin(), list.end(), r) != list.end()) {
          continue;
        }
        list.push_back(r);
      }
    }
  }
  Rows out;
  for (const Row& row : rows) {
    std::optional<uint64_t> s = bound_node(row.get(op.closing_src_var));
    std::optional<uint64_t> d = bound_node(row.get(op.closing_dst_var));
    if (!s || !d) continue;
    auto it = closing.find(*s);
    if (it == closing.end()) continue;
    auto jt = it->second.find(*d);
    if (jt == it->second.end()) continue;
    // One output row per joining relationship, so a row with several is repeated and a row with
    // none is dropped.
    for (uint64_t r : jt->second) {
      if (holds_rel_id(ctx, row, op.closing_unique_rels, r)) continue;
      Row copy = row;
      copy.set(op.closing_rel_var, row::RowSlot::relationship(r));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace quilfen::read
