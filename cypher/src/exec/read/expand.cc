// Relationship expansion of the row pipeline: single hops and
// variable-length steps over whole batches, with path values.
//
// Neighbours are fetched in bulk (one lookup per direction for a single hop,
// one per direction and level for a variable-length step) and rows are then
// expanded in memory. A variable-length step never uses one relationship
// twice in a path.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/try.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/value_model.h"
#include "exec/read/expansion.h"

namespace quilfen::read {

namespace {

// Direction codes in order: outgoing then incoming when undirected.
std::span<const int> directions(bool is_incoming, bool is_undirected) {
  static constexpr int kBoth[] = {0, 1};
  static constexpr int kOut[] = {0};
  static constexpr int kIn[] = {1};
  if (is_undirected) return kBoth;
  return is_incoming ? std::span<const int>(kIn) : std::span<const int>(kOut);
}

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
    pending_ = {};
  }

  // The source's pairs; none for a source without relationships.
  std::span<const Pair> find(uint64_t s) const {
    auto it = std::lower_bound(sources_.begin(), sources_.end(), s);
    if (it == sources_.end() || *it != s) return {};
    const size_t i = it - sources_.begin();
    return {pairs_.data() + begins_[i], begins_[i + 1] - begins_[i]};
  }

 private:
  std::vector<Triple> pending_;
  std::vector<uint64_t> sources_;  // ascending
  std::vector<size_t> begins_;     // sources_.size() + 1 offsets into pairs_
  std::vector<Pair> pairs_;
};

Value path_value(ValueList nodes, ValueList rels) {
  return expr::path_map(std::move(nodes), std::move(rels));
}

std::string path_name(const std::string& var) { return "_path_" + var; }

// A name's slot position in the statement's layout, found once per batch.
// Rows on that layout are then read and written by position; other rows
// (and names living in a row's overlay) go through the name lookup.
class Slot {
 public:
  Slot(const PipelineContext& ctx, const std::string& name)
      : layout_(ctx.layout.get()), name_(&name) {
    if (layout_) index_ = layout_->find(name);
  }

  const row::RowSlot* get(const Row& row) const {
    if (!positional(row) || !row.overlay().empty()) return row.get(*name_);
    const row::RowSlot& s = row.slot(*index_);
    return s.is_empty() ? nullptr : &s;
  }

  // As Row::set: the layout's slot when the row has one, else the overlay.
  void set(Row& row, row::RowSlot value) const {
    if (positional(row)) {
      row.set_slot(*index_, std::move(value));
    } else {
      row.set(*name_, std::move(value));
    }
  }

 private:
  bool positional(const Row& row) const {
    return index_ && row.layout().get() == layout_ && *index_ < row.slot_count();
  }

  const binding::SlotLayout* layout_;
  const std::string* name_;
  std::optional<size_t> index_;
};

// Whether a binding is the relationship or a list containing it.
bool binds_rel(const row::RowSlot* slot, uint64_t rel) {
  if (!slot) return false;
  if (const uint64_t* id = slot->relationship_id(); id && *id == rel) return true;
  const auto* ids = slot->relationship_ids();
  return ids && std::find(ids->begin(), ids->end(), rel) != ids->end();
}

// The relationship binding test over prepared slots.
bool holds_rel(const Row& row, const std::vector<Slot>& names, uint64_t rel) {
  return std::any_of(names.begin(), names.end(),
                     [&](const Slot& name) { return binds_rel(name.get(row), rel); });
}

std::vector<Slot> slots_of(const PipelineContext& ctx, const binding::NameList& names) {
  std::vector<Slot> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(ctx, name);
  return out;
}

bool dst_matches(const Row& row, const Slot& dst_var, uint64_t n) {
  const row::RowSlot* bound = dst_var.get(row);
  if (!bound || bound->is_empty()) return true;
  std::optional<uint64_t> id = bound_node(bound);
  return id && *id == n;
}

// The nodes and relationships of the path the earlier steps of the pattern
// recorded up to `src_var`; both empty when there is none (the first step).
struct PathSoFar {
  ValueList nodes, rels;
};

PathSoFar path_so_far(const Row& row, const std::string& src_var) {
  PathSoFar out;
  const row::RowSlot* prior = row.get(path_name(src_var));
  const Value* pv = prior ? prior->value() : nullptr;
  if (!pv || !pv->is_map()) return out;
  if (!expr::is_path_map(*pv)) return out;
  const Value* n = pv->find("nodes");
  const Value* r = pv->find("relationships");
  if (n && n->is_list()) out.nodes = n->as_list();
  if (r && r->is_list()) out.rels = r->as_list();
  return out;
}

