/*
 * Resolves DELETE targets to ids before the store is touched, then deletes relationships and after
 * them nodes. collect_target reads a row's slot or evaluates an expression, collect_value unpacks
 * values, and both fill one Targets pair of id lists. delete_edge and delete_node empty those
 * lists, with one StopCheck counting the work and a Keep saving last states where later clauses
 * read the rows. There are two ways in: delete_entities takes all rows at once and drops repeats
 * through a hash set, while DeleteTargets gathers over many add calls and drops repeats by sorting
 * in apply.
 */
#include "exec/write/delete.h"

#include <algorithm>
#include <unordered_set>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/binding_exprs.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/expr/value_model.h"
#include "exec/write/create.h"
#include "graph/node.h"
#include "graph/records.h"

namespace quilfen::write {

namespace {

using row::RowSlot;

// Ids in first-met order, each once; or, not `ordered`, as met (sorted
// and made unique by the caller).
struct IdList {
  std::vector<uint64_t> order;
  std::unordered_set<uint64_t> seen;
  // When false, `seen` stays empty and repeats stay in `order`, which saves the hash entry for
  // each id.
  bool ordered = true;
  void add(uint64_t id) {
    // Ids 7, 3, 7 leave 7, 3 in `order` when ordered and 7, 3, 7 when not. The test of `ordered`
    // comes first so that the unordered form does not touch the set.
    if (!ordered || seen.insert(id).second) order.push_back(id);
  }
};

}  // namespace

// Two lists, because relationships have to be deleted before nodes whatever order the targets
// named them in.
struct DeleteTargets::Targets {
  IdList nodes;
  IdList relationships;
};

namespace {

using Targets = DeleteTargets::Targets;

// Asks for a stop every kItemsPerAsk deletions: one call may delete
// millions of relationships (a DETACH of a hub among them), and a stop
// heard only at its end comes seconds late. A stop fails the call, so the
// statement's transaction is discarded with everything deleted so far.
class StopCheck {
 public:
  explicit StopCheck(base::Interrupt* interrupt) : interrupt_(interrupt) {}
  std::expected<void, std::string> step() {
    // The count is passed before it is raised, so the first step asks with 0.
    if (base::interrupted_at(interrupt_, done_++)) return base::interrupted_error();
    return {};
  }

 private:
  base::Interrupt* interrupt_;
  uint64_t done_ = 0;
};

// Reads the "id" entry of a node or relationship map. `malformed` is the error text for a missing
// id, one that is not an integer, and an integer that as_i64 cannot give.
std::expected<uint64_t, std::string> entity_id(const Value& map, const char* malformed) {
  const Value* id = map.find("id");
  if (id == nullptr || !id->is_integer()) return std::unexpected(std::string(malformed));
  auto i = id->as_i64();
  if (!i) return std::unexpected(std::string(malformed));
  return static_cast<uint64_t>(*i);
}

// Adds the entities a value holds, going into lists to any depth: [a, [b, a]] adds a and b. A null
// adds nothing, also inside a list, and the first element of a wrong kind fails the whole call.
std::expected<void, std::string> collect_value(const Value& v, Targets& out) {
  constexpr std::string_view kWrongKind = "DELETE expects a node, relationship, or path";
  if (v.is_null()) return {};
  if (v.is_list()) {
    for (const Value& e : v.as_list()) QF_TRY(collect_value(e, out));
    return {};
  }
  const expr::Reserved kind = expr::reserved_kind(v);
  if (kind == expr::Reserved::Node) {
    QF_ASSIGN_OR_RETURN(uint64_t id, entity_id(v, "DELETE: malformed node value"));
    out.nodes.add(id);
    return {};
  }
  if (kind == expr::Reserved::Edge) {
    QF_ASSIGN_OR_RETURN(uint64_t id, entity_id(v, "DELETE: malformed relationship value"));
    out.relationships.add(id);
    return {};
  }
  if (kind == expr::Reserved::Path) {
    // The parts of a path go through the same function, so their maps get the same id checks as
    // direct targets. A part that is absent or no list is passed over.
    for (const char* part : {"relationships", "nodes"}) {
      const Value* list = v.find(part);
      if (list == nullptr || !list->is_list()) continue;
      for (const Value& e : list->as_list()) QF_TRY(collect_value(e, out));
    }
    return {};
  }
  return expr::type_error(kWrongKind);
}

// Resolves one target for one row. A bare variable is answered from its slot, which often holds
// ids already, so no entity value has to be built just to read its id back; other expressions are
// evaluated.
std::expected<void, std::string> collect_target(const expr::EvalContext& ctx,
                                                const expr::VarMap& row, const parser::Expr& e,
                                                Targets& out) {
  const auto* prop = e.as<parser::Expr::Prop>();
  // A bare variable is parsed as a Prop with an empty key: n takes the slot way below, n.k and
  // list[0] are evaluated.
  if (prop == nullptr || !prop->key.empty()) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval_bound(ctx, row, e));
    return collect_value(v, out);
  }
  const RowSlot* slot = row.get(prop->variable);
  if (slot == nullptr) return std::unexpected("unbound variable: " + prop->variable);
  if (const uint64_t* n = slot->node_id()) {
    out.nodes.add(*n);
  } else if (const uint64_t* r = slot->relationship_id()) {
    out.relationships.add(*r);
  } else if (const auto* rs = slot->relationship_ids()) {
    for (uint64_t r : *rs) out.relationships.add(r);
  } else if (const row::PathRef* path = slot->path_link(); path && *path && !slot->value()) {
    // A path naming its entities by id: its relationships, then its nodes,
    // in path order, as from its map.
    std::vector<const row::PathLink*> links((*path)->length + 1);
    // The chain runs from the last link back to the start, so each link is placed by its length: a
    // path of two relationships fills links[2], links[1], then links[0].
    for (const row::PathLink* at = path->get(); at; at = at->parent.get()) {
      links[at->length] = at;
    }
    // Starts at 1 because link 0 is the start node and has no relationship leading to it.
    for (size_t i = 1; i < links.size(); ++i) {
      // A link carries either maps or ids, so this has to be asked before relationship_id() or
      // node_id() is read.
      if (links[i]->holds_maps()) {
        QF_TRY(collect_value(links[i]->maps()->relationship, out));
      } else {
        out.relationships.add(links[i]->relationship_id());
      }
    }
    for (const row::PathLink* at : links) {
      if (at->holds_maps()) {
        QF_TRY(collect_value(at->maps()->node, out));
      } else {
        out.nodes.add(at->node_id());
      }
    }
  } else if (const Value* v = slot->value()) {
    return collect_value(*v, out);
  }
  return {};
}

