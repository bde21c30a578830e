/*
 * Builds nodes, relationships and paths as tagged maps, and tells such maps apart again by their
 * tag. The builders move the given properties or lists into the map and append keys in ascending
 * byte order. Going the other way, entity_id lets reserved_kind accept a map before it reads the
 * id, so both directions rest on the same tag constants.
 */
#include "exec/row/entity_maps.h"

#include "json/entity_tags.h"

namespace quilfen::row {

namespace {

// The tag of every entity map of one kind is one shared string: a copy
// costs a reference count, not an allocation per entity.
const Value& tag_value(std::string_view tag) {
  static const Value node = Value::string(kNodeTag);
  static const Value edge = Value::string(kEdgeTag);
  static const Value path = Value::string(kPathTag);
  // Whatever matches neither tag falls through to the path string, so a new kind needs its own
  // branch here.
  return tag == kNodeTag ? node : tag == kEdgeTag ? edge : path;
}

}  // namespace

Value node_map(uint64_t id, Value properties) {
  ValueMap m;
  m.reserve(3);
  m.push_back_sorted(std::string(kEntityTypeKey), tag_value(kNodeTag));
  m.push_back_sorted("id", Value::uint(id));
  m.push_back_sorted("properties", std::move(properties));
  return Value::map(std::move(m));
}

Value edge_map(uint64_t id, uint64_t start_node, uint64_t end_node, Value properties) {
  ValueMap m;
  m.reserve(5);
  // The underscore sorts before lowercase letters, so the type key comes first; a new key has to
  // go in at its sorted place.
  m.push_back_sorted(std::string(kEntityTypeKey), tag_value(kEdgeTag));
  m.push_back_sorted("endNode", Value::uint(end_node));
  m.push_back_sorted("id", Value::uint(id));
  m.push_back_sorted("properties", std::move(properties));
  m.push_back_sorted("startNode", Value::uint(start_node));
  return Value::map(std::move(m));
}

Value path_map(ValueList nodes, ValueList relationships) {
  ValueMap m;
  m.reserve(3);
  m.push_back_sorted(std::string(kEntityTypeKey), tag_value(kPathTag));
  m.push_back_sorted("nodes", Value::list(std::move(nodes)));
  m.push_back_sorted("relationships", Value::list(std::move(relationships)));
  return Value::map(std::move(m));
}

Reserved reserved_kind(const Value& v) {
  const Value* type = v.find(kEntityTypeKey);
  if (!type || !type->is_string()) return Reserved::None;
  const std::string& t = type->as_string();
  if (t == kNodeTag) return Reserved::Node;
  if (t == kEdgeTag) return Reserved::Edge;
  if (t == kPathTag) return Reserved::Path;
  return Reserved::None;
}

std::optional<std::pair<bool, uint64_t>> entity_id(const Value& v) {
  const Reserved kind = reserved_kind(v);
  const bool is_node = kind == Reserved::Node;
  if (!is_node && kind != Reserved::Edge) return std::nullopt;
  const Value* id = v.find("id");
  // The tag alone does not promise an id: a map tagged as a node whose id is a string gives
  // nothing here.
  if (!id || !id->is_uint()) return std::nullopt;
  return std::make_pair(is_node, id->as_uint());
}

}  // namespace quilfen::row
