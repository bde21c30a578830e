// Helpers shared by the property-index sources (not part of the API).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/error.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::index {

// Same JSON value: kinds and contents, doubles bit for bit.
bool same_json(const Value& a, const Value& b);
// Numbers of equal exact value (3 and 3.0 equal; -0.0 equals no integer
// and not 0.0).
bool numbers_exactly_equal(const Value& a, const Value& b);
// Whether distinct numbers may share this value's index encoding.
bool encoding_may_collide(const Value& v);
// Parses a decimal u32 (digits only, an optional leading '+').
std::optional<uint32_t> parse_u32(std::string_view s);

}  // namespace quilfen::index