// The path up to `src`, extended by one hop.
std::expected<Value, std::string> extend_path(const PipelineContext& ctx, const Row& row,
                                              const std::string& src_var, uint64_t src,
                                              uint64_t rel, uint64_t dst) {
  auto [nodes, rels] = path_so_far(row, src_var);
  if (nodes.empty()) {
    QF_ASSIGN_OR_RETURN(Value s, node_value(ctx, src));
    nodes.push_back(std::move(s));
  }
  QF_ASSIGN_OR_RETURN(Value r, expr::relationship_value(ctx.graph, ctx.txn, rel));
  rels.push_back(std::move(r));
  QF_ASSIGN_OR_RETURN(Value d, node_value(ctx, dst));
  nodes.push_back(std::move(d));
  return path_value(std::move(nodes), std::move(rels));
}

std::expected<NeighbourMap, std::string> fetch(const PipelineContext& ctx,
                                               const std::vector<uint64_t>& ids,
                                               const ExecOp::Expand& op) {
  NeighbourMap map;
  if (ids.empty()) return map;
  for (int dir : directions(op.is_incoming, op.is_undirected)) {
    QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, ids, op.rel_type, dir));
    map.add(triples);
  }
  map.seal();
  return map;
}

// Node ids bound to a variable over the rows, ascending and distinct.
std::vector<uint64_t> collect_ids(const Rows& rows, const Slot& var) {
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) {
    if (std::optional<uint64_t> id = bound_node(var.get(r))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

RowsResult single_hop(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  QF_ASSIGN_OR_RETURN(NeighbourMap map, fetch(ctx, collect_ids(rows, src_slot), op));
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  Rows out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    std::optional<uint64_t> src = bound_node(src_slot.get(row));
    if (!src) continue;
    const std::span<const NeighbourMap::Pair> pairs = map.find(*src);
    if (pairs.empty()) continue;
    // The bindings of one match; the last match is bound into the input row
    // itself once every match has been seen.
    struct Match {
      uint64_t r, n;
      std::optional<Value> path;
    };
    std::optional<Match> last;
    auto bind = [&](Row& target, Match& m) {
      rel_slot.set(target, op.is_var_length ? row::RowSlot::relationships({m.r})
                                            : row::RowSlot::relationship(m.r));
      dst_slot.set(target, row::RowSlot::node(m.n));
      if (m.path) target.set(path_name(op.dst_var), std::move(*m.path));
    };
    for (const auto& [r, n] : pairs) {
      if (holds_rel(row, unique, r)) continue;
      if (!dst_matches(row, dst_slot, n)) continue;
      Match m{r, n, std::nullopt};
      if (op.needs_path) {
        // A path that cannot be loaded fails the expansion rather than
        // leaving a row that silently lacks its path.
        QF_ASSIGN_OR_RETURN(m.path, extend_path(ctx, row, op.src_var, *src, r, n));
      }
      if (last) {
        Row copy = row;
        bind(copy, *last);
        out.push_back(std::move(copy));
      }
      last = std::move(m);
    }
    if (last) {
      bind(row, *last);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Complete neighbour lists of every node within max_hops - 1 hops of the
// sources, one lookup per direction and level.
std::expected<NeighbourMap, std::string> fetch_reachable(const PipelineContext& ctx,
                                                         std::vector<uint64_t> frontier,
                                                         const ExecOp::Expand& op) {
  NeighbourMap map;
  std::unordered_set<uint64_t> visited(frontier.begin(), frontier.end());
  for (uint64_t level = 0; !frontier.empty() && level < op.max_hops; ++level) {
    std::vector<uint64_t> next;
    for (int dir : directions(op.is_incoming, op.is_undirected)) {
      QF_ASSIGN_OR_RETURN(auto triples, neighbors_for_types(ctx, frontier, op.rel_type, dir));
      map.add(triples);
      for (const auto& [s, r, n] : triples) {
        if (visited.insert(n).second) next.push_back(n);
      }
    }
    std::sort(next.begin(), next.end());
    frontier = std::move(next);
  }
  map.seal();
  return map;
}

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

// Every trail of max_hops or fewer relationships from `src`. The trails do
// not depend on the row: a row that binds some of their relationships under
// `unique_rels` keeps the trails that avoid them, in the same order, which is
// what pruning the walk row by row would give.
TrailTree walk_trails(const NeighbourMap& map, uint64_t src, uint64_t max_hops) {
  TrailTree tree;
  tree.steps.push_back({0, src, TrailTree::kRoot, 0});
  size_t level_begin = 0, level_end = 1;
  for (uint64_t d = 1; d <= max_hops && level_begin < level_end; ++d) {
    for (size_t at = level_begin; at < level_end; ++at) {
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

bool trail_uses_bound(const TrailTree& tree, uint32_t at, const Row& row,
                      const std::vector<Slot>& unique) {
  for (; at != 0; at = tree.steps[at].parent) {
    if (holds_rel(row, unique, tree.steps[at].rel)) return true;
  }
  return false;
}

// The path value of a trail: the path of the earlier steps (or the
// source's node when there is none), then each relationship of the trail
// and the node it reaches.
std::expected<Value, std::string> trail_path(const PipelineContext& ctx, const TrailTree& tree,
                                             uint32_t at, const PathSoFar& before) {
  const uint32_t depth = tree.steps[at].depth;
  const size_t prefix = before.nodes.empty() ? 1 : before.nodes.size();
  ValueList nodes(prefix + depth), rels(before.rels.size() + depth);
  for (uint32_t i = depth; i > 0; --i, at = tree.steps[at].parent) {
    const TrailTree::Step& s = tree.steps[at];
    QF_ASSIGN_OR_RETURN(rels[before.rels.size() + i - 1],
                        expr::relationship_value(ctx.graph, ctx.txn, s.rel));
    QF_ASSIGN_OR_RETURN(nodes[prefix + i - 1], node_value(ctx, s.end));
  }
  if (before.nodes.empty()) {
    QF_ASSIGN_OR_RETURN(nodes[0], node_value(ctx, tree.steps[0].end));
  } else {
    std::copy(before.nodes.begin(), before.nodes.end(), nodes.begin());
    std::copy(before.rels.begin(), before.rels.end(), rels.begin());
  }
  return path_value(std::move(nodes), std::move(rels));
}

RowsResult var_length(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  // Nothing is fetched for *0..0 or a batch without sources.
  QF_ASSIGN_OR_RETURN(const NeighbourMap map,
                      fetch_reachable(ctx, collect_ids(rows, src_slot), op));
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  // The trails of each distinct source are walked once per batch and shared
  // by every row that starts there.
  std::unordered_map<uint64_t, TrailTree> trees;
  Rows out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    std::optional<uint64_t> src = bound_node(src_slot.get(row));
    if (!src) continue;
    auto [it, fresh] = trees.try_emplace(*src);
    if (fresh) {
      // A path starts at the source's node: a source that cannot be loaded
      // fails the expansion even when no trail leaves it.
      if (op.needs_path) QF_TRY(node_value(ctx, *src));
      it->second = walk_trails(map, *src, op.max_hops);
    }
    const TrailTree& tree = it->second;
    // A named path holds the whole pattern: the trail continues what the
    // earlier steps recorded.
    const PathSoFar before = op.needs_path ? path_so_far(row, op.src_var) : PathSoFar{};
    auto bind = [&](Row& target, uint32_t at) -> std::expected<void, std::string> {
      dst_slot.set(target, row::RowSlot::node(tree.steps[at].end));
      rel_slot.set(target, row::RowSlot::relationships(tree.rels(at)));
      if (op.needs_path) {
        QF_ASSIGN_OR_RETURN(Value path, trail_path(ctx, tree, at, before));
        target.set(path_name(op.dst_var), std::move(path));
      }
      return {};
    };
    // Every result but the last is bound into a copy of the row; the last
    // one takes the row itself, so a row with one result is never copied.
    std::optional<uint32_t> last;
    for (uint32_t at = 0; at < tree.steps.size(); ++at) {
      const TrailTree::Step& step = tree.steps[at];
      if (step.depth < op.min_hops) continue;
      if (!unique.empty() && trail_uses_bound(tree, at, row, unique)) continue;
      if (!dst_matches(row, dst_slot, step.end)) continue;
      if (last) {
        Row copy = row;
        QF_TRY(bind(copy, *last));
        out.push_back(std::move(copy));
      }
      last = at;
    }
    if (last) {
      QF_TRY(bind(row, *last));
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

bool holds_rel_id(const Row& row, const binding::NameList& names, uint64_t rel) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return binds_rel(row.get(name), rel); });
}

std::expected<Value, std::string> node_value(const PipelineContext& ctx, uint64_t id) {
  expr::PropsResult props = expr::node_properties(ctx.graph, ctx.txn, id);
  if (!props) return std::unexpected(std::move(props.error()));
  if (!*props) return std::unexpected("node not found: " + std::to_string(id));
  return expr::node_map(id, std::move(**props));
}

std::vector<uint64_t> collect_node_ids(const Rows& rows, const std::string& var) {
  std::vector<uint64_t> ids;
  for (const Row& r : rows) {
    if (std::optional<uint64_t> id = bound_node(r.get(var))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

RowsResult expand_batch(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  if (op.min_hops > op.max_hops) return Rows{};
  if (op.min_hops == 1 && op.max_hops == 1) return single_hop(ctx, std::move(rows), op);
  return var_length(ctx, std::move(rows), op);
}

}  // namespace quilfen::read
