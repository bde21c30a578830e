// Nodes, relationships and paths as values.
//
// A node is {"__type__": "__Node__", "id", "properties"}, a relationship
// {"__type__": "__Edge__", "endNode", "id", "properties", "startNode"} and a
// path {"__type__": "__Path__", "nodes", "relationships"}; every place that
// builds or recognises one goes through these, with the tags of
// json/entity_tags.h.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "json/value.h"

namespace quilfen::row {

Value node_map(uint64_t id, Value properties);
Value edge_map(uint64_t id, uint64_t start_node, uint64_t end_node, Value properties);
Value path_map(ValueList nodes, ValueList relationships);

// Which reserved map a value is, by its string "__type__" alone (other
// entries are not checked); None for every other value.
enum class Reserved : uint8_t { None, Node, Edge, Path };
Reserved reserved_kind(const Value& v);
inline bool is_node_map(const Value& v) { return reserved_kind(v) == Reserved::Node; }
inline bool is_edge_map(const Value& v) { return reserved_kind(v) == Reserved::Edge; }
inline bool is_path_map(const Value& v) { return reserved_kind(v) == Reserved::Path; }

// For a node or relationship map whose "id" is a non-negative integer:
// (true for a node / false for a relationship, id).
std::optional<std::pair<bool, uint64_t>> entity_id(const Value& v);

}  // namespace quilfen::row
