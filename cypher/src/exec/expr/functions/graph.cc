// Graph accessors and paths: id(), labels(), type(), properties(), keys(),
// startNode(), endNode(), nodes(), relationships() / rels(), length() and
// the path builder "__path__".
//
// Node and relationship maps carry no labels or type: those are read through
// EntityReads (the statement's entity cache, else the store). id(),
// properties() and keys() of a variable still bound to an entity id work on
// the id, without building the entity's map.
#include "exec/expr/functions/internal.h"
#include "exec/expr/value_model.h"
#include "parser/semantic_common.h"

namespace quilfen::expr::fn {

namespace {

bool is_entity_map(const Value& v) { return is_node_map(v) || is_edge_map(v); }

// The entity id an argument's bare variable is bound to: (is node, id).
std::optional<std::pair<bool, uint64_t>> bound_entity(Call& c) {
  const RowSlot* slot = c.args.bound_variable(0);
  if (!slot) return std::nullopt;
  if (const auto* n = std::get_if<RowSlot::NodeId>(&slot->v)) return std::make_pair(true, n->id);
  if (const auto* r = std::get_if<RowSlot::RelId>(&slot->v)) return std::make_pair(false, r->id);
  return std::nullopt;
}

// The property map of an id-bound variable: nullopt when the argument is not
// one, or its record is absent or unreadable (then the caller evaluates it).
std::expected<std::optional<Value>, std::string> bound_properties(Call& c) {
  auto bound = bound_entity(c);
  if (!bound) return std::nullopt;
  EntityReads* reads = c.args.entities();
  if (!reads) return std::nullopt;
  return reads->entity_properties(bound->first, bound->second);
}

// The "id" entry of an entity map read as a signed integer, used as an
// unsigned id.
std::optional<uint64_t> map_id(const Value& v, std::string_view key) {
  const Value* id = v.find(key);
  if (!id) return std::nullopt;
  std::optional<int64_t> i = id->as_i64();
  if (!i) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

Value key_list(const Value& map) {
  ValueList out;
  if (map.is_map()) {
    out.reserve(map.as_map().size());
    for (const auto& [key, value] : map.as_map()) out.push_back(Value::string(key));
  }
  return Value::list(std::move(out));
}

Value label_list(std::vector<std::string> names) {
  ValueList out;
  out.reserve(names.size());
  for (std::string& name : names) out.push_back(Value::string(std::move(name)));
  return Value::list(std::move(out));
}

EvalResult path_entry(Call& c, std::string_view key) {
  QF_ASSIGN_OR_RETURN(Value p, c.arg(0));
  if (p.is_null()) return p;
  if (is_path_map(p))
    if (const Value* entry = p.find(key)) return *entry;
  return type_error(std::string(c.name) + "() requires a path argument");
}

}  // namespace

EvalResult id(Call& c) {
  if (auto bound = bound_entity(c)) return Value::uint(bound->second);
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (auto entity = entity_id(x)) return Value::uint(entity->second);
  return Value::null();
}

EvalResult labels(Call& c) {
  // A variable bound to a node id: its labels, without building its map.
  if (auto bound = bound_entity(c); bound && bound->first && c.args.entities()) {
    QF_ASSIGN_OR_RETURN(auto names, c.args.entities()->node_labels(bound->second));
    if (names) return label_list(std::move(*names));
  }
  QF_ASSIGN_OR_RETURN(Value n, c.arg(0));
  if (n.is_null()) return n;
  if (!is_node_map(n)) return type_error("labels() requires a node argument");
  std::optional<uint64_t> id = map_id(n, "id");
  if (!id) return fail("labels(): malformed node value");
  EntityReads* reads = c.args.entities();
  if (!reads) return fail("node not found: " + std::to_string(*id));
  QF_ASSIGN_OR_RETURN(auto names, reads->node_labels(*id));
  if (!names) return fail("node not found: " + std::to_string(*id));
  return label_list(std::move(*names));
}

EvalResult type(Call& c) {
  // A variable bound to a relationship id: its type, without building its
  // map. A relationship not found is left to the general road.
  if (auto bound = bound_entity(c); bound && !bound->first && c.args.entities()) {
    QF_ASSIGN_OR_RETURN(auto name, c.args.entities()->relationship_type(bound->second));
    if (name) return *name;
  }
  QF_ASSIGN_OR_RETURN(Value r, c.arg(0));
  if (r.is_null()) return r;
  if (!is_edge_map(r)) return type_error("type() requires a relationship argument");
  std::optional<uint64_t> id = map_id(r, "id");
  if (!id) return fail("type(): malformed relationship value");
  EntityReads* reads = c.args.entities();
  if (!reads) return fail("edge not found: " + std::to_string(*id));
  QF_ASSIGN_OR_RETURN(auto name, reads->relationship_type(*id));
  if (!name) return fail("edge not found: " + std::to_string(*id));
  return *name;
}

EvalResult properties(Call& c) {
  QF_ASSIGN_OR_RETURN(auto bound, bound_properties(c));
  if (bound) return *bound;
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return x;
  if (is_entity_map(x)) {
    const Value* props = x.find("properties");
    return props ? *props : Value::map({});
  }
  if (x.is_map() && !is_path_map(x)) return x;
  return type_error("properties() requires a node, relationship, or map");
}

EvalResult keys(Call& c) {
  QF_ASSIGN_OR_RETURN(auto bound, bound_properties(c));
  if (bound) return key_list(*bound);
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return x;
  if (is_entity_map(x)) {
    const Value* props = x.find("properties");
    return key_list(props ? *props : Value::null());
  }
  return key_list(x);
}

EvalResult end_point(Call& c) {
  QF_ASSIGN_OR_RETURN(Value r, c.arg(0));
  if (r.is_null()) return r;
  std::string_view key = c.name == "startnode" ? "startNode" : "endNode";
  std::optional<uint64_t> id = is_edge_map(r) ? map_id(r, key) : std::nullopt;
  if (!id) return type_error(std::string(c.name) + "() requires a relationship argument");
  EntityReads* reads = c.args.entities();
  if (!reads) return fail("node not found: " + std::to_string(*id));
  QF_ASSIGN_OR_RETURN(auto props, reads->node_properties(*id));
  if (!props) return fail("node not found: " + std::to_string(*id));
  return node_map(*id, std::move(*props));
}

EvalResult nodes(Call& c) { return path_entry(c, "nodes"); }
EvalResult relationships(Call& c) { return path_entry(c, "relationships"); }

EvalResult length(Call& c) {
  // A path a walk bound knows its length without building its map.
  const RowSlot* slot = c.args.bound_variable(0);
  if (const row::PathRef* last = slot ? slot->path_link() : nullptr; last && *last) {
    return Value::uint((*last)->length);
  }
  QF_ASSIGN_OR_RETURN(Value p, c.arg(0));
  if (p.is_null()) return p;
  if (is_path_map(p)) {
    const Value* rels = p.find("relationships");
    if (rels && rels->is_list()) return Value::uint(rels->as_list().size());
  }
  return type_error("length() requires a path argument");
}

EvalResult path(Call& c) {
  ValueList nodes;
  ValueList rels;
  bool all_null = true;
  for (size_t i = 0; i < c.count(); ++i) {
    QF_ASSIGN_OR_RETURN(Value v, c.arg(i));
    all_null = all_null && v.is_null();
    (i % 2 == 0 ? nodes : rels).push_back(std::move(v));
  }
  if (all_null) return Value::null();
  return path_map(std::move(nodes), std::move(rels));
}

}  // namespace quilfen::expr::fn
