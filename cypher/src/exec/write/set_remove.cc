#include "exec/write/set_remove.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/try.h"
#include "exec/expr/binding_exprs.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/expr/value_model.h"
#include "exec/write/create.h"
#include "graph/node.h"
#include "graph/records.h"
#include "graph/txn/props_writer.h"
#include "graph/txn/txn.h"

namespace quilfen::write {

namespace {

using row::RowSlot;

struct SetTarget {
  enum class Kind { Node, Relationship, Null } kind = Kind::Null;
  uint64_t id = 0;
};

// An entity's map form ({"__type__": "__Node__" | "__Edge__", "id": ...}).
std::optional<SetTarget> entity_map_target(const Value& v) {
  const expr::Reserved kind = expr::reserved_kind(v);
  const Value* id = v.find("id");
  if (id == nullptr) return std::nullopt;
  auto i = id->as_i64();
  if (!id->is_integer() || !i || *i < 0) return std::nullopt;
  if (kind == expr::Reserved::Node) {
    return SetTarget{SetTarget::Kind::Node, static_cast<uint64_t>(*i)};
  }
  if (kind == expr::Reserved::Edge) {
    return SetTarget{SetTarget::Kind::Relationship, static_cast<uint64_t>(*i)};
  }
  return std::nullopt;
}

std::expected<SetTarget, std::string> check_set_target(const expr::VarMap& bindings,
                                                       const std::string& name,
                                                       const base::SlotMemo& memo) {
  const RowSlot* slot = bindings.get(name, memo);
  if (slot == nullptr) return std::unexpected("unbound variable: " + name);
  if (const uint64_t* n = slot->node_id()) return SetTarget{SetTarget::Kind::Node, *n};
  if (const uint64_t* r = slot->relationship_id()) {
    return SetTarget{SetTarget::Kind::Relationship, *r};
  }
  if (slot->relationship_ids() != nullptr) {
    return std::unexpected("SET/REMOVE on a list of relationships '" + name + "' is not supported");
  }
  if (const Value* v = slot->value()) {
    if (v->is_null()) return SetTarget{};
    if (auto t = entity_map_target(*v)) return *t;
  }
  return std::unexpected("SET on scalar variable '" + name + "' is not supported");
}

// Rewrites the entity's property object with the changes applied (a null
// value removes its key) and refreshes the entity cache's entry, if the
// statement has one for it (otherwise reads in the statement's transaction
// see the change; an entry per changed entity would hold every one of a
// bulk SET in memory). The record is read and written once, through the
// clause's writer, and only the index entries of changed values move.
std::expected<void, std::string> rewrite_properties(graph::WriteScope& scope,
                                                    expr::StatementCaches* caches,
                                                    txn::PropertyWriter& writer, const SetTarget& t,
                                                    txn::PropertyChanges changes) {
  if (t.kind == SetTarget::Kind::Node) {
    const bool cached = expr::node_entry_cached(caches, t.id);
    txn::UpdatedNode updated;
    auto r = writer.set(t.id, std::move(changes), cached ? &updated : nullptr);
    if (!r) return std::unexpected(r.error().to_string());
    if (!*r) return std::unexpected("node not found: " + std::to_string(t.id));
    scope.node_updated(t.id);
    if (cached)
      expr::refresh_node(caches, t.id, std::move(updated.props), std::move(updated.labels));
    return {};
  }
  const bool cached = expr::relationship_entry_cached(caches, t.id);
  Value updated;
  auto r = writer.set_edge(t.id, std::move(changes), cached ? &updated : nullptr);
  if (!r) return std::unexpected(r.error().to_string());
  if (!*r) return std::unexpected("edge not found: " + std::to_string(t.id));
  scope.edge_updated(t.id);
  if (cached)
    (void)expr::load_relationship(caches, scope.store(), scope.txn, t.id, std::move(updated));
  return {};
}

std::expected<void, std::string> rewrite_property(graph::WriteScope& scope,
                                                  expr::StatementCaches* caches,
                                                  txn::PropertyWriter& writer, const SetTarget& t,
                                                  std::string key, Value value) {
  txn::PropertyChanges changes;
  changes.emplace_back(std::move(key), std::move(value));
  return rewrite_properties(scope, caches, writer, t, std::move(changes));
}

// A value that reads nothing the clause may change: a literal or a
// parameter. Such items of one entity are written together.
bool reads_nothing_written(const parser::Expr& e) {
  return e.is<parser::Expr::Literal>() || e.is<parser::Expr::Param>();
}

// Property items waiting to be written together: consecutive items of one
// variable, each setting another key, whose values read nothing an earlier
// item may have changed. Writing them at once stores what writing them one
// at a time would, and every key is checked (uniqueness, existence) with
// the one value it gets.
struct PendingChanges {
  std::string_view variable;
  SetTarget target;
  txn::PropertyChanges changes;
  std::unordered_set<std::string_view> keys;  // views of the items' keys

