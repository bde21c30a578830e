// Relationship expansion of the row pipeline: single hops and
// variable-length steps over whole batches, with path values.
//
// Neighbours are fetched in bulk (one lookup per direction for a single hop,
// one per direction and level for a variable-length step, which reads the
// adjacency snapshot's rows in place instead when it can, see
// walk_adjacency) and rows are then expanded in memory. A variable-length
// step never uses one relationship twice in a path; it walks its trails
// depth first, one at a time, and hands them on a batch at a time, so that
// it holds its input batch and one trail however many paths there are, and
// looks at the statement's interrupt while it walks. A ranged step's
// property map is tested on each relationship as the walk takes it.
//
// A named path is bound as shared links (row::PathLink): each step the walk
// takes adds one link to the path it extends, so a path costs its last
// step, not its length; the path map is built only where it is read, and in
// a read-only statement a link holds ids alone. The
// step's relationship list is bound the same way (row::RelLink), so a row
// of a deep trail costs what a shallow one does; beside a path of id links
// it is read from the path's links instead.
#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/value_model.h"
#include "exec/read/expansion.h"
#include "exec/read/slot.h"
#include "exec/read/trails.h"

namespace quilfen::read {

namespace {

// Whether a walk's list holds the relationship: through the statement's
// index of walk lists, so that a test costs the same at any depth.
bool list_holds(const PipelineContext& ctx, const row::RowSlot::RelIds& list, uint64_t rel) {
  expr::StatementCaches* caches = ctx.caches();
  if (!caches) return row::rel_ids_hold(list, rel);
  if (!caches->rel_lists) caches->rel_lists = std::make_unique<row::RelListIndex>();
  return caches->rel_lists->holds(list, rel);
}

// Whether a binding is the relationship or a list containing it.
bool binds_rel(const PipelineContext& ctx, const row::RowSlot* slot, uint64_t rel) {
  if (!slot) return false;
  if (const uint64_t* id = slot->relationship_id(); id && *id == rel) return true;
  const row::RowSlot::RelIds* list = slot->relationship_list();
  return list && list_holds(ctx, *list, rel);
}

// The relationship binding test over prepared slots.
bool holds_rel(const PipelineContext& ctx, const Row& row, const std::vector<Slot>& names,
               uint64_t rel) {
  return std::any_of(names.begin(), names.end(),
                     [&](const Slot& name) { return binds_rel(ctx, name.get(row), rel); });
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

// The path the earlier steps of the pattern recorded; null at its first
// step, which starts a new one whatever the row holds.
row::PathRef path_so_far(const Row& row, const ExecOp::Expand& op) {
  if (op.starts_path) return nullptr;
  const row::RowSlot* prior = row.get(op.path_var);
  if (!prior) return nullptr;
  if (const row::PathRef* last = prior->path_link()) return *last;
  // A path held as its map (bound some other way) becomes links once.
  const Value* pv = prior->value();
  if (!pv || !expr::is_path_map(*pv)) return nullptr;
  const Value* n = pv->find("nodes");
  const Value* r = pv->find("relationships");
  if (!n || !n->is_list() || n->as_list().empty()) return nullptr;
  const ValueList& nodes = n->as_list();
  static const ValueList kNone;
  const ValueList& rels = r && r->is_list() ? r->as_list() : kNone;
  row::PathRef at = row::path_start(nodes[0]);
  for (size_t i = 0; i < rels.size() && i + 1 < nodes.size(); ++i) {
    at = row::path_step(std::move(at), rels[i], nodes[i + 1]);
  }
  return at;
}

// Whether a path's links name their entities by id, their maps read only
// where the path is read. In a read-only statement every read shows the
// statement's one transaction, so a map read late equals one read now; a
// writing statement keeps the maps it saw as the walk took each step.
bool paths_by_id(const PipelineContext& ctx) { return ctx.txn && ctx.txn->read_only(); }

// The path at `src` (the earlier steps' one, else the source's node alone).
// A source that cannot be loaded fails here, whichever form the path takes.
std::expected<row::PathRef, std::string> path_at(const PipelineContext& ctx, const Row& row,
                                                 const ExecOp::Expand& op, uint64_t src) {
  if (row::PathRef before = path_so_far(row, op)) return before;
  QF_ASSIGN_OR_RETURN(Value s, node_value(ctx, src));
  if (paths_by_id(ctx)) return row::path_start(src);
  return row::path_start(std::move(s));
}

// `before` extended by the relationship and the node it reaches.
std::expected<row::PathRef, std::string> extend_path(const PipelineContext& ctx,
                                                     row::PathRef before, uint64_t rel,
                                                     uint64_t dst) {
  if (before && before->length >= row::kMaxPathLength) {
    return std::unexpected("a path cannot hold more than " + std::to_string(row::kMaxPathLength) +
                           " relationships");
  }
  if (paths_by_id(ctx)) return row::path_step(std::move(before), rel, dst);
  QF_ASSIGN_OR_RETURN(Value r, expr::relationship_value(ctx.caches(), ctx.graph, ctx.txn, rel));
  QF_ASSIGN_OR_RETURN(Value d, node_value(ctx, dst));
  return row::path_step(std::move(before), std::move(r), std::move(d));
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

// The property values every relationship of a ranged step holds, and the
// answer for each relationship looked at so far. The values read no
// variable, so one evaluation serves a whole batch.
class RelAdmission {
 public:
  // Evaluates the step's values over a row of the batch.
  std::expected<void, std::string> prepare(const PipelineContext& ctx, const Row& row,
                                           const ExecOp::Expand& op) {
    wanted_.clear();
    known_.clear();
    none_ = false;
    const expr::EvalContext ectx = ctx.eval();
    for (const auto& [key, e] : op.rel_props) {
      QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, e));
      // Nothing equals null: no relationship holds the map.
      if (v.is_null()) none_ = true;
      wanted_.emplace_back(key, std::move(v));
    }
    return {};
  }

  bool active() const { return !wanted_.empty(); }

  std::expected<bool, std::string> admits(const PipelineContext& ctx, uint64_t rel) {
    if (none_) return false;
    if (auto it = known_.find(rel); it != known_.end()) return it->second;
    QF_ASSIGN_OR_RETURN(std::optional<Value> props,
                        expr::relationship_properties(ctx.caches(), ctx.graph, ctx.txn, rel));
    bool all = props.has_value();
    for (size_t i = 0; all && i < wanted_.size(); ++i) {
      const Value* have = props->find(wanted_[i].first);
      const Value eq = have ? expr::values_equal(*have, wanted_[i].second) : Value::null();
      all = eq.is_bool() && eq.as_bool();
    }
    known_.emplace(rel, all);
    return all;
  }

 private:
  std::vector<std::pair<std::string, Value>> wanted_;
  bool none_ = false;
  std::unordered_map<uint64_t, bool> known_;
};

RowsResult single_hop(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op) {
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  QF_ASSIGN_OR_RETURN(NeighbourMap map, fetch(ctx, collect_ids(rows, src_slot), op));
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  RelAdmission admission;
  if (!op.rel_props.empty() && !rows.empty()) QF_TRY(admission.prepare(ctx, rows.front(), op));
  Rows out;
  out.reserve(rows.size());
  // One node may have millions of relationships, all expanded here: the
  // loop asks for the stop as it goes, not once per batch.
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  uint64_t looked = 0;
  for (Row& row : rows) {
    std::optional<uint64_t> src = bound_node(src_slot.get(row));
    if (!src) continue;
    const std::span<const NeighbourMap::Pair> pairs = map.find(*src);
    if (pairs.empty()) continue;
    // The bindings of one match; the last match is bound into the input row
    // itself once every match has been seen.
    struct Match {
      uint64_t r, n;
      row::PathRef path;
    };
    std::optional<Match> last;
    auto bind = [&](Row& target, Match& m) {
      rel_slot.set(target, op.is_var_length
                               ? row::RowSlot::rel_list(row::rel_list_step(nullptr, m.r))
                               : row::RowSlot::relationship(m.r));
      dst_slot.set(target, row::RowSlot::node(m.n));
      if (m.path) target.set(op.path_var, row::RowSlot::path(std::move(m.path)));
    };
    row::PathRef before;  // of the row, once a match needs it
    bool held = false;    // the row holds the slots a copy binds
    for (const auto& [r, n] : pairs) {
      if (base::interrupted_at(interrupt, looked++)) return base::interrupted_error();
      if (holds_rel(ctx, row, unique, r)) continue;
      if (!dst_matches(row, dst_slot, n)) continue;
      if (admission.active()) {
        QF_ASSIGN_OR_RETURN(bool admitted, admission.admits(ctx, r));
        if (!admitted) continue;
      }
      Match m{r, n, nullptr};
      if (op.needs_path) {
        // A path that cannot be loaded fails the expansion rather than
        // leaving a row that silently lacks its path.
        if (!before) {
          QF_ASSIGN_OR_RETURN(before, path_at(ctx, row, op, *src));
        }
        QF_ASSIGN_OR_RETURN(m.path, extend_path(ctx, before, r, n));
      }
      if (last) {
        if (!held) {
          rel_slot.hold(row);
          dst_slot.hold(row);
          held = true;
        }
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

// Neighbour pairs a walk looks at between two looks at the interrupt.
constexpr uint64_t kStepsPerInterruptCheck = 4096;

}  // namespace

// One input batch of a variable-length step and where its walk stands: the
// row being expanded and the cursor over its source's trails. Rows are
// bound one trail at a time, so the state holds the input batch, the
// neighbour lists of what it can reach (unless it reads the snapshot's) and
// one trail, however many trails there are.
struct TrailState {
  Rows rows;
  size_t row = 0;
  WalkAdjacency adjacency;
  std::optional<TrailCursor> cursor;
  // Of a named path: the path of the cursor's trail, from the path up to
  // the source (path_base relationships long) on. Each trail climbs back
  // along these links to the prefix it shares with the trail before and
  // adds one link, so a trail costs one link and the walk keeps nothing as
  // deep as the trail beside the links.
  row::PathRef path_last;
  uint64_t path_base = 0;
  // The list of the trail's relationships (null while it has none), kept
  // the same way when the trail's path does not hold it.
  row::RelListRef rel_last;
  // The relationships the row binds under the step's unique names, alone
  // and as lists: the walk takes none of them.
  std::unordered_set<uint64_t> bound_rels;
  std::vector<row::RowSlot::RelIds> bound_lists;
  RelAdmission admission;
  std::optional<std::string> failure;  // of the admission, met inside the walk
  bool input_done = false;
};

void TrailStateDeleter::operator()(TrailState* s) const { delete s; }

namespace {

std::expected<void, std::string> start_batch(const PipelineContext& ctx, TrailState& st,
                                             const ExecOp::Expand& op, Rows rows) {
  const Slot src_slot(ctx, op.src_var);
  // Nothing is fetched for *0..0 or a batch without sources.
  QF_ASSIGN_OR_RETURN(st.adjacency, walk_adjacency(ctx, collect_ids(rows, src_slot), op));
  if (!op.rel_props.empty() && !rows.empty()) {
    QF_TRY(st.admission.prepare(ctx, rows.front(), op));
  }
  st.rows = std::move(rows);
  st.row = 0;
  st.cursor.reset();
  return {};
}

// Binds the trails of the state's rows into `out` until it holds `limit`
// rows or the batch is done; the next call resumes where this one stopped.
// Trails come per row, in input order; for each, depth first (the
// zero-length trail first when min_hops is 0).
std::expected<void, std::string> fill(const PipelineContext& ctx, TrailState& st,
                                      const ExecOp::Expand& op, Rows& out, size_t limit) {
  const Slot src_slot(ctx, op.src_var), rel_slot(ctx, op.rel_var), dst_slot(ctx, op.dst_var);
  const Slot path_slot(ctx, op.path_var);
  const std::vector<Slot> unique = slots_of(ctx, op.unique_rels);
  // A trail through a relationship the row binds elsewhere is no match, nor
  // is any trail that extends it: the walk does not take it.
  std::function<bool(uint64_t)> admit;
  if (st.admission.active() || !unique.empty()) {
    admit = [&](uint64_t r) {
      if (st.bound_rels.contains(r)) return false;
      for (const row::RowSlot::RelIds& list : st.bound_lists) {
        if (list_holds(ctx, list, r)) return false;
      }
      if (!st.admission.active()) return true;
      std::expected<bool, std::string> ok = st.admission.admits(ctx, r);
      if (ok) return *ok;
      st.failure = std::move(ok.error());
      return false;
    };
  }
  // The step's relationship list is read from the path's id links when it
  // builds one of them: one link a step serves both.
  const bool lists_in_path = op.needs_path && paths_by_id(ctx);
  uint64_t steps = 0;
  while (out.size() < limit && st.row < st.rows.size()) {
    Row& row = st.rows[st.row];
    if (!st.cursor) {
      std::optional<uint64_t> src = bound_node(src_slot.get(row));
      if (!src) {
        ++st.row;
        continue;
      }
      // Every row of a trail is a copy of this one with the step's names
      // bound: held in its window from here on, a copy binds them without
      // growing.
      for (const Slot* bound : {&dst_slot, &rel_slot, op.needs_path ? &path_slot : nullptr}) {
        if (!bound) continue;
        std::optional<size_t> at = bound->position(row);
        if (at && (*at < row.first_slot() || *at >= row.slot_count())) {
          row = row.copy_widened(*at);
        }
      }
      if (op.needs_path) {
        // A path starts at the source's node: a source that cannot be
        // loaded fails the expansion even when no trail leaves it.
        QF_TRY(node_value(ctx, *src));
        // A named path holds the whole pattern: the trail continues what
        // the earlier steps recorded.
        QF_ASSIGN_OR_RETURN(st.path_last, path_at(ctx, row, op, *src));
        st.path_base = st.path_last->length;
      }
      st.bound_rels.clear();
      st.bound_lists.clear();
      for (const Slot& name : unique) {
        const row::RowSlot* slot = name.get(row);
        if (!slot) continue;
        if (const uint64_t* id = slot->relationship_id()) st.bound_rels.insert(*id);
        if (const row::RowSlot::RelIds* list = slot->relationship_list(); list && list->size()) {
          st.bound_lists.push_back(*list);
        }
      }
      st.rel_last = nullptr;
      st.cursor.emplace(st.adjacency, *src, op.max_hops);
    }
    TrailCursor& trail = *st.cursor;
    const bool more = trail.next(steps, admit);
    if (st.failure) return std::unexpected(std::move(*st.failure));
    if (!more) {
      st.cursor.reset();
      ++st.row;
      continue;
    }
    if (steps >= kStepsPerInterruptCheck) {
      steps = 0;
      if (ctx.query.statement.interrupted()) {
        return std::unexpected(std::string(base::kInterruptedMessage));
      }
    }
    if (const size_t d = trail.depth(); d > 0) {
      // The trail is the one before cut to depth - 1, plus one step.
      const uint64_t rel = trail.last_rel();
      if (!lists_in_path) {
        row::RelListRef rels = std::move(st.rel_last);
        while (rels && rels->size >= d) rels = rels->parent;
        st.rel_last = row::rel_list_step(std::move(rels), rel);
      }
      if (op.needs_path) {
        row::PathRef path = std::move(st.path_last);
        while (path->length >= st.path_base + d) path = path->parent;
        QF_ASSIGN_OR_RETURN(st.path_last, extend_path(ctx, std::move(path), rel, trail.end()));
      }
    }
    if (trail.depth() < op.min_hops) continue;
    if (!dst_matches(row, dst_slot, trail.end())) continue;
    Row copy = row;
    dst_slot.set(copy, row::RowSlot::node(trail.end()));
    rel_slot.set(copy, lists_in_path ? row::RowSlot::rel_list_of_path(st.path_last, st.path_base)
                                     : row::RowSlot::rel_list(st.rel_last));
    if (op.needs_path) path_slot.set(copy, row::RowSlot::path(st.path_last));
    out.push_back(std::move(copy));
  }
  return {};
}

}  // namespace

bool holds_rel_id(const PipelineContext& ctx, const Row& row, const binding::NameList& names,
                  uint64_t rel) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return binds_rel(ctx, row.get(name), rel); });
}

std::expected<Value, std::string> node_value(const PipelineContext& ctx, uint64_t id) {
  expr::PropsResult props = expr::node_properties(ctx.caches(), ctx.graph, ctx.txn, id);
  if (!props) return std::unexpected(std::move(props.error()));
  if (!*props) return std::unexpected("node not found: " + std::to_string(id));
  return expr::node_map(id, std::move(**props));
}

std::expected<void, std::string> build_path_map(const PipelineContext& ctx,
                                                const row::RowSlot* slot) {
  if (!slot || !slot->path_link() || slot->value()) return {};
  QF_TRY(expr::path_slot_map(ctx.caches(), ctx.graph, ctx.txn, *slot,
                             ctx.query.statement.interrupt()));
  return {};
}

std::expected<void, std::string> build_path_maps(const PipelineContext& ctx, const Row& row) {
  for (size_t i = row.first_slot(); i < row.slot_count(); ++i) {
    QF_TRY(build_path_map(ctx, &row.slot(i)));
  }
  for (const Row::OverlayEntry& e : row.overlay()) QF_TRY(build_path_map(ctx, &e.second));
  return {};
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
  if (!walks_trails(op)) return single_hop(ctx, std::move(rows), op);
  TrailState st;
  QF_TRY(start_batch(ctx, st, op, std::move(rows)));
  Rows out;
  QF_TRY(fill(ctx, st, op, out, SIZE_MAX));
  return out;
}

BatchResult var_length_next(ExecOp::Expand& op, const PipelineContext& ctx) {
  if (!op.trails) op.trails.reset(new TrailState);
  TrailState& st = *op.trails;
  Batch out;
  if (op.min_hops > op.max_hops) return out;
  while (out.size() < kBatchRows) {
    if (st.row >= st.rows.size()) {
      if (st.input_done) break;
      // The finished batch's rows and neighbour lists go before the next
      // batch's are fetched.
      st.rows = Rows{};
      st.row = 0;
      st.adjacency = WalkAdjacency{};
      QF_ASSIGN_OR_RETURN(Batch batch, next_batch(*op.input, ctx));
      if (batch.empty()) {
        st.input_done = true;
        break;
      }
      QF_TRY(start_batch(ctx, st, op, std::move(batch)));
    }
    QF_TRY(fill(ctx, st, op, out, kBatchRows));
  }
  return out;
}

}  // namespace quilfen::read
