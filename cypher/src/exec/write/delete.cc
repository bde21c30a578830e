#include "exec/write/delete.h"

#include <unordered_set>

#include "base/try.h"
#include "exec/expr/eval.h"
#include "exec/expr/value_model.h"
#include "exec/write/create.h"
#include "graph/node.h"
#include "graph/records.h"

namespace quilfen::write {

namespace {

using row::RowSlot;

// Ids in first-met order, each once.
struct IdList {
  std::vector<uint64_t> order;
  std::unordered_set<uint64_t> seen;
  void add(uint64_t id) {
    if (seen.insert(id).second) order.push_back(id);
  }
};

struct Targets {
  IdList nodes;
  IdList relationships;
};

std::expected<uint64_t, std::string> entity_id(const Value& map, const char* malformed) {
  const Value* id = map.find("id");
  if (id == nullptr || !id->is_integer()) return std::unexpected(std::string(malformed));
  auto i = id->as_i64();
  if (!i) return std::unexpected(std::string(malformed));
  return static_cast<uint64_t>(*i);
}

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
    for (const char* part : {"relationships", "nodes"}) {
      const Value* list = v.find(part);
      if (list == nullptr || !list->is_list()) continue;
      for (const Value& e : list->as_list()) QF_TRY(collect_value(e, out));
    }
    return {};
  }
  return expr::type_error(kWrongKind);
}

std::expected<void, std::string> collect_target(const expr::EvalContext& ctx,
                                                const expr::VarMap& row, const parser::Expr& e,
                                                Targets& out) {
  const auto* prop = e.as<parser::Expr::Prop>();
  if (prop == nullptr || !prop->key.empty()) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, row, e));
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
    for (const row::PathLink* at = path->get(); at; at = at->parent.get()) {
      links[at->length] = at;
    }
    for (size_t i = 1; i < links.size(); ++i) {
      if (links[i]->holds_maps()) {
        QF_TRY(collect_value(links[i]->maps->relationship, out));
      } else {
        out.relationships.add(links[i]->relationship_id);
      }
    }
    for (const row::PathLink* at : links) {
      if (at->holds_maps()) {
        QF_TRY(collect_value(at->maps->node, out));
      } else {
        out.nodes.add(at->node_id);
      }
    }
  } else if (const Value* v = slot->value()) {
    return collect_value(*v, out);
  }
  return {};
}

std::expected<void, std::string> delete_edge(graph::WriteScope& scope, uint64_t id) {
  auto pair = node::delete_edge(scope.store(), scope.txn, id);
  if (!pair) return std::unexpected(pair.error().to_string());
  if (*pair) {
    scope.edge_removed((*pair)->first, (*pair)->second);
  } else {
    scope.other_change();
  }
  return {};
}

std::expected<void, std::string> delete_node(graph::WriteScope& scope, uint64_t id, bool detach) {
  for (graph::Direction dir : {graph::Direction::Outgoing, graph::Direction::Incoming}) {
    auto adj = scope.store().adjacency(scope.txn, id, dir);
    if (!adj) return std::unexpected(adj.error().to_string());
    if (!detach) {
      if (!adj->empty()) return std::unexpected(std::string(kDeleteConnectedNode));
      continue;
    }
    // A self-loop shows up in both directions; its second deletion finds
    // nothing.
    for (const graph::AdjEntry& e : *adj) QF_TRY(delete_edge(scope, e.edge_id));
  }
  auto r = node::delete_node(scope.store(), scope.txn, id);
  if (!r) return std::unexpected(r.error().to_string());
  scope.node_deleted();
  return {};
}

}  // namespace

std::expected<void, std::string> delete_entities(graph::WriteScope& scope,
                                                 const std::vector<expr::VarMap>& rows,
                                                 const std::vector<parser::Expr>& targets,
                                                 bool detach, const expr::EvalContext& ctx) {
  Targets collected;
  for (const expr::VarMap& row : rows) {
    for (const parser::Expr& e : targets) QF_TRY(collect_target(ctx, row, e, collected));
  }
  for (uint64_t r : collected.relationships.order) QF_TRY(delete_edge(scope, r));
  for (uint64_t n : collected.nodes.order) QF_TRY(delete_node(scope, n, detach));
  return {};
}

}  // namespace quilfen::write
