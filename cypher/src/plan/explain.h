// EXPLAIN: the plan a reading query would run with, as indented text.
//
// explain_query plans a query part, converts and optimizes the plan with the
// arguments execution would use, and renders it. render_plan writes one
// line per operator, the root first, children two spaces deeper than their
// parent (a HashJoin's left subtree before its right); every line ends with
// "\n". Rendering is a pure function of the plan: it reads no storage and
// cannot fail. Names print as stored, without quotes; an absent label or
// relationship type prints "*". Expressions print in a short form: only
// variables, properties, literals, parameters and aggregates have their own
// text, everything else is "expr".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::explain {

// Planner error messages come back unchanged (their kind is Planner).
// `row_pipeline_only` is the calling thread's row-pipeline switch.
std::expected<std::string, std::string> explain_query(const graph::Graph* graph,
                                                      const parser::Statement::Query& query,
                                                      bool row_pipeline_only);

// The plan optimize() gives for execution on this thread: read_only exactly
// when the plan has no WritePart.
logical::LogicalPlan optimize_for_explain(logical::LogicalPlan plan, const graph::Graph* graph,
                                          bool row_pipeline_only);

std::string render_plan(const logical::LogicalPlan& plan, unsigned depth = 0);
std::string render_expr(const parser::Expr& e);
std::string render_literal(const parser::Literal& literal);
// The function's name: "count", "sum", ..., "percentileCont".
std::string render_aggregate(parser::AggFunc::Kind kind);
// name "(" argument ")", with "DISTINCT " only for a distinct count.
std::string render_aggregate_call(const parser::AggFunc& func, const parser::Expr& arg);
// "(v" i [":" label] [" {" filters "}"] ")".
std::string render_path_vertex(const std::vector<std::optional<std::string>>& labels,
                               const std::vector<std::vector<logical::VertexPred>>& filters,
                               size_t index);

}  // namespace quilfen::explain
