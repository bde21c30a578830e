// EXPLAIN: the plan a reading query would run with, as indented text.
//
// plan_for_explain plans a query part and converts and optimizes the plan
// with the arguments execution would use. render_plan writes one line per
// operator, the root first, children two spaces deeper than their parent (a
// HashJoin's left subtree before its right); every line ends with "\n".
// Rendering is a pure function of the plan and its marks: it reads no
// storage and cannot fail. Names print as stored, without quotes; an absent
// label or relationship type prints "*". Expressions print in a short form:
// only variables, properties, literals, parameters and aggregates have their
// own text, everything else is "expr".
//
// Marks tell how the pipelines run a line where that differs from the
// operator read plainly: which pipeline takes the plan and the fast paths
// it chooses. The executor decides them (the same functions that make the
// choice at run time) and hands them in; each prints as " [text]" after
// the line's body, in the order of the Mark enum.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/graph.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::explain {

// What runs differently on one line of a plan.
enum class Mark : uint8_t {
  // The root: the column pipeline runs the query.
  ColumnPipeline,
  // A last hop the column pipeline counts once per distinct source node
  // rather than expanding it into rows.
  CountedPerSource,
  // A last hop walked once per distinct source for the distinct nodes it
  // reaches, never expanded into rows.
  DistinctTerminals,
  // An optional hop whose IS NULL test keeps only the rows it leaves
  // unextended, found from relationship counts without expanding.
  UnmatchedOnly,
  // An optional hop whose IS NOT NULL test makes it a plain hop.
  MatchedOnly,
  // A condition below an unmatched-only hop tested on the rows it keeps.
  OnUnmatchedRows,
  // A sort that orders by keys read before the projection under it, which
  // then projects only the rows kept.
  KeysBeforeProjection,
  // A filter on a property of the hop below it, read for the relationships
  // of a whole batch at once.
  BatchRelationshipProperty,
};
std::string_view mark_text(Mark mark);

// The marks of the lines of one plan, by operator.
using PlanMarks = std::unordered_map<const logical::LogicalPlan*, std::vector<Mark>>;
void add_mark(PlanMarks& marks, const logical::LogicalPlan* line, Mark mark);

// The optimized plan of a query part, as execution on this thread would
// run it. Planner error messages come back unchanged (their kind is
// Planner). `row_pipeline_only` is the calling thread's row-pipeline switch.
std::expected<logical::LogicalPlan, std::string> plan_for_explain(
    const graph::Graph* graph, const parser::Statement::Query& query, bool row_pipeline_only);

// The plan optimize() gives for execution on this thread: read_only exactly
// when the plan has no WritePart.
logical::LogicalPlan optimize_for_explain(logical::LogicalPlan plan, const graph::Graph* graph,
                                          bool row_pipeline_only);

std::string render_plan(const logical::LogicalPlan& plan, unsigned depth = 0,
                        const PlanMarks* marks = nullptr);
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
