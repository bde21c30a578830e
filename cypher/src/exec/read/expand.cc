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
#include "exec/read/trails.h"

namespace quilfen::read {

namespace {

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
  QF_ASSIGN_OR_RETURN(Value r, expr::relationship_value(ctx.caches(), ctx.graph, ctx.txn, rel));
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
                        expr::relationship_value(ctx.caches(), ctx.graph, ctx.txn, s.rel));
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
  expr::PropsResult props = expr::node_properties(ctx.caches(), ctx.graph, ctx.txn, id);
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
