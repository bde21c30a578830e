/*
 * Searches depth-first through pointers into `value`, copying nothing, so the returned tag views a
 * string that `value` keeps alive.
 */
#include "json/entity_tags.h"

#include <vector>

namespace quilfen {

std::optional<std::string_view> find_entity_tag(const Value& value) {
  std::vector<const Value*> work{&value};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (v->is_list()) {
      for (const Value& item : v->as_list()) work.push_back(&item);
      continue;
    }
    if (!v->is_map()) continue;
    const Value* type = v->find(kEntityTypeKey);
    // A type entry of another kind or text does not end the search.
    if (type && type->is_string() && is_reserved_entity_type(type->as_string())) {
      return type->as_string();
    }
    for (const auto& entry : v->as_map()) work.push_back(&entry.second);
  }
  return std::nullopt;
}

}  // namespace quilfen
