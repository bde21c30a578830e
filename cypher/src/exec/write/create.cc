/*
 * Writes a pattern's nodes and relationships into the transaction of a write scope, one row of
 * bindings at a time. A pattern is walked left to right: a node whose variable is already bound to
 * a node is reused, anything else is created, reported to the scope, cached and bound if it has a
 * variable. The working map is both input and output of that walk, so property expressions and
 * later elements see what earlier ones bound. The first error ends the walk, and nothing here
 * undoes the elements created before it.
 */
#include "exec/write/create.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "exec/expr/binding_exprs.h"
#include "exec/expr/entity_cache.h"
#include "exec/row/row_slot.h"
#include "graph/txn/txn.h"

namespace quilfen::write {

namespace {

constexpr std::string_view kDefaultRelationshipType = "EDGE";

// The node a pattern element reuses: its variable bound to a node.
std::optional<uint64_t> bound_node(const parser::NodePattern& node, const expr::VarMap& working) {
  // A node without a variable can't refer to an earlier one, so each such node is created anew.
  if (!node.variable) return std::nullopt;
  return row::bound_node(working.get(*node.variable));
}

std::expected<uint64_t, std::string> create_node(graph::WriteScope& scope,
                                                 const expr::EvalContext& ctx,
                                                 const parser::NodePattern& node,
                                                 const expr::VarMap& working) {
  // Evaluated before the store is touched, so a failing property expression leaves this node
  // uncreated.
  QF_ASSIGN_OR_RETURN(Value props, eval_property_map(ctx, node.properties, working));
  auto id = txn::create_node(scope.store(), scope.txn, std::span(node.labels), props);
  if (!id) return std::unexpected(id.error().to_string());
  scope.node_created(*id);
  // The map is moved away only here, after the store call has read it.
  expr::cache_node(ctx.caches, *id, node.labels, std::move(props));
  return *id;
}

// The step's node: reused when bound, else created and bound in both maps.
std::expected<uint64_t, std::string> place_node(graph::WriteScope& scope,
                                                const expr::EvalContext& ctx,
                                                const parser::NodePattern& node,
                                                expr::VarMap& working, expr::VarMap& created) {
  // For a reused node the pattern's labels and properties are not looked at.
  if (auto reused = bound_node(node, working)) return *reused;
  QF_ASSIGN_OR_RETURN(uint64_t id, create_node(scope, ctx, node, working));
  if (node.variable) {
    // This binding makes a repeated variable one node: in (a)-[:X]->(a) with a unbound, the second
    // a finds the node made for the first, and the relationship becomes a loop.
    working.bind(*node.variable, row::RowSlot::node(id));
    created.bind(*node.variable, row::RowSlot::node(id));
  }
  return id;
}

std::expected<void, std::string> create_relationship(graph::WriteScope& scope,
                                                     const expr::EvalContext& ctx,
                                                     const parser::RelationshipPattern& rel,
                                                     uint64_t left, uint64_t right,
                                                     expr::VarMap& working, expr::VarMap& created) {
  const std::string type = rel.rel_type ? *rel.rel_type : std::string(kDefaultRelationshipType);
  // Both end nodes are placed by now, so these expressions can read their variables; the
  // relationship's own variable is bound only after creation.
  QF_ASSIGN_OR_RETURN(Value props, eval_property_map(ctx, rel.properties, working));
  // Left and right are positions in the pattern, not direction: for (a)<-[:X]-(b), left is a and
  // right is b, so the source is b and the target a.
  const uint64_t source = rel.is_incoming ? right : left;
  const uint64_t target = rel.is_incoming ? left : right;
  auto id = txn::create_edge(scope.store(), scope.txn, source, target, type, props);
  if (!id) return std::unexpected(id.error().to_string());
  scope.edge_created(*id, source, target);
  expr::cache_relationship(ctx.caches, *id, type, std::move(props), source, target);
  if (rel.variable) {
    working.bind(*rel.variable, row::RowSlot::relationship(*id));
    created.bind(*rel.variable, row::RowSlot::relationship(*id));
  }
  return {};
}

}  // namespace

// An absent map gives an empty map value, not null. Entries that evaluate to null are dropped, so
// {x: 1, y: null} gives {x: 1}.
std::expected<Value, std::string> eval_property_map(
    const expr::EvalContext& ctx, const std::optional<parser::PropertyMap>& properties,
    const expr::VarMap& bindings) {
  ValueMap out;
  if (properties) {
    for (const auto& [key, expression] : *properties) {
      QF_ASSIGN_OR_RETURN(Value v, expr::eval_bound(ctx, bindings, expression));
      if (!v.is_null()) out.set(key, std::move(v));
    }
  }
  return Value::map(std::move(out));
}

// Only a variable bound to a null value is refused. An unbound variable passes, since its node is
// still to be created, and so does a slot that holds no plain value.
std::expected<void, std::string> refuse_null_nodes(const parser::Pattern& pattern,
                                                   const expr::VarMap& bindings,
                                                   std::string_view clause) {
  auto refuse = [&](const parser::NodePattern& node) -> std::expected<void, std::string> {
    if (!node.variable) return {};
    const row::RowSlot* slot = bindings.get(*node.variable);
    const Value* v = slot ? slot->value() : nullptr;
    if (v == nullptr || !v->is_null()) return {};
    return std::unexpected(
        fmt::format("SemanticError(InvalidArgumentValue): cannot {} using null node '{}'", clause,
                    *node.variable));
  };
  QF_TRY(refuse(pattern.node));
  for (const parser::PatternStep& step : pattern.rels) QF_TRY(refuse(step.node));
  return {};
}

namespace {

// Creates what the pattern does not reuse, binding each new element in
// `working` (the row's bindings) and in `created`.
std::expected<void, std::string> create_into(graph::WriteScope& scope,
                                             const parser::Pattern& pattern, expr::VarMap& working,
                                             expr::VarMap& created, const expr::EvalContext& ctx) {
  // Checks the whole pattern before the first write, so a null node at its end is refused before
  // any of its elements is created.
  QF_TRY(refuse_null_nodes(pattern, working, "create"));
  uint64_t left = 0;
  if (auto reused = bound_node(pattern.node, working)) {
    left = *reused;
    created.bind(*pattern.node.variable, row::RowSlot::node(left));
  } else {
    QF_ASSIGN_OR_RETURN(left, place_node(scope, ctx, pattern.node, working, created));
  }
  for (const parser::PatternStep& step : pattern.rels) {
    // The right node comes before the relationship, which needs both ids. With nothing bound,
    // (a)-[r]->(b)-[s]->(c) creates a, b, r, c, s in that order.
    QF_ASSIGN_OR_RETURN(uint64_t right, place_node(scope, ctx, step.node, working, created));
    QF_TRY(create_relationship(scope, ctx, step.rel, left, right, working, created));
    left = right;
  }
  return {};
}

}  // namespace

CreateResult create_pattern(graph::WriteScope& scope, const parser::Pattern& pattern,
                            const expr::VarMap& bindings, const expr::EvalContext& ctx) {
  // Works on a copy, so the caller's bindings stay as they were and the result travels only in the
  // returned map.
  expr::VarMap working = bindings;
  expr::VarMap created;
  QF_TRY(create_into(scope, pattern, working, created, ctx));
  return created;
}

std::expected<void, std::string> create_patterns(graph::WriteScope& scope,
                                                 const std::vector<parser::Pattern>& patterns,
                                                 expr::VarMap& bindings,
                                                 const expr::EvalContext& ctx) {
  // The patterns bind into the row's own map as they go: copying it for
  // each pattern would cost the number of patterns squared.
  for (const parser::Pattern& pattern : patterns) {
    // Needed only to satisfy create_into and then discarded: the row's own map already carries the
    // new bindings to the next pattern, so (a), (a)-[:X]->(b) shares one a.
    expr::VarMap created;
    QF_TRY(create_into(scope, pattern, bindings, created, ctx));
  }
  return {};
}

}  // namespace quilfen::write
