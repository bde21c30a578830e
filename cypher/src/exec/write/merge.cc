/*
 * Searches for all existing matches of a pattern and creates the whole pattern when there are
 * none. merge_pattern takes its first partial matches from first_node_matches, lets extend grow
 * them by one step at a time, and ends with either a SET per match or one call of create_pattern.
 * A Partial carries the state between steps: what is bound, where the walk stands and which
 * relationships it used. Reads and writes share the scope's transaction, so elements made for
 * earlier rows can be matched by later ones.
 */
#include "exec/write/merge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/try.h"
#include "exec/expr/binding_exprs.h"
#include "exec/expr/compare.h"
#include "exec/expr/eval.h"
#include "exec/row/row_slot.h"
#include "exec/write/create.h"
#include "exec/write/set_remove.h"
#include "graph/index/index.h"
#include "graph/node.h"
#include "graph/node_scan.h"
#include "graph/records.h"
#include "graph/store.h"

namespace quilfen::write {

namespace {

using expr::VarMap;
using row::RowSlot;
using Found = std::expected<std::vector<VarMap>, std::string>;

// One way to match the pattern up to some step. `current` is the node the next step leaves from,
// and `used` lists the relationships walked so far.
struct Partial {
  VarMap bindings;  // the pattern's own variables
  uint64_t current = 0;
  std::vector<uint64_t> used;
};

// Unlike eval_property_map, a null value fails here and is not dropped: null equals nothing, so a
// pattern that asks for it could not be matched.
std::expected<ValueMap, std::string> eval_merge_properties(
    const expr::EvalContext& ctx, const std::optional<parser::PropertyMap>& properties,
    const VarMap& bindings) {
  ValueMap out;
  if (!properties) return out;
  for (const auto& [key, expression] : *properties) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval_bound(ctx, bindings, expression));
    if (v.is_null()) {
      return std::unexpected(
          "SemanticError(InvalidArgumentValue): cannot merge using null property value for '" +
          key + "'");
    }
    out.set(key, std::move(v));
  }
  return out;
}

// The stored map may hold more than is wanted: {a: 1} matches {a: 1, b: 2} but not {b: 2}.
bool properties_match(const ValueMap& wanted, const Value& stored) {
  if (wanted.empty()) return true;
  if (!stored.is_map()) return false;
  for (const auto& [key, value] : wanted) {
    const Value* have = stored.find(key);
    if (have == nullptr) return false;
    // The comparison may give something other than a boolean, which counts as no match.
    Value eq = expr::values_equal(value, *have);
    if (!eq.is_bool() || !eq.as_bool()) return false;
  }
  return true;
}

// A node needs all the labels and all the properties. Labels are tested first, and the properties
// are read from the store only when some are wanted.
std::expected<bool, std::string> node_matches(graph::WriteScope& scope, uint64_t id,
                                              const std::vector<std::string>& labels,
                                              const ValueMap& props) {
  if (!labels.empty()) {
    auto have = node::node_label_names(scope.store(), scope.txn, id);
    if (!have) return std::unexpected(have.error().to_string());
    for (const std::string& l : labels) {
      if (std::find(have->begin(), have->end(), l) == have->end()) return false;
    }
  }
  if (props.empty()) return true;
  auto stored = node::read_node_props(scope.store(), scope.txn, id);
  if (!stored) return std::unexpected(stored.error().to_string());
  // A node without a record compares as null, which fails here because at least one property is
  // wanted.
  return properties_match(props, *stored ? **stored : Value::null());
}

// Candidates through the property index of the label and the first merged
// property (in key order) that has a lookup value; nullopt when there is
// none, so that the caller scans the label. The lookup finds every node
// whose value is `=` to the merged one, and more where numbers share an
// encoding: the caller re-checks every node it returns. The lookup runs in
// the statement's transaction and sees the nodes earlier rows made.
std::optional<graph::Result<std::vector<uint64_t>>> indexed_candidates(graph::WriteScope& scope,
                                                                       const std::string& label,
                                                                       const ValueMap& props) {
  for (const auto& [key, value] : props) {
    std::optional<index::LookupValue> lookup = index::lookup_value_of(value);
    if (!lookup) continue;
    return index::lookup_nodes_by_property_in_txn(scope.store(), scope.txn, label, key, *lookup);
  }
  return std::nullopt;
}

