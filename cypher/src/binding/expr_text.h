// Values and expressions written back as query text.
//
// expr_to_text names things: a RETURN or WITH item without an alias gets its
// column name from it, and the planner names unaliased aggregate items, WITH
// items and DISTINCT keys with it, so executor and planner agree on a text.
// It writes fixed texts, adds no parentheses and abbreviates some forms
// (every CASE is "case"); column names depend on exactly these texts.
//
// value_to_query_literal writes a Value in the syntax of a query literal
// (the property part of node and relationship texts). visible_variable_name
// tells the planner's and the pipelines' internal names from user names.
//
// These texts depend on the syntax tree alone, so the planner and both
// pipelines share them from this floor below them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::binding {

std::string value_to_query_literal(const Value& v);

// A copy of s with every `c` replaced by the two characters of `pair`.
std::string replace_char_with_pair(std::string_view s, char c, std::string_view pair);

std::string expr_to_text(const parser::Expr& e);

// Text of a syntax-tree literal: strings quoted but not escaped, floats in
// their shortest positional digits (2.0 is 2), lists joined with "," alone.
std::string literal_text(const parser::Literal& literal);

// The name of an aggregate function as written: "count", "stDevP", ...
std::string_view aggregate_function_name(parser::AggFunc::Kind kind);

// "(" variable ":" label ... ")"; property maps are not written.
std::string node_pattern_text(const parser::NodePattern& node);

// Whether the name is one of the internal names (prefixes "_rel_", "__pc_",
// "_target_", "_seed_", "_path_", "_ret_agg_"): the anonymous elements of
// patterns and other columns no clause can name.
bool is_hidden_name(std::string_view name);
// The name, or nothing when it is one of the internal names.
std::optional<std::string> visible_variable_name(std::string_view name);

}  // namespace quilfen::binding
