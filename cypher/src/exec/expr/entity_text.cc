#include "exec/expr/entity_text.h"

#include <optional>
#include <utility>

#include "binding/expr_text.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/value_model.h"

namespace quilfen::expr {

namespace {

// The entity id of a map tagged `tag`: a non-negative integer below 2^63
// or a negative integer.
std::optional<uint64_t> tagged_id(const Value& v, Reserved kind) {
  if (reserved_kind(v) != kind) return std::nullopt;
  const Value* id = v.find("id");
  if (!id || !id->is_integer()) return std::nullopt;
  if (id->is_uint() && id->as_uint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return id->is_uint() ? id->as_uint() : static_cast<uint64_t>(id->as_negative_int());
}

}  // namespace

std::string node_text(const graph::Graph& graph, const lmdb::Txn* txn, uint64_t id) {
  PropsResult props = node_properties(graph, txn, id);
  if (!props || !*props) return "()";
  std::string labels;
  if (auto names = node_labels(graph, txn, id)) {
    for (const std::string& l : *names) labels += ":" + l;
  }
  const Value& p = **props;
  if (p.is_map() && !p.as_map().empty()) {
    std::string body = binding::value_to_query_literal(p);
    return labels.empty() ? "(" + body + ")" : "(" + labels + " " + body + ")";
  }
  return "(" + labels + ")";
}

std::string relationship_text(const graph::Graph& graph, const lmdb::Txn* txn, uint64_t id) {
  auto type = relationship_type(graph, txn, id);
  if (!type || !*type) return "";
  std::string t = (*type)->empty() ? "" : ":" + **type;
  PropsResult props = relationship_properties(graph, txn, id);
  if (props && *props && (*props)->is_map() && !(*props)->as_map().empty()) {
    std::string body = binding::value_to_query_literal(**props);
    return t.empty() ? body : t + " " + body;
  }
  return t;
}

Value entities_to_text(const graph::Graph& graph, const lmdb::Txn* txn, const Value& v) {
  if (v.is_list()) {
    ValueList out;
    out.reserve(v.as_list().size());
    for (const Value& item : v.as_list()) out.push_back(entities_to_text(graph, txn, item));
    return Value::list(std::move(out));
  }
  if (!v.is_map()) return v;
  if (auto id = tagged_id(v, Reserved::Node)) return Value::string(node_text(graph, txn, *id));
  if (auto id = tagged_id(v, Reserved::Edge)) {
    return Value::list({Value::string(relationship_text(graph, txn, *id))});
  }
  std::vector<ValueMap::Entry> entries;
  entries.reserve(v.as_map().size());
  for (const auto& [k, item] : v.as_map())
    entries.emplace_back(k, entities_to_text(graph, txn, item));
  return Value::map(ValueMap::from_sorted_entries(std::move(entries)));
}

}  // namespace quilfen::expr