// Finds the nodes the pattern can start from, as partial matches that have used no relationship
// yet. An empty result is no error and leads to creation.
std::expected<std::vector<Partial>, std::string> first_node_matches(graph::WriteScope& scope,
                                                                    const expr::EvalContext& ctx,
                                                                    const parser::NodePattern& node,
                                                                    const VarMap& row) {
  QF_ASSIGN_OR_RETURN(ValueMap props, eval_merge_properties(ctx, node.properties, row));
  std::vector<Partial> out;
  auto start = [&](uint64_t id) {
    Partial p;
    if (node.variable) p.bindings.bind(*node.variable, RowSlot::node(id));
    p.current = id;
    out.push_back(std::move(p));
  };
  if (node.variable) {
    // A bound start node is the only candidate and is taken without testing labels or properties,
    // in line with its reuse by create_pattern.
    if (auto bound = row::bound_node(row.get(*node.variable))) {
      start(*bound);
      return out;
    }
  }
  std::vector<uint64_t> candidates;
  if (!node.labels.empty()) {
    // Only the first label narrows the candidates; node_matches tests the others, so for (:A:B)
    // the nodes of A are listed and those without B dropped.
    auto indexed = indexed_candidates(scope, node.labels.front(), props);
    graph::Result<std::vector<uint64_t>> ids =
        indexed ? std::move(*indexed)
                : index::label_node_ids(scope.store(), scope.txn, node.labels.front());
    if (!ids) return std::unexpected(ids.error().to_string());
    candidates = std::move(*ids);
  } else {
    // Without a label every node of the store is a candidate.
    auto ids = graph::scan_node_ids_in(scope.store(), scope.txn);
    if (!ids) return std::unexpected(ids.error().to_string());
    candidates = std::move(*ids);
  }
  for (uint64_t id : candidates) {
    QF_ASSIGN_OR_RETURN(bool ok, node_matches(scope, id, node.labels, props));
    if (ok) start(id);
  }
  return out;
}