// What a deletion keeps of the entities it deletes for the clauses after
// it: each target's last state, and the last state of the relationships a
// DETACH deletes that the rows bind. Off when nothing reads the rows after
// the deletion.
struct Keep {
  // Also the on switch for the methods below, which succeed without doing anything while it is
  // null.
  expr::StatementCaches* caches = nullptr;  // null: keep nothing
  std::unordered_set<uint64_t> bound_relationships;

  std::expected<void, std::string> node(graph::WriteScope& scope, uint64_t id) const {
    if (!caches) return {};
    return expr::keep_deleted_node(caches, scope.store(), scope.txn, id);
  }
  std::expected<void, std::string> relationship(graph::WriteScope& scope, uint64_t id) const {
    if (!caches) return {};
    return expr::keep_deleted_relationship(caches, scope.store(), scope.txn, id);
  }
  // For relationships no target named. Keeping only the bound ones stops a DETACH of a hub from
  // filling the cache with relationships no row can reach.
  std::expected<void, std::string> detached(graph::WriteScope& scope, uint64_t id) const {
    if (!caches || !bound_relationships.contains(id)) return {};
    return relationship(scope, id);
  }
};

// The relationships the rows bind: by id, in lists and in paths.
std::unordered_set<uint64_t> bound_relationships(const std::vector<expr::VarMap>& rows) {
  std::unordered_set<uint64_t> out;
  for (const expr::VarMap& row : rows) {
    row.for_each([&](std::string_view, const RowSlot& slot) {
      if (const uint64_t* r = slot.relationship_id()) {
        out.insert(*r);
      } else if (const auto* rs = slot.relationship_ids()) {
        out.insert(rs->begin(), rs->end());
      } else if (const row::PathRef* path = slot.path_link(); path && *path) {
        for (const row::PathLink* at = path->get(); at; at = at->parent.get()) {
          // The start link has no relationship, and a link with maps has its relationship as a
          // value and not as an id.
          if (at->length > 0 && !at->holds_maps()) out.insert(at->relationship_id());
        }
      }
    });
  }
  return out;
}

// Deletes one relationship and reports it to the scope. An id that is already gone is no error:
// the inner result is then empty and other_change() is called in place of edge_removed().
std::expected<void, std::string> delete_edge(graph::WriteScope& scope, uint64_t id,
                                             StopCheck& stop) {
  QF_TRY(stop.step());
  auto pair = node::delete_edge(scope.store(), scope.txn, id);
  if (!pair) return std::unexpected(pair.error().to_string());
  if (*pair) {
    scope.edge_removed((*pair)->first, (*pair)->second);
  } else {
    scope.other_change();
  }
  return {};
}

