// Pattern comprehensions, evaluated for the expression evaluator: the query
// entry gives a statement's context pattern_routines(), and every
// evaluation context the statement builds (QueryContext::eval_context)
// carries them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "exec/read/expansion.h"
#include "parser/ast.h"

namespace quilfen::read {

// The list of transform values over every match of the pattern from the
// bound start node; an unbound or non-node start gives the empty list.
// With `count_only`, the number of those values instead: the list is not
// made, and the transform is evaluated only where it could fail. Outside a
// writing statement, a comprehension of one hop (degree_hop) whose
// transform cannot fail counts its start node's relationships on the
// adjacency snapshot, without matching them.
std::expected<Value, std::string> eval_pattern_comprehension(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc,
    bool count_only = false);

// The evaluator's routines for pattern comprehensions
// (expr::PatternRoutines): eval_pattern_comprehension in the context's
// statement, transaction and parameters, and size() of a one-hop
// comprehension (degree_hop) over many rows, their start nodes counted
// together on the adjacency snapshot.
const expr::PatternRoutines& pattern_routines();

// A comprehension of one hop from a variable, [(a)-[:T]->(x:L) | ...]: no
// WHERE, no path name, no properties, at most one type, no range, labels
// on the end node only, and new names for the relationship and the end
// node (a repeated name would constrain the match). Its matches are a's
// relationships of the hop whose other node carries the labels (both
// directions when undirected, a self-loop once): their number is its size
// when the transform cannot fail.
struct DegreeHop {
  std::string start;                    // a
  std::optional<std::string> rel_type;  // one type, or any
  bool incoming = false;
  bool undirected = false;
  std::vector<std::string> end_labels;
  // The names the comprehension binds anew (its relationship and end node).
  std::vector<std::string> new_names;
};
std::optional<DegreeHop> degree_hop(const parser::Expr::PatternComprehension& pc);

// The rows whose node `var` carries the labels and property values.
RowsResult filter_pattern_node(const PipelineContext& ctx, Rows rows, const std::string& var,
                               const std::vector<std::string>& labels,
                               const std::optional<parser::PropertyMap>& props);

}  // namespace quilfen::read