// Tells whether a stored type is one of the names in a list such as KNOWS|LIKES. For LIKES, the
// first turn compares KNOWS and cuts it off, the second compares LIKES. The comparison comes
// before the test for a missing bar, or the last name would be left out. Without a type any name
// fits.
bool type_allowed(const std::optional<std::string>& rel_type, const std::string& name) {
  if (!rel_type) return true;
  std::string_view rest = *rel_type;
  while (true) {
    size_t bar = rest.find('|');
    if (rest.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// Extends every partial match by one relationship-node step.
std::expected<std::vector<Partial>, std::string> extend(graph::WriteScope& scope,
                                                        const expr::EvalContext& ctx,
                                                        const parser::PatternStep& step,
                                                        const VarMap& row,
                                                        const std::vector<Partial>& partials) {
  // A partial that finds no fitting neighbour adds nothing here and so drops out.
  std::vector<Partial> next;
  const parser::RelationshipPattern& rel = step.rel;
  for (const Partial& p : partials) {
    // Property expressions are evaluated once per partial against the row and its own bindings, so
    // a step can refer to an earlier element, as in (a)-[:R {k: a.k}]->(b).
    VarMap b = row;
    p.bindings.for_each([&](std::string_view name, const RowSlot& slot) { b.bind(name, slot); });
    QF_ASSIGN_OR_RETURN(ValueMap rel_props, eval_merge_properties(ctx, rel.properties, b));
    QF_ASSIGN_OR_RETURN(ValueMap node_props, eval_merge_properties(ctx, step.node.properties, b));
    std::optional<uint64_t> fixed;
    // The node may be bound by the row or by an earlier step, as the second a in
    // (a)-[:R]->(b)-[:S]->(a). The neighbour must then be that very node, and its id alone is
    // compared.
    if (step.node.variable) fixed = row::bound_node(b.get(*step.node.variable));
    for (graph::Direction dir : {graph::Direction::Outgoing, graph::Direction::Incoming}) {
      // A directed step reads one direction, an undirected one both. For an outgoing arrow
      // is_incoming is false, which differs from the test for Incoming, so that direction is
      // skipped.
      if (!rel.is_undirected && rel.is_incoming != (dir == graph::Direction::Incoming)) continue;
      auto adj = scope.store().adjacency(scope.txn, p.current, dir);
      if (!adj) return std::unexpected(adj.error().to_string());
      for (const graph::AdjEntry& e : *adj) {
        // A relationship may serve once per match. Otherwise (a)-[:R]-(b)-[:R]-(c) could walk back
        // over the relationship it came by.
        if (std::find(p.used.begin(), p.used.end(), e.edge_id) != p.used.end()) continue;
        if (rel.rel_type) {
          auto name = scope.store().name_for_id(scope.txn, "type:", e.edge_type);
          if (!name) return std::unexpected(name.error().to_string());
          if (!type_allowed(rel.rel_type, name->value_or(""))) continue;
        }
        // The record is fetched only when properties are wanted and the type has already passed,
        // which spares a read for most plain patterns.
        if (!rel_props.empty()) {
          auto rec = node::get_edge_in_txn(scope.store(), scope.txn, e.edge_id);
          if (!rec) return std::unexpected(rec.error().to_string());
          Value stored;
          if (*rec) {
            auto decoded = graph::decode_props((*rec)->props);
            if (!decoded) return std::unexpected(decoded.error().to_string());
            stored = std::move(*decoded);
          }
          if (!properties_match(rel_props, stored)) continue;
        }
        if (fixed) {
          if (e.neighbor != *fixed) continue;
        } else {
          QF_ASSIGN_OR_RETURN(bool ok,
                              node_matches(scope, e.neighbor, step.node.labels, node_props));
          if (!ok) continue;
        }
        // The partial is copied because it can branch: three fitting relationships turn one
        // partial into three.
        Partial q = p;
        if (rel.variable) q.bindings.bind(*rel.variable, RowSlot::relationship(e.edge_id));
        if (step.node.variable) q.bindings.bind(*step.node.variable, RowSlot::node(e.neighbor));
        q.current = e.neighbor;
        q.used.push_back(e.edge_id);
        next.push_back(std::move(q));
      }
    }
  }
  return next;
}

// Joins the caller's row with the pattern's own variables, because SET items may name either while
// the results carry only the latter.
VarMap extended(const VarMap& row, const VarMap& own) {
  VarMap b = row;
  own.for_each([&](std::string_view name, const RowSlot& slot) { b.bind(name, slot); });
  return b;
}

}  // namespace

// Returns one map of the pattern's variables per match, or a single one when the pattern was
// created. An error may leave earlier writes of this call in the transaction.
Found merge_pattern(graph::WriteScope& scope, const parser::MergeStatement& merge,
                    const VarMap& bindings, const expr::EvalContext& ctx) {
  const parser::Pattern& pattern = merge.pattern;
  QF_TRY(refuse_null_nodes(pattern, bindings, "merge"));
  QF_ASSIGN_OR_RETURN(std::vector<Partial> partials,
                      first_node_matches(scope, ctx, pattern.node, bindings));
  for (const parser::PatternStep& step : pattern.rels) {
    // A match that fails at one step counts as none at all. For (:A)-[:R]->(:B) with an A but no
    // such relationship, a new A is created along with the B; only nodes bound by the caller are
    // reused.
    if (partials.empty()) break;
    QF_ASSIGN_OR_RETURN(partials, extend(scope, ctx, step, bindings, partials));
  }
  std::vector<VarMap> out;
  if (!partials.empty()) {
    // The search is complete before the first SET runs, so a SET on one match cannot add or remove
    // other matches.
    for (Partial& p : partials) {
      if (!merge.on_match_set.empty()) {
        // Has to run before the bindings are moved into the result below.
        QF_TRY(apply_set_items(scope, extended(bindings, p.bindings), merge.on_match_set, ctx));
      }
      out.push_back(std::move(p.bindings));
    }
    return out;
  }
  // Gets the caller's bindings and nothing from the failed search.
  QF_ASSIGN_OR_RETURN(VarMap created, create_pattern(scope, pattern, bindings, ctx));
  if (!merge.on_create_set.empty()) {
    QF_TRY(apply_set_items(scope, extended(bindings, created), merge.on_create_set, ctx));
  }
  out.push_back(std::move(created));
  return out;
}

}  // namespace quilfen::write
