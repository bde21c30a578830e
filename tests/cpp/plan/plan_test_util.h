// Helpers for plan tests: a query text to its planned (unoptimized) plan and
// to the EXPLAIN text of that plan.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "parser/parse.h"
#include "plan/explain.h"
#include "plan/logical/planner.h"

namespace quilfen::plan_testing {

inline parser::Statement::Query parse_reading(std::string_view text) {
  auto parsed = parser::parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return {};
  EXPECT_EQ(parsed->statement.kind_name(), "Query") << text;
  if (!parsed->statement.is<parser::Statement::Query>()) return {};
  return parsed->statement.get<parser::Statement::Query>();
}

// The planner's plan, converted; a planner error fails the test.
inline logical::LogicalPlan plan_of(std::string_view text) {
  auto tree = logical::plan_part(parse_reading(text));
  EXPECT_TRUE(tree.has_value()) << text << ": " << (tree ? "" : tree.error());
  if (!tree) return {};
  return logical::to_logical_plan(std::move(*tree));
}

// The rendered plan, or "error: " and the planner's message.
inline std::string plan_text(std::string_view text) {
  auto tree = logical::plan_part(parse_reading(text));
  if (!tree) return "error: " + tree.error();
  return explain::render_plan(logical::to_logical_plan(std::move(*tree)));
}

}  // namespace quilfen::plan_testing
