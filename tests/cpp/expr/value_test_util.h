// Small helpers shared by the query-value tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::expr::testing {

// A value from JSON text; the test fails on invalid text.
inline Value V(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

inline std::string J(const Value& v) { return json::to_string(v); }

}  // namespace quilfen::expr::testing