// Without `detach`, one entry in either direction fails the call before this node is touched. With
// it, the relationships go first, and the incoming list is read only after the outgoing ones are
// deleted.
std::expected<void, std::string> delete_node(graph::WriteScope& scope, uint64_t id, bool detach,
                                             const Keep& keep, StopCheck& stop) {
  QF_TRY(stop.step());
  for (graph::Direction dir : {graph::Direction::Outgoing, graph::Direction::Incoming}) {
    auto adj = scope.store().adjacency(scope.txn, id, dir);
    if (!adj) return std::unexpected(adj.error().to_string());
    if (!detach) {
      if (!adj->empty()) return std::unexpected(std::string(kDeleteConnectedNode));
      continue;
    }
    // A self-loop shows up in both directions; its second deletion finds
    // nothing.
    for (const graph::AdjEntry& e : *adj) {
      // The state must be kept before the deletion, since it is read through the same transaction
      // that is about to lose the record.
      QF_TRY(keep.detached(scope, e.edge_id));
      QF_TRY(delete_edge(scope, e.edge_id, stop));
    }
  }
  QF_TRY(keep.node(scope, id));
  auto r = node::delete_node(scope.store(), scope.txn, id);
  if (!r) return std::unexpected(r.error().to_string());
  scope.node_deleted();
  return {};
}

}  // namespace

std::expected<void, std::string> delete_entities(graph::WriteScope& scope,
                                                 const std::vector<expr::VarMap>& rows,
                                                 const std::vector<parser::Expr>& targets,
                                                 bool detach, const expr::EvalContext& ctx,
                                                 bool rows_read_after) {
  StopCheck stop(ctx.interrupt());
  Targets collected;
  for (const expr::VarMap& row : rows) {
    // Rows count in the same counter as deletions, so a long gathering phase can be stopped too.
    QF_TRY(stop.step());
    for (const parser::Expr& e : targets) QF_TRY(collect_target(ctx, row, e, collected));
  }
  Keep keep;
  if (rows_read_after && expr::entity_cache_on(ctx.caches)) {
    keep.caches = ctx.caches;
    // Only delete_node asks for detached relationships, so the scan of the rows is skipped when no
    // node is deleted with DETACH.
    if (detach && !collected.nodes.order.empty())
      keep.bound_relationships = bound_relationships(rows);
  }
  // Relationships go first so that a plain DELETE r, n succeeds when r is the last relationship of
  // n.
  for (uint64_t r : collected.relationships.order) {
    QF_TRY(keep.relationship(scope, r));
    QF_TRY(delete_edge(scope, r, stop));
  }
  for (uint64_t n : collected.nodes.order) QF_TRY(delete_node(scope, n, detach, keep, stop));
  return {};
}

// The lists are unordered because apply sorts them anyway.
DeleteTargets::DeleteTargets() : targets_(std::make_unique<Targets>()) {
  targets_->nodes.ordered = false;
  targets_->relationships.ordered = false;
}

// These are defined here, where Targets is complete, as unique_ptr needs that to destroy it. A
// moved-from object has no Targets and may only be destroyed or assigned to.
DeleteTargets::~DeleteTargets() = default;
DeleteTargets::DeleteTargets(DeleteTargets&&) noexcept = default;
DeleteTargets& DeleteTargets::operator=(DeleteTargets&&) noexcept = default;

std::expected<void, std::string> DeleteTargets::add(const expr::EvalContext& ctx,
                                                    const expr::VarMap& row,
                                                    const std::vector<parser::Expr>& targets) {
  for (const parser::Expr& e : targets) QF_TRY(collect_target(ctx, row, e, *targets_));
  return {};
}

void DeleteTargets::add_node(uint64_t id) { targets_->nodes.add(id); }

size_t DeleteTargets::size() const {
  return targets_->nodes.order.size() + targets_->relationships.order.size();
}

std::expected<void, std::string> DeleteTargets::apply(graph::WriteScope& scope, bool detach,
                                                      const expr::EvalContext& ctx) {
  StopCheck stop(ctx.interrupt());
  const Keep keep{};  // nothing reads the rows after the deletion
  for (std::vector<uint64_t>* ids : {&targets_->relationships.order, &targets_->nodes.order}) {
    // Sorting brings repeats side by side, which std::unique relies on: 9, 4, 9 becomes 4, 9.
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  for (uint64_t r : targets_->relationships.order) QF_TRY(delete_edge(scope, r, stop));
  // Swapping with an empty vector gives the memory back before the nodes are deleted; clear()
  // would keep the capacity.
  std::vector<uint64_t>().swap(targets_->relationships.order);
  for (uint64_t n : targets_->nodes.order) QF_TRY(delete_node(scope, n, detach, keep, stop));
  return {};
}

}  // namespace quilfen::write
