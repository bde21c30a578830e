// The tags that mark a map as a graph entity, and the walk that finds one.
//
// A map whose "__type__" entry is "__Node__", "__Edge__" or "__Path__" reads
// as a node, a relationship or a path. Values that come from outside the
// graph (query parameters, stored property values) must not hold such a map:
// read back, it would pass for an entity it does not come from. The store
// refuses one on every write and the query entry in every parameter, both
// through find_entity_tag.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace quilfen {

inline constexpr std::string_view kEntityTypeKey = "__type__";
inline constexpr std::string_view kNodeTag = "__Node__";
inline constexpr std::string_view kEdgeTag = "__Edge__";
inline constexpr std::string_view kPathTag = "__Path__";

// Whether `type` is one of the three entity tags.
inline bool is_reserved_entity_type(std::string_view type) {
  return type == kNodeTag || type == kEdgeTag || type == kPathTag;
}

// The tag of a map nested anywhere in `value` (itself included) whose
// "__type__" is an entity tag, or none. Lists and maps are walked with a
// work list, so no nesting depth can exhaust the stack.
std::optional<std::string_view> find_entity_tag(const Value& value);

}  // namespace quilfen
