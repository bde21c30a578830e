/*
 * Turns a logical plan into indented text and prepares the plan that gets printed.
 * plan_for_explain plans a query part, converts it and passes it to optimize_for_explain;
 * render_plan then walks a finished tree through render_into, which takes the body of a line from
 * line_body and its marks from append_marks. The helpers in the unnamed namespace return or append
 * pieces of text and share no state. Marks are looked up by operator address, so a PlanMarks only
 * fits the very plan object it was filled for, not a copy of it.
 */
#include "plan/explain.h"

#include <algorithm>
#include <cctype>

#include "base/stack_guard.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "json/writer.h"
#include "plan/logical/planner.h"
#include "plan/optimize/optimize.h"

namespace quilfen::explain {

using logical::LogicalPlan;
using parser::Expr;
using parser::Literal;
using parser::Overloaded;

namespace {

// An unnamed item over an aggregation reads the column its text names
// (a.name): shown as that text alone, as it was written.
bool reads_own_text(const logical::ProjectionItem& item) {
  // A Prop with an empty key is a bare variable. When its name equals the item's name, printing
  // both sides of AS would say the same thing twice.
  const auto* p = item.expr.as<Expr::Prop>();
  if (!p || !p->key.empty() || !item.name || p->variable != *item.name) return false;
  const std::string& n = *item.name;
  // A name that is a plain identifier keeps its AS, so variable n named n prints "n AS n", while
  // a.name holds a dot, fails the test and prints once. The casts are needed because isalpha and
  // isalnum are undefined for negative char values.
  const bool identifier =
      !n.empty() && (std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_') &&
      std::all_of(n.begin(), n.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  return !identifier;
}

// The separator goes before every part but the first, so an empty list gives an empty string and
// callers print "[]".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

std::string or_star(const std::optional<std::string>& name) { return name ? *name : "*"; }

// Unlike or_star, an absent label leaves no trace here, not even the colon, so a vertex prints as
// (b) rather than (b:*).
std::string label_text(const std::optional<std::string>& label) {
  return label ? ":" + *label : std::string();
}

// Used with right_arrow and the same flag around one bracket: true gives a<-[r:T]-b, false gives
// a-[r:T]->b. The source variable stays on the left whichever way the relationship points.
std::string left_arrow(bool incoming) { return incoming ? "<-" : "-"; }
std::string right_arrow(bool incoming) { return incoming ? "-" : "->"; }

// A plain single hop prints nothing, but a variable-length one with bounds 1 and 1 still prints
// "*1", which is why is_var_length is tested too. Bounds 2 and 2 give "*2", bounds 1 and 3 give
// "*1..3".
std::string hops_text(const LogicalPlan::Expand& op) {
  if (op.min_hops == 1 && op.max_hops == 1 && !op.is_var_length) return "";
  // Tested before the bounds are compared or printed, so that the value standing for "no limit"
  // never shows up as a number: a minimum of 2 prints "*2..".
  if (op.max_hops == logical::kUnboundedHops) return "*" + std::to_string(op.min_hops) + "..";
  if (op.min_hops == op.max_hops) return "*" + std::to_string(op.min_hops);
  return "*" + std::to_string(op.min_hops) + ".." + std::to_string(op.max_hops);
}

// " {k: v, ...}" of the property values each relationship of a step holds.
std::string rel_props_text(const LogicalPlan::Expand& op) {
  // No properties must give no text at all, or every plain hop would end in empty braces.
  if (op.rel_props.empty()) return "";
  std::string out = " {";
  for (size_t i = 0; i < op.rel_props.size(); ++i) {
    if (i) out += ", ";
    out += op.rel_props[i].first + ": " + render_expr(op.rel_props[i].second);
  }
  return out + "}";
}

// The spaces belong to the text, so predicate_text can join both operands to it directly.
// Operators that are not comparisons get a placeholder, which keeps rendering free of failure.
std::string comparison_text(parser::BinOp op) {
  switch (op) {
    case parser::BinOp::Eq: return " = ";
    case parser::BinOp::Ne: return " <> ";
    case parser::BinOp::Lt: return " < ";
    case parser::BinOp::Gt: return " > ";
    case parser::BinOp::Le: return " <= ";
    case parser::BinOp::Ge: return " >= ";
    default: return " ? ";
  }
}

// The generic lambda takes every alternative other than HasLabel and Expr and needs left, op and
// right on it. A new alternative without those members stops compiling here until it gets a lambda
// of its own.
std::string predicate_text(const logical::FilterPredicate& p) {
  return std::visit(
      Overloaded{
          [](const logical::FilterPredicate::HasLabel& h) { return h.variable + ":" + h.label; },
          [](const logical::FilterPredicate::Expr& e) { return render_expr(e.expr); },
          [](const auto& cmp) {
            return render_expr(cmp.left) + comparison_text(cmp.op) + render_expr(cmp.right);
          },
      },
      p.v);
}

// Without a default case the compiler can warn about an enumerator that has no text; the return
// after the switch only serves values outside the enum. The spaces are added by
// render_path_vertex, unlike in comparison_text.
std::string vertex_cmp_text(logical::VertexCmp cmp) {
  switch (cmp) {
    case logical::VertexCmp::Eq: return "=";
    case logical::VertexCmp::Lt: return "<";
    case logical::VertexCmp::Le: return "<=";
    case logical::VertexCmp::Gt: return ">";
    case logical::VertexCmp::Ge: return ">=";
  }
  return "=";
}

// Each bound carries its own operator: an inclusive 5 and an exclusive 9 print ">=5 AND <9". A
// missing bound drops its half, and with neither the scan prints "*".
std::string range_text(const LogicalPlan::NodeRangeScan& op) {
  std::string lo, hi;
  if (op.lo) lo = (op.lo_inclusive ? ">=" : ">") + render_expr(*op.lo);
  if (op.hi) hi = (op.hi_inclusive ? "<=" : "<") + render_expr(*op.hi);
  if (op.lo && op.hi) return lo + " AND " + hi;
  if (op.lo) return lo;
  if (op.hi) return hi;
  return "*";
}

// Prints only the expressions and leaves out the names the items are given, for Aggregate and
// GroupedDegree alike.
std::string group_keys(const std::vector<logical::ProjectionItem>& items) {
  std::vector<std::string> parts;
  for (const auto& item : items) parts.push_back(render_expr(item.expr));
  return join(parts);
}

// A clause outside these four yields the operator's own name, so there is text for any clause.
std::string write_kind(const parser::Clause& clause) {
  if (clause.is<parser::Clause::Create>()) return "Create";
  if (clause.is<parser::Clause::Merge>()) return "Merge";
  if (clause.is<parser::Clause::Set>()) return "Set";
  if (clause.is<parser::Clause::Delete>()) return "Delete";
  return "WritePart";
}

// The arrow is drawn pointing right in both branches, and group_is_dst decides which end the
// grouping vertex takes. The counted vertex goes by the fixed name c, which the count and filter
// texts reuse. With group n:Person, type KNOWS and group_is_dst set, the pattern reads
// (c)-[:KNOWS]->(n:Person).
std::string grouped_degree_text(const LogicalPlan::GroupedDegree& op) {
  std::string group = op.group_var + label_text(op.group_label);
  std::string counted = "c" + label_text(op.counted_label);
  std::string type = or_star(op.rel_type);
  std::string out = "GroupedDegree ";
  if (op.group_is_dst) {
    out += "(" + counted + ")-[:" + type + "]->(" + group + ")";
  } else {
    out += "(" + group + ")-[:" + type + "]->(" + counted + ")";
  }
  out += " group=[" + group_keys(op.group_by) + "] ";
  // Counting a property skips nulls while count(*) counts every row, so the two can give different
  // numbers and must print differently.
  out += op.counted_nonnull_prop ? "count(c." + *op.counted_nonnull_prop + ")" : "count(*)";
  out += " AS " + op.output;
  // Two filters print "filter(c)=scan+2" when counted_leaf is set and "filter(c)x2" when it is
  // not. With neither a leaf nor a filter nothing is added.
  size_t n = op.counted_filters.size();
  if (op.counted_leaf) {
    out += n == 0 ? " filter(c)=scan" : " filter(c)=scan+" + std::to_string(n);
  } else if (n > 0) {
    out += " filter(c)x" + std::to_string(n);
  }
  if (op.count_window) {
    out += " top=" + std::to_string(op.count_window->bound) + " " +
           (op.count_window->descending ? "DESC" : "ASC");
  }
  return out;
}

// Holds one lambda per operator kind and no generic one, so a new kind does not compile until it
// has a text. The explicit return types are needed because std::visit wants the same type from
// every lambda, and some bodies return a bare literal. Indentation, marks and the line end are
// left to render_into.
std::string line_body(const LogicalPlan& plan) {
  using L = LogicalPlan;
  return std::visit(
      Overloaded{
          [](const L::SingleRow&) -> std::string { return "SingleRow"; },
          [](const L::Unwind& op) -> std::string {
            return "Unwind " + render_expr(op.expr) + " AS " + op.variable;
          },
          [](const L::LabelScan& op) -> std::string {
            return "LabelScan " + op.variable + ":" + or_star(op.label);
          },
          [](const L::NodeByIdSeek& op) -> std::string {
            return "NodeByIdSeek " + op.variable + ":" + or_star(op.label) +
                   (op.any_of ? " id IN " : " id=") + render_expr(op.id_value);
          },
          [](const L::NodeIndexScan& op) -> std::string {
            return "NodeIndexScan " + op.variable + ":" + op.label + "." + op.property +
                   (op.any_of ? " IN " : " = ") + render_expr(op.value);
          },
          [](const L::CorrelatedIndexSeek& op) -> std::string {
            // A set property wins and gives n:L.key; without one, key_is_node says the key is
            // itself the node and gives n:L; otherwise the key is compared with the node's id, as
            // id(n:L).
            std::string target =
                op.property      ? op.variable + ":" + or_star(op.label) + "." + *op.property
                : op.key_is_node ? op.variable + ":" + or_star(op.label)
                                 : "id(" + op.variable + ":" + or_star(op.label) + ")";
            return "CorrelatedIndexSeek " + target + (op.any_of ? " IN " : " = ") +
                   render_expr(op.key);
          },
          [](const L::NodeRangeScan& op) -> std::string {
            return "NodeRangeScan " + op.variable + ":" + op.label + "." + op.property + " " +
                   range_text(op);
          },
          [](const L::Expand& op) -> std::string {
            // An outgoing hop of type T over one to three relationships reads "Expand
            // a-[r:T*1..3]->b". The property values follow the hop count inside the bracket.
            return "Expand " + op.src_var + left_arrow(op.is_incoming) + "[" + op.rel_var + ":" +
                   or_star(op.rel_type) + hops_text(op) + rel_props_text(op) + "]" +
                   right_arrow(op.is_incoming) + op.dst_var;
          },
          [](const L::Filter& op) -> std::string {
            return "Filter " + predicate_text(op.expression);
          },
          [](const L::Project& op) -> std::string {
            std::vector<std::string> items;
            for (const auto& item : op.items) {
              // The parentheses around the conditional matter, since + binds tighter than ?: and
              // would otherwise take the expression text into the condition.
              items.push_back(render_expr(item.expr) +
                              (item.name && !reads_own_text(item) ? " AS " + *item.name : ""));
            }
            return "Project [" + join(items) + "]" + (op.is_barrier ? " [barrier]" : "");
          },
          [](const L::HashJoin& op) -> std::string {
            std::vector<std::string> keys;
            for (const auto& [left, right] : op.value_keys) {
              keys.push_back(render_expr(left) + " = " + render_expr(right));
            }
            // Tested before the keys, so a join with pairs_counted set does not show its value
            // keys.
            if (op.pairs_counted) return "HashJoin [pairs counted]";
            return keys.empty() ? "HashJoin" : "HashJoin on " + join(keys);
          },
          [](const L::Aggregate& op) -> std::string {
            std::vector<std::string> aggs;
            for (const auto& a : op.aggregations) {
              aggs.push_back(render_aggregate_call(a.func, a.arg) + " AS " + a.name);
            }
            return "Aggregate group=[" + group_keys(op.group_by) + "] agg=[" + join(aggs) + "]";
          },
          [](const L::Sort& op) -> std::string {
            std::vector<std::string> items;
            for (const auto& s : op.items) {
              items.push_back(render_expr(s.expr) + (s.ascending ? " ASC" : " DESC"));
            }
            return "Sort [" + join(items) + "]";
          },
          [](const L::Limit& op) -> std::string {
            return "Limit skip=" + std::to_string(op.skip) + " count=" + std::to_string(op.count);
          },
          [](const L::OptionalExpand& op) -> std::string {
            // The branch is missing from this line because render_into prints it as a subtree
            // below.
            return "OptionalExpand null_vars=[" + join(op.null_vars) + "]";
          },
          [](const L::OptionalMatch& op) -> std::string {
            std::string line = "OptionalMatch null_vars=[" + join(op.null_vars) + "]";
            if (op.condition) line += " condition=" + predicate_text(*op.condition);
            return line;
          },
          [](const L::Distinct& op) -> std::string {
            // An absent key list and an empty one print differently: "Distinct" against "Distinct
            // []".
            return op.keys ? "Distinct [" + join(*op.keys) + "]" : "Distinct";
          },
          [](const L::WritePart& op) -> std::string {
            return "WritePart(" + write_kind(op.part) + ")";
          },
          [](const L::ProcedureCall& op) -> std::string {
            return "ProcedureCall(" + join(op.output_vars) + ")";
          },
          [](const L::MultiwayJoin& op) -> std::string {
            // The undirected flag is tested first, so closing_is_incoming has no effect when it is
            // set. The same arrow stands on both sides of the bracket: an outgoing closing
            // relationship reads (a->[r:T]->b).
            std::string arrow =
                op.closing_is_undirected ? "-" : (op.closing_is_incoming ? "<-" : "->");
            return "MultiwayJoin (" + op.closing_src_var + arrow + "[" + op.closing_rel_var + ":" +
                   or_star(op.closing_rel_type) + "]" + arrow + op.closing_dst_var + ")";
          },
          [](const L::ExpandIntersect& op) -> std::string {
            // Both hops form one chain that shares dst_var, and each has its own direction flag.
            // With the first outgoing and the closing one incoming it reads (a-[r:T]->b<-[s:U]-c).
            return "ExpandIntersect (" + op.src_var + left_arrow(op.is_incoming) + "[" +
                   op.rel_var + ":" + or_star(op.rel_type) + "]" + right_arrow(op.is_incoming) +
                   op.dst_var + left_arrow(op.closing_is_incoming) + "[" + op.closing_rel_var +
                   ":" + or_star(op.closing_rel_type) + "]" + right_arrow(op.closing_is_incoming) +
                   op.closing_dst_var + ")";
          },
          [](const L::TriangleCount& op) -> std::string {
            // Relationship i leaves vertex i, and the third leads back to a and closes the cycle.
            // Both arrays need three entries, since they are read at 0, 1 and 2 without a check.
            return "TriangleCount (a" + label_text(op.labels[0]) +
                   ")-[:" + or_star(op.rel_types[0]) + "]->(b" + label_text(op.labels[1]) +
                   ")-[:" + or_star(op.rel_types[1]) + "]->(c" + label_text(op.labels[2]) +
                   ")-[:" + or_star(op.rel_types[2]) + "]->(a) AS " + op.output;
          },
          [](const L::PathCount& op) -> std::string {
            std::string path = render_path_vertex(op.labels, op.vertex_filters, 0);
            // Relationship k - 1 leads to vertex k, so n types give n + 1 vertices. Two types
            // without names or labels print (v0)-[:*]->(v1)-[:*]->(v2).
            for (size_t k = 1; k <= op.rel_types.size(); ++k) {
              path += "-[:" + or_star(op.rel_types[k - 1]) + "]->" +
                      render_path_vertex(op.labels, op.vertex_filters, k);
            }
            // The last vertex has the number of types as its index, so a path of two relationships
            // adds "WHERE v0 <> v2".
            if (op.ends_apart) {
              path += " WHERE v0 <> v" + std::to_string(op.rel_types.size());
            }
            return "PathCount " + path + " AS " + op.output;
          },
          [](const L::GroupedDegree& op) -> std::string { return grouped_degree_text(op); },
          [](const L::VectorTopK& op) -> std::string {
            std::string filters;
            if (!op.prop_filters.empty()) {
              std::vector<std::string> parts;
              for (const auto& [prop, value] : op.prop_filters) {
                parts.push_back(op.variable + "." + prop + " = " + render_expr(value));
              }
              filters = " {" + join(parts) + "}";
            }
            std::string path;
            // The optional has three states: unset prints nothing, true prints the exact path and
            // false the index path.
            if (op.exact_path) path = *op.exact_path ? " path=exact" : " path=index";
            return "VectorTopK " + op.variable + ":" + or_star(op.label) + filters +
                   " order=vector_dist(" + op.variable + ", " + render_expr(op.query) +
                   ") k=" + std::to_string(op.k) + path;
          },
      },
      plan.v);
}

// Null marks and an operator without an entry both add nothing. The order printed is the stored
// one, which add_mark keeps sorted.
void append_marks(const LogicalPlan& plan, const PlanMarks* marks, std::string& out) {
  if (!marks) return;
  const auto found = marks->find(&plan);
  if (found == marks->end()) return;
  for (Mark mark : found->second) {
    out += " [";
    out += mark_text(mark);
    out += ']';
  }
}

// An optional expansion prints its input, then its branch, whose lowest
// operator (the input row it extends) prints as Argument.
void render_into(const LogicalPlan& plan, unsigned depth, const PlanMarks* marks, std::string& out,
                 bool in_branch = false) {
  // The recursion goes as deep as the plan does, so each level runs inside the stack guard.
  base::with_stack_guard([&] {
    out.append(2 * static_cast<size_t>(depth), ' ');
    // Only a SingleRow inside a branch is renamed; the one at the bottom of the main plan keeps
    // its name.
    out += in_branch && plan.is<LogicalPlan::SingleRow>() ? "Argument" : line_body(plan);
    append_marks(plan, marks, out);
    out.push_back('\n');
    // The flag is handed down unchanged, so the lowest row of a branch prints as Argument however
    // many operators stand above it. No call below a branch sets it back to false.
    for (const LogicalPlan* child : plan.inputs()) {
      render_into(*child, depth + 1, marks, out, in_branch);
    }
    if (const auto* o = plan.as<LogicalPlan::OptionalExpand>(); o && o->branch) {
      render_into(*o->branch, depth + 1, marks, out, true);
    }
  });
}

}  // namespace

// The views point at string literals, so callers may keep them without owning any text.
std::string_view mark_text(Mark mark) {
  switch (mark) {
    case Mark::ColumnPipeline: return "column pipeline";
    case Mark::CountedPerSource: return "counted per source";
    case Mark::DistinctTerminals: return "distinct terminals";
    case Mark::UnmatchedOnly: return "unmatched only";
    case Mark::MatchedOnly: return "matched only";
    case Mark::OnUnmatchedRows: return "on unmatched rows";
    case Mark::KeysBeforeProjection: return "keys before projection";
    case Mark::BatchRelationshipProperty: return "batch relationship property";
    case Mark::HandedToRowOperators: return "handed to row operators";
  }
  return "";
}

// Keeps the marks of a line sorted by enum value and free of duplicates. Adding MatchedOnly and
// then CountedPerSource stores CountedPerSource first, and adding either again changes nothing.
// The first mark for an operator creates its entry.
void add_mark(PlanMarks& marks, const LogicalPlan* line, Mark mark) {
  std::vector<Mark>& at = marks[line];
  if (std::find(at.begin(), at.end(), mark) != at.end()) return;
  // upper_bound needs a sorted vector, so marks should be added through this function and not
  // pushed onto the vector directly.
  at.insert(std::upper_bound(at.begin(), at.end(), mark), mark);
}

// A planning error leaves through the macro with its text unchanged. Past that point nothing
// reports failure: conversion and optimizing return a plan directly.
std::expected<LogicalPlan, std::string> plan_for_explain(const graph::Graph* graph,
                                                         const parser::Statement::Query& query,
                                                         bool row_pipeline_only) {
  QF_ASSIGN_OR_RETURN(logical::PlanTree tree, logical::plan_part(query));
  return optimize_for_explain(logical::to_logical_plan(std::move(tree)), graph, row_pipeline_only);
}

LogicalPlan optimize_for_explain(LogicalPlan plan, const graph::Graph* graph,
                                 bool row_pipeline_only) {
  // Has to be worked out before the call below: the plan is moved there, and the order in which
  // arguments are evaluated is not fixed.
  bool read_only = !logical::has_write_part(plan);
  return optimize::optimize(std::move(plan), graph, read_only, row_pipeline_only);
}

// A depth above zero lets a caller nest the text under lines of its own: depth 1 starts the root
// two spaces in and its children four.
std::string render_plan(const LogicalPlan& plan, unsigned depth, const PlanMarks* marks) {
  std::string out;
  render_into(plan, depth, marks, out);
  return out;
}

// An empty key marks a bare variable, so n prints as n, and with key age as n.age. An aggregate
// must hold an argument, because it is dereferenced without a test; count(*) has none and is its
// own kind of expression.
std::string render_expr(const Expr& e) {
  if (const auto* p = e.as<Expr::Prop>())
    return p->key.empty() ? p->variable : p->variable + "." + p->key;
  if (const auto* l = e.as<Expr::Literal>()) return render_literal(l->value);
  if (const auto* p = e.as<Expr::Param>()) return "$" + p->name;
  if (e.is<Expr::CountStar>()) return "count(*)";
  if (const auto* a = e.as<Expr::Agg>()) return render_aggregate_call(a->func, *a->arg);
  return "expr";
}

// Lists recurse, so nested ones print in full, as in [1, 'a', [null]]. The content of a string is
// copied between the quotes as it is stored.
std::string render_literal(const Literal& literal) {
  return std::visit(
      Overloaded{
          [](const Literal::Str& s) { return "'" + s.value + "'"; },
          [](const Literal::Int& i) { return std::to_string(i.value); },
          [](const Literal::Float& f) {
            // std::to_string would print a fixed six decimals and show 0.0000001 as 0.000000.
            std::string out;
            json::write_double_positional(f.value, out);
            return out;
          },
          [](const Literal::Bool& b) { return std::string(b.value ? "true" : "false"); },
          [](const Literal::Null&) { return std::string("null"); },
          [](const Literal::List& l) {
            std::vector<std::string> items;
            for (const Literal& item : l.items) items.push_back(render_literal(item));
            return "[" + join(items) + "]";
          },
      },
      literal.v);
}

std::string render_aggregate(parser::AggFunc::Kind kind) {
  return std::string(binding::aggregate_function_name(kind));
}

// Calls render_expr for the argument, which comes back here for an aggregate. The distinct flag is
// ignored for functions other than count.
std::string render_aggregate_call(const parser::AggFunc& func, const Expr& arg) {
  bool distinct = func.kind == parser::AggFunc::Kind::Count && func.distinct;
  return render_aggregate(func.kind) + "(" + (distinct ? "DISTINCT " : "") + render_expr(arg) + ")";
}

// Both vectors may be shorter than index, which then means no label or no filter. Index 1 with
// label Person and a filter on age prints (v1:Person {v1.age >= 30}).
std::string render_path_vertex(const std::vector<std::optional<std::string>>& labels,
                               const std::vector<std::vector<logical::VertexPred>>& filters,
                               size_t index) {
  std::string out = "(v" + std::to_string(index);
  if (index < labels.size() && labels[index]) out += ":" + *labels[index];
  if (index < filters.size() && !filters[index].empty()) {
    std::vector<std::string> preds;
    for (const logical::VertexPred& p : filters[index]) {
      preds.push_back("v" + std::to_string(index) + "." + p.property + " " +
                      vertex_cmp_text(p.cmp) + " " + render_expr(p.value));
    }
    out += " {" + join(preds) + "}";
  }
  return out + ")";
}

}  // namespace quilfen::explain
