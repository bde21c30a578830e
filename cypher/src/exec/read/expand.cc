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

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // (relationship, neighbour)
using NeighbourMap = std::unordered_map<uint64_t, Pairs>;

// Direction codes in order: outgoing then incoming when undirected.
std::span<const int> directions(bool is_incoming, bool is_undirected) {
  static constexpr int kBoth[] = {0, 1};
  static constexpr int kOut[] = {0};
  static constexpr int kIn[] = {1};
  if (is_undirected) return kBoth;
  return is_incoming ? std::span<const int>(kIn) : std::span<const int>(kOut);
}

// Adds the triples; a pair already listed for its source (a self-loop met in
// both directions) is not listed again.
void add_triples(NeighbourMap& map, const std::vector<Triple>& triples) {
  for (const auto& [s, r, n] : triples) {
    Pairs& list = map[s];
    if (std::find(list.begin(), list.end(), std::make_pair(r, n)) == list.end()) {
      list.emplace_back(r, n);
    }
  }
}

Value path_value(ValueList nodes, ValueList rels) {
  ValueMap out;
  out.push_back_sorted("__type__", Value::string("__Path__"));
  out.push_back_sorted("nodes", Value::list(std::move(nodes)));
  out.push_back_sorted("relationships", Value::list(std::move(rels)));
  return Value::map(std::move(out));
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

  const expr::RowSlot* get(const Row& row) const {
    if (!positional(row) || !row.overlay().empty()) return row.get(*name_);
    const expr::RowSlot& s = row.slot(*index_);
    return s.is_empty() ? nullptr : &s;
  }

  // As Row::set: the layout's slot when the row has one, else the overlay.
  void set(Row& row, expr::RowSlot value) const {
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

  const row::SlotLayout* layout_;
  const std::string* name_;
  std::optional<size_t> index_;
};

// Whether a binding is the relationship or a list containing it.
bool binds_rel(const expr::RowSlot* slot, uint64_t rel) {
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

std::vector<Slot> slots_of(const PipelineContext& ctx, const std::vector<std::string>& names) {
  std::vector<Slot> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(ctx, name);
  return out;
}

bool dst_matches(const Row& row, const Slot& dst_var, uint64_t n) {
  const expr::RowSlot* bound = dst_var.get(row);
  if (!bound || bound->is_empty()) return true;
  std::optional<uint64_t> id = bound_node(bound);
  return id && *id == n;
}

// The path up to `src`, extended by one hop.
std::expected<Value, std::string> extend_path(const PipelineContext& ctx, const Row& row,
                                              const std::string& src_var, uint64_t src,
                                              uint64_t rel, uint64_t dst) {
  ValueList nodes, rels;
  const expr::RowSlot* prior = row.get(path_name(src_var));
  const Value* pv = prior ? prior->value() : nullptr;
  if (pv && pv->is_map()) {
    const Value* t = pv->find("__type__");
    if (t && t->is_string() && t->as_string() == "__Path__") {
      const Value* n = pv->find("nodes");
      const Value* r = pv->find("relationships");
      if (n && n->is_list()) nodes = n->as_list();
      if (r && r->is_list()) rels = r->as_list();
    }
  }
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
    add_triples(map, triples);
  }
  return map;
}

RowsResult single_hop(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  QF_ASSIGN_OR_RETURN(NeighbourMap map, fetch(ctx, collect_node_ids(rows, op.src_var), op));
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  Rows out;
  for (Row& row : rows) {
    std::optional<uint64_t> src = bound_node(src_slot.get(row));
    if (!src) continue;
    auto it = map.find(*src);
    if (it == map.end()) continue;
    for (const auto& [r, n] : it->second) {
      if (holds_rel(row, unique, r)) continue;
      if (!dst_matches(row, dst_slot, n)) continue;
      Row copy = row;
      rel_slot.set(copy, op.is_var_length ? expr::RowSlot::relationships({r})
                                          : expr::RowSlot::relationship(r));
      dst_slot.set(copy, expr::RowSlot::node(n));
      if (op.needs_path) {
        // A path that cannot be loaded fails the expansion rather than
        // leaving a row that silently lacks its path.
        QF_ASSIGN_OR_RETURN(Value path, extend_path(ctx, row, op.src_var, *src, r, n));
        copy.set(path_name(op.dst_var), std::move(path));
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

struct Trail {
  ValueList elements;  // node, relationship, node, ... (only with a path)
  uint64_t end = 0;
  std::vector<uint64_t> rels;
};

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
      add_triples(map, triples);
      for (const auto& [s, r, n] : triples) {
        if (visited.insert(n).second) next.push_back(n);
      }
    }
    std::sort(next.begin(), next.end());
    frontier = std::move(next);
  }
  return map;
}

RowsResult var_length(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  // Nothing is fetched for *0..0 or a batch without sources.
  QF_ASSIGN_OR_RETURN(const NeighbourMap map,
                      fetch_reachable(ctx, collect_node_ids(rows, op.src_var), op));
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  Rows out;
  for (Row& row : rows) {
    std::optional<uint64_t> src = bound_node(src_slot.get(row));
    if (!src) continue;
    Trail start{{}, *src, {}};
    if (op.needs_path) {
      QF_ASSIGN_OR_RETURN(Value s, node_value(ctx, *src));
      start.elements.push_back(std::move(s));
    }
    std::vector<Trail> results;
    if (op.min_hops == 0) results.push_back(start);
    std::vector<Trail> frontier{std::move(start)};
    for (uint64_t d = 1; d <= op.max_hops && !frontier.empty(); ++d) {
      std::vector<Trail> next;
      for (const Trail& t : frontier) {
        auto it = map.find(t.end);
        if (it == map.end()) continue;
        for (const auto& [r, n] : it->second) {
          if (std::find(t.rels.begin(), t.rels.end(), r) != t.rels.end()) continue;
          if (holds_rel(row, unique, r)) continue;
          Trail grown{t.elements, n, t.rels};
          grown.rels.push_back(r);
          if (op.needs_path) {
            QF_ASSIGN_OR_RETURN(Value rv, expr::relationship_value(ctx.graph, ctx.txn, r));
            QF_ASSIGN_OR_RETURN(Value nv, node_value(ctx, n));
            grown.elements.push_back(std::move(rv));
            grown.elements.push_back(std::move(nv));
          }
          if (d >= op.min_hops) results.push_back(grown);
          next.push_back(std::move(grown));
        }
      }
      frontier = std::move(next);
      if (d == UINT64_MAX) break;
    }
    for (Trail& t : results) {
      if (!dst_matches(row, dst_slot, t.end)) continue;
      Row copy = row;
      dst_slot.set(copy, expr::RowSlot::node(t.end));
      rel_slot.set(copy, expr::RowSlot::relationships(std::move(t.rels)));
      if (op.needs_path) {
        ValueList nodes, rels;
        for (size_t i = 0; i < t.elements.size(); ++i) {
          (i % 2 == 0 ? nodes : rels).push_back(std::move(t.elements[i]));
        }
        copy.set(path_name(op.dst_var), path_value(std::move(nodes), std::move(rels)));
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace

std::optional<uint64_t> bound_node(const expr::RowSlot* slot) {
  if (!slot) return std::nullopt;
  if (const uint64_t* id = slot->node_id()) return *id;
  if (const Value* v = slot->value()) {
    auto e = expr::entity_id(*v);
    if (e && e->first) return e->second;
  }
  return std::nullopt;
}

bool holds_rel_id(const Row& row, const std::vector<std::string>& names, uint64_t rel) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return binds_rel(row.get(name), rel); });
}

std::expected<Value, std::string> node_value(const PipelineContext& ctx, uint64_t id) {
  expr::PropsResult props = expr::node_properties(ctx.graph, ctx.txn, id);
  if (!props) return std::unexpected(std::move(props.error()));
  if (!*props) return std::unexpected("node not found: " + std::to_string(id));
  ValueMap m;
  m.push_back_sorted("__type__", Value::string("__Node__"));
  m.push_back_sorted("id", Value::uint(id));
  m.push_back_sorted("properties", std::move(**props));
  return Value::map(std::move(m));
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