  bool takes(const parser::SetItem::Property& prop) const {
    if (!reads_nothing_written(prop.expr)) return false;
    return changes.empty() || (prop.variable == variable && !keys.contains(prop.property));
  }
  void add(const parser::SetItem::Property& prop, const SetTarget& t, Value value) {
    variable = prop.variable;
    target = t;
    keys.insert(prop.property);
    changes.emplace_back(prop.property, std::move(value));
  }
  std::expected<void, std::string> flush(graph::WriteScope& scope, expr::StatementCaches* caches,
                                         txn::PropertyWriter& writer) {
    if (changes.empty()) return {};
    txn::PropertyChanges out = std::move(changes);
    changes.clear();
    keys.clear();
    if (target.kind == SetTarget::Kind::Null) return {};
    return rewrite_properties(scope, caches, writer, target, std::move(out));
  }
};

// The node's cached entry, or its labels and properties read from storage.
expr::CachedNode current_node(graph::WriteScope& scope, expr::StatementCaches* caches,
                              uint64_t id) {
  if (auto cached = expr::cached_node(caches, id)) return std::move(*cached);
  expr::CachedNode entry;
  if (auto labels = node::node_label_names(scope.store(), scope.txn, id)) {
    entry.labels = std::move(*labels);
  }
  if (auto props = expr::load_node_properties(scope.store(), scope.txn, id)) {
    entry.properties = std::move(*props);
  }
  return entry;
}

std::expected<void, std::string> set_labels(graph::WriteScope& scope, expr::StatementCaches* caches,
                                            const expr::VarMap& bindings,
                                            const parser::SetItem::Labels& item) {
  QF_ASSIGN_OR_RETURN(SetTarget t, check_set_target(bindings, item.variable, item.variable_slot));
  if (t.kind != SetTarget::Kind::Node) return {};
  for (const std::string& label : item.labels) {
    auto r = node::add_label(scope.store(), scope.txn, t.id, label);
    if (!r) return std::unexpected(r.error().to_string());
    scope.other_change();
    expr::CachedNode entry = current_node(scope, caches, t.id);
    if (std::find(entry.labels.begin(), entry.labels.end(), label) == entry.labels.end()) {
      entry.labels.push_back(label);
    }
    expr::cache_node(caches, t.id, std::move(entry.labels), std::move(entry.properties));
  }
  return {};
}

// REMOVE acts on node and relationship ids, and on an entity carried as a
// value (a FOREACH loop variable, a collected node); anything else is
// ignored.
std::optional<SetTarget> remove_target(const RowSlot* slot) {
  if (slot == nullptr) return std::nullopt;
  if (const uint64_t* n = slot->node_id()) return SetTarget{SetTarget::Kind::Node, *n};
  if (const uint64_t* r = slot->relationship_id()) {
    return SetTarget{SetTarget::Kind::Relationship, *r};
  }
  if (const Value* v = slot->value()) return entity_map_target(*v);
  return std::nullopt;
}

std::expected<void, std::string> remove_label_item(graph::WriteScope& scope,
                                                   expr::StatementCaches* caches,
                                                   const parser::RemoveItem::Label& item,
                                                   const expr::VarMap& bindings) {
  std::optional<SetTarget> t = remove_target(bindings.get(item.variable));
  if (!t || t->kind != SetTarget::Kind::Node) return {};
  auto r = node::remove_label(scope.store(), scope.txn, t->id, item.label);
  if (!r) return std::unexpected(r.error().to_string());
  scope.other_change();
  expr::CachedNode entry = current_node(scope, caches, t->id);
  std::erase(entry.labels, item.label);
  expr::cache_node(caches, t->id, std::move(entry.labels), std::move(entry.properties));
  return {};
}

}  // namespace

std::expected<void, std::string> apply_set_items(graph::WriteScope& scope,
                                                 const expr::VarMap& bindings,
                                                 const std::vector<parser::SetItem>& items,
                                                 const expr::EvalContext& ctx,
                                                 txn::PropertyWriter* clause_writer) {
  std::optional<txn::PropertyWriter> own;
  txn::PropertyWriter& writer =
      clause_writer ? *clause_writer : own.emplace(scope.store(), scope.txn);
  PendingChanges pending;
  expr::StatementCaches* caches = ctx.caches;
  for (const parser::SetItem& item : items) {
    if (const auto* labels = item.as<parser::SetItem::Labels>()) {
      QF_TRY(pending.flush(scope, caches, writer));
      writer.forget_reads();  // the label write moves what it kept
      QF_TRY(set_labels(scope, caches, bindings, *labels));
      continue;
    }
    const auto& prop = *item.as<parser::SetItem::Property>();
    if (!pending.takes(prop)) QF_TRY(pending.flush(scope, caches, writer));
    // The value first: its error wins over any problem with the target.
    QF_ASSIGN_OR_RETURN(Value value, expr::eval_bound(ctx, bindings, prop.expr));
    QF_ASSIGN_OR_RETURN(SetTarget t, check_set_target(bindings, prop.variable, prop.variable_slot));
    if (pending.takes(prop)) {
      pending.add(prop, t, std::move(value));
      continue;
    }
    if (t.kind == SetTarget::Kind::Null) continue;
    QF_TRY(rewrite_property(scope, caches, writer, t, prop.property, std::move(value)));
  }
  return pending.flush(scope, caches, writer);
}

bool SetRun::extend(const std::vector<parser::SetItem>& items) {
  std::string_view var = variable;
  std::unordered_set<std::string_view> own;
  for (const parser::SetItem& item : items) {
    const auto* prop = item.as<parser::SetItem::Property>();
    if (!prop || !reads_nothing_written(prop->expr)) return false;
    if (var.empty()) var = prop->variable;
    if (prop->variable != var || keys.contains(prop->property) ||
        !own.insert(prop->property).second) {
      return false;
    }
  }
  if (items.empty()) return false;
  variable = std::string(var);
  for (std::string_view key : own) keys.emplace(key);
  return true;
}

std::expected<void, std::string> apply_remove_items(graph::WriteScope& scope,
                                                    expr::StatementCaches* caches,
                                                    const std::vector<parser::RemoveItem>& items,
                                                    const expr::VarMap& bindings,
                                                    txn::PropertyWriter& writer) {
  for (size_t i = 0; i < items.size();) {
    if (const auto* label = items[i].as<parser::RemoveItem::Label>()) {
      writer.forget_reads();  // the label write moves what it kept
      QF_TRY(remove_label_item(scope, caches, *label, bindings));
      ++i;
      continue;
    }
    // Consecutive property items of one variable: removing reads nothing,
    // so one write of the entity stores what one write per item would.
    const std::string& variable = items[i].as<parser::RemoveItem::Property>()->variable;
    txn::PropertyChanges changes;
    for (; i < items.size(); ++i) {
      const auto* prop = items[i].as<parser::RemoveItem::Property>();
      if (!prop || prop->variable != variable) break;
      changes.emplace_back(prop->property, Value::null());
    }
    std::optional<SetTarget> t = remove_target(bindings.get(variable));
    if (t) QF_TRY(rewrite_properties(scope, caches, writer, *t, std::move(changes)));
  }
  return {};
}

}  // namespace quilfen::write
