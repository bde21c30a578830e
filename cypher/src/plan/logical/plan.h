// Logical plans: the operator trees of reading query parts.
//
// The planner (planner.h) builds a PlanTree, which holds only the fourteen
// operators planning produces. to_logical_plan turns it into a LogicalPlan,
// the tree of all 25 operators that the optimizer rewrites, slot assignment
// walks, the read pipelines execute and EXPLAIN prints.
//
// Rows flow from the leaves to the root. A leaf produces rows; every other
// operator has one input (`input`) or two (`left`, `right`). An operator binds
// a variable when the rows it produces carry that name.
//
// Ownership: every child is a separately allocated node exclusively owned by
// its parent (a parser::Box; no sharing, no parent pointer). Copying a plan
// copies the whole tree; destroying it releases children first. Texts are
// owned strings; an absent optional label or relationship type means "any".
// A relationship type with alternatives is one text joined with "|".
//
// The operators of both trees share their field layouts: the structs in
// namespace `ops` are templates over the tree type of their children, so a
// PlanTree::Expand and a LogicalPlan::Expand have the same fields by
// construction.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/name_list.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::logical {

using parser::Box;

// max_hops of an expansion without an upper bound.
inline constexpr uint64_t kUnboundedHops = std::numeric_limits<uint64_t>::max();
// count of a Limit without LIMIT.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// One output column of a projection (or a grouping key). An item without a
// name produces a column only when its expression is a bare variable, whose
// name it keeps.
struct ProjectionItem {
  parser::Expr expr;
  std::optional<std::string> name;
};

// A lone `*` (WITH * or RETURN *): the projection passes every name it
// receives on unchanged and binds none of its own.
bool is_star_projection(const std::vector<ProjectionItem>& items);

// One aggregation: count(*) is Count (not distinct) over Expr::CountStar.
struct AggregationItem {
  parser::AggFunc func;
  parser::Expr arg;
  std::string name;
};

// The condition of a Filter: the six comparisons (left, right), a label test
// on a bound node, or any other boolean expression.
struct FilterPredicate : parser::VariantAccess<FilterPredicate> {
  using Eq = parser::Comparison<parser::BinOp::Eq>;
  using Ne = parser::Comparison<parser::BinOp::Ne>;
  using Lt = parser::Comparison<parser::BinOp::Lt>;
  using Gt = parser::Comparison<parser::BinOp::Gt>;
  using Le = parser::Comparison<parser::BinOp::Le>;
  using Ge = parser::Comparison<parser::BinOp::Ge>;
  struct HasLabel {
    std::string variable;
    std::string label;
  };
  struct Expr {
    parser::Expr expr;
  };
  using Variant = std::variant<Eq, Ne, Lt, Gt, Le, Ge, HasLabel, Expr>;
  Variant v;

  FilterPredicate() : v(Expr{}) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, FilterPredicate> &&
           std::is_constructible_v<Variant, T&&>) FilterPredicate(T&& alt)
      : v(std::forward<T>(alt)) {}  // NOLINT

  // The same variant of a WHERE condition (comparisons keep both sides).
  static FilterPredicate from_where(parser::WherePredicate where);
  // The comparison operator of Eq..Ge; none for HasLabel and Expr.
  std::optional<parser::BinOp> comparison_op() const;
};

// The top-k window of a GroupedDegree: keep `bound` groups, the largest
// counts when `descending`.
struct CountWindow {
  uint64_t bound = 0;
  bool descending = false;
};

enum class VertexCmp : uint8_t { Eq, Lt, Le, Gt, Ge };

// A property filter on one vertex of a PathCount or on the counted node of a
// GroupedDegree.
struct VertexPred {
  std::string property;
  VertexCmp cmp = VertexCmp::Eq;
  parser::Expr value;
};

// Field layouts of the operators that both trees hold; the executable
// operators embed Hop, Closing and Intersect as they are.
namespace ops {

struct SingleRow {};

template <class Tree>
struct Unwind {
  Box<Tree> input;
  parser::Expr expr;
  std::string variable;
};

struct LabelScan {
  std::string variable;
  std::optional<std::string> label;
};

// What an expansion does, apart from its input.
struct Hop {
  std::string src_var;
  std::string rel_var;
  std::string dst_var;
  std::optional<std::string> rel_type;
  bool is_incoming = false;
  bool is_undirected = false;
  uint64_t min_hops = 1;
  uint64_t max_hops = 1;  // kUnboundedHops: no upper bound
  // Relationship variables bound by earlier steps of the same pattern (and,
  // once the hop is grafted over a join of its MATCH clause's parts, by the
  // other parts); this expansion never binds their relationships again.
  binding::NameList unique_rels;
  // Record the path under `path_var`: a pattern's first step (`starts_path`)
  // starts it at the source's node, whatever a row already holds under that
  // name; each later step continues it. The name is the pattern's own, so two
  // named paths meeting at a node never continue one another.
  bool needs_path = false;
  // Written with a range, even *1..1.
  bool is_var_length = false;
  // Of a step with a range: the property values, in key order, that every
  // relationship of the step holds. The walk never takes a relationship
  // that fails them, so it goes no further along one. The planner puts a
  // map here only when its values read no variable (literals, parameters);
  // a map that reads one is a Filter over the relationship list instead.
  std::vector<std::pair<std::string, parser::Expr>> rel_props;
  std::string path_var;
  bool starts_path = false;
};

template <class Tree>
struct Expand : Hop {
  Box<Tree> input;
};

// The check that a relationship joins two bound nodes.
struct Closing {
  std::string closing_src_var;
  std::string closing_dst_var;
  std::optional<std::string> closing_rel_type;
  std::string closing_rel_var;
  bool closing_is_incoming = false;
  bool closing_is_undirected = false;
  binding::NameList closing_unique_rels;
};

// A single directed hop and the closing check that follows it.
struct Intersect {
  std::string src_var;
  std::string rel_var;
  std::string dst_var;
  std::optional<std::string> rel_type;
  bool is_incoming = false;
  binding::NameList unique_rels;
  std::string closing_dst_var;
  std::optional<std::string> closing_rel_type;
  std::string closing_rel_var;
  bool closing_is_incoming = false;
  binding::NameList closing_unique_rels;
};

template <class Tree>
struct Filter {
  Box<Tree> input;
  FilterPredicate expression;
};

template <class Tree>
struct Project {
  Box<Tree> input;
  std::vector<ProjectionItem> items;
  // Above a barrier only the items are visible (WITH).
  bool is_barrier = false;
};

template <class Tree>
struct HashJoin {
  Box<Tree> left;
  Box<Tree> right;
  // The relationship variables of each MATCH clause whose comma-separated
  // parts this join combines, one list per clause: a joined row never binds
  // one relationship to two names of a list (a variable-length step's
  // relationships count one by one). Empty for the join of two clauses,
  // which are independent of each other.
  std::vector<binding::NameList> unique_rels = {};
  // Equalities between the sides that the Filter over an inner join tests:
  // the first expression reads the left side's rows, the second the right
  // side's. The join pairs only rows whose values may be equal (it groups
  // them by the values); the Filter still decides each pair.
  std::vector<std::pair<parser::Expr, parser::Expr>> value_keys = {};
  // Set by the counting pass on a cross product of which only the number
  // of rows is read (count(*) alone above it, or a counted cross product
  // above that) and whose every pair is a row: the row pipeline multiplies
  // the rows of its sides instead of making the pairs.
  bool pairs_counted = false;
};

template <class Tree>
struct Aggregate {
  Box<Tree> input;
  std::vector<ProjectionItem> group_by;
  std::vector<AggregationItem> aggregations;
};

template <class Tree>
struct Sort {
  Box<Tree> input;
  std::vector<parser::SortItem> items;
};

template <class Tree>
struct Limit {
  Box<Tree> input;
  uint64_t skip = 0;
  uint64_t count = kNoLimit;
};

template <class Tree>
struct OptionalMatch {
  Box<Tree> input;
  std::vector<std::string> null_vars;
  // A WHERE that reads names bound before the OPTIONAL MATCH: a condition of
  // the optional join, decided on each joined row. A row of the other side
  // for which no joined row holds is kept once, with nulls.
  std::optional<FilterPredicate> condition;
};

template <class Tree>
struct Distinct {
  Box<Tree> input;
  // Absent: whole rows are compared.
  std::optional<std::vector<std::string>> keys;
};

template <class Tree>
struct WritePart {
  Box<Tree> input;
  parser::Clause part;
};

template <class Tree>
struct ProcedureCall {
  Box<Tree> input;
  std::vector<std::string> output_vars;
  parser::CallRows rows;
};

}  // namespace ops

// The planner's tree: fourteen operators, in this discriminant order.
struct PlanTree : parser::VariantAccess<PlanTree> {
  using SingleRow = ops::SingleRow;
  using Unwind = ops::Unwind<PlanTree>;
  using LabelScan = ops::LabelScan;
  using Expand = ops::Expand<PlanTree>;
  using Filter = ops::Filter<PlanTree>;
  using Project = ops::Project<PlanTree>;
  using HashJoin = ops::HashJoin<PlanTree>;
  using Aggregate = ops::Aggregate<PlanTree>;
  using Sort = ops::Sort<PlanTree>;
  using Distinct = ops::Distinct<PlanTree>;
  using Limit = ops::Limit<PlanTree>;
  using OptionalMatch = ops::OptionalMatch<PlanTree>;
  using WritePart = ops::WritePart<PlanTree>;
  using ProcedureCall = ops::ProcedureCall<PlanTree>;

  using Variant =
      std::variant<SingleRow, Unwind, LabelScan, Expand, Filter, Project, HashJoin, Aggregate, Sort,
                   Distinct, Limit, OptionalMatch, WritePart, ProcedureCall>;
  Variant v;

  PlanTree() : v(SingleRow{}) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, PlanTree> &&
           !std::is_same_v<std::decay_t<T>, Box<PlanTree>> && std::is_constructible_v<Variant, T&&>)
      PlanTree(T&& alt)
      : v(std::forward<T>(alt)) {}  // NOLINT
  PlanTree(const PlanTree& o);
  PlanTree(PlanTree&& o) noexcept;
  PlanTree& operator=(const PlanTree& o);
  PlanTree& operator=(PlanTree&& o) noexcept;
  ~PlanTree();
};

// The plan of one reading query part: 25 operators, in this discriminant
// order (EXPLAIN and the passes rely on it). The planner makes only the
// fourteen PlanTree kinds; the others come from optimizer rewrites.
struct LogicalPlan : parser::VariantAccess<LogicalPlan> {
  // 0: one empty row.
  using SingleRow = ops::SingleRow;
  // 1: one row per element of the list `expr`, bound to `variable`.
  using Unwind = ops::Unwind<LogicalPlan>;
  // 2: every node, or every node carrying `label`.
  using LabelScan = ops::LabelScan;
  // 3: the node whose id is the value of `id_value`; with `any_of`, the
  // nodes whose ids = (as the filter compares) an element of the list
  // `id_value`, each once.
  struct NodeByIdSeek {
    std::string variable;
    std::optional<std::string> label;
    parser::Expr id_value;
    bool any_of = false;
  };
  // 4: nodes of `label` whose `property` equals `value`, through the index;
  // with `any_of`, those whose property equals an element of the list
  // `value`, each once.
  struct NodeIndexScan {
    std::string variable;
    std::string label;
    std::string property;
    parser::Expr value;
    bool any_of = false;
  };
  // 5: per input row, the nodes of an index lookup keyed by `key` on that
  // row; without `property` the key is a node id, or with `key_is_node` a
  // node (any other value finds none). With `any_of`, the key is a list and
  // the nodes are those of its elements, each once.
  struct CorrelatedIndexSeek {
    Box<LogicalPlan> input;
    std::string variable;
    std::optional<std::string> label;
    std::optional<std::string> property;
    parser::Expr key;
    bool any_of = false;
    bool key_is_node = false;
  };
  // 6: nodes of `label` whose `property` lies between the bounds (an absent
  // bound is open).
  struct NodeRangeScan {
    std::string variable;
    std::string label;
    std::string property;
    std::optional<parser::Expr> lo;
    bool lo_inclusive = false;
    std::optional<parser::Expr> hi;
    bool hi_inclusive = false;
  };
  // 7: relationships from `src_var`, binding `rel_var` and `dst_var`.
  using Expand = ops::Expand<LogicalPlan>;
  // 8: the input rows on which the predicate is true.
  using Filter = ops::Filter<LogicalPlan>;
  // 9: the items computed per row.
  using Project = ops::Project<LogicalPlan>;
  // 10: the rows of both sides joined on their shared variables.
  using HashJoin = ops::HashJoin<LogicalPlan>;
  // 11: one row per distinct grouping key.
  using Aggregate = ops::Aggregate<LogicalPlan>;
  // 12: rows ordered by the items, the first most significant.
  using Sort = ops::Sort<LogicalPlan>;
  // 13: drops `skip` rows, passes at most `count`.
  using Limit = ops::Limit<LogicalPlan>;
  // 14: one row of nulls for `null_vars` when the input yields none.
  using OptionalMatch = ops::OptionalMatch<LogicalPlan>;
  // 15: duplicate rows removed (on `keys` when present).
  using Distinct = ops::Distinct<LogicalPlan>;
  // 16: a write clause applied to each input row.
  using WritePart = ops::WritePart<LogicalPlan>;
  // 17: each input row combined with each precomputed procedure row.
  using ProcedureCall = ops::ProcedureCall<LogicalPlan>;
  // 18: the input rows in which a relationship joins the two bound nodes.
  struct MultiwayJoin : ops::Closing {
    Box<LogicalPlan> input;
  };
  // 19: a single hop fused with the closing check that follows it.
  struct ExpandIntersect : ops::Intersect {
    Box<LogicalPlan> input;
  };
  // 20: the number of matching triangles, under `output`.
  struct TriangleCount {
    std::optional<std::string> rel_types[3];
    std::optional<std::string> labels[3];
    std::string output;
  };
  // 21: the number of paths of a chain (one type per hop, one label and one
  // filter list per vertex), under `output`.
  struct PathCount {
    std::vector<std::optional<std::string>> rel_types;
    std::vector<std::optional<std::string>> labels;
    std::vector<std::vector<VertexPred>> vertex_filters;
    std::string output;
    bool ends_apart = false;  // only the paths whose last node is not the first
  };
  // 22: per grouping node, the number of relationships to counted nodes.
  // `counted_leaf` is a copy of the counted side, not an input.
  struct GroupedDegree {
    std::optional<std::string> rel_type;
    bool group_is_dst = false;
    std::optional<std::string> group_label;
    std::optional<std::string> counted_label;
    std::optional<std::string> counted_nonnull_prop;
    std::vector<VertexPred> counted_filters;
    Box<LogicalPlan> counted_leaf;  // may be empty
    std::string group_var;
    std::vector<ProjectionItem> group_by;
    std::string output;
    std::optional<CountWindow> count_window;
  };
  // 23: the `k` nodes nearest to the query vector, each passing the filters.
  struct VectorTopK {
    std::string variable;
    std::optional<std::string> label;
    parser::Expr query;
    uint64_t k = 0;
    std::vector<std::pair<std::string, parser::Expr>> prop_filters;
    // The search's path as planned from the stored counts: true ranks the
    // admitted nodes exactly, false searches the HNSW index; none lets the
    // search choose when it runs (planned without statistics).
    std::optional<bool> exact_path;
  };

  // 24: an OPTIONAL MATCH that walks out from a node its input binds: per
  // input row, the rows `branch` extends it to, or else the row once with
  // every `null_vars` name it does not bind set to null. `branch` is a chain
  // of Filters, Expands and path Projects whose lowest operator is a
  // SingleRow standing for the input row; it is not an input (no pass
  // walks it). Inside the branch each row carries its input row's position
  // in its batch under `origin`, a name nothing else binds.
  struct OptionalExpand {
    Box<LogicalPlan> input;
    Box<LogicalPlan> branch;
    std::vector<std::string> null_vars;
    std::string origin;
  };

  using Variant =
      std::variant<SingleRow, Unwind, LabelScan, NodeByIdSeek, NodeIndexScan, CorrelatedIndexSeek,
                   NodeRangeScan, Expand, Filter, Project, HashJoin, Aggregate, Sort, Limit,
                   OptionalMatch, Distinct, WritePart, ProcedureCall, MultiwayJoin, ExpandIntersect,
                   TriangleCount, PathCount, GroupedDegree, VectorTopK, OptionalExpand>;
  Variant v;

  LogicalPlan() : v(SingleRow{}) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, LogicalPlan> &&
           !std::is_same_v<std::decay_t<T>, Box<LogicalPlan>> &&
           std::is_constructible_v<Variant, T&&>) LogicalPlan(T&& alt)
      : v(std::forward<T>(alt)) {}  // NOLINT
  LogicalPlan(const LogicalPlan& o);
  LogicalPlan(LogicalPlan&& o) noexcept;
  LogicalPlan& operator=(const LogicalPlan& o);
  LogicalPlan& operator=(LogicalPlan&& o) noexcept;
  ~LogicalPlan();

  // The operator's name ("Expand", "HashJoin", ...).
  std::string_view kind_name() const;

  // The inputs, in order (left before right); a GroupedDegree's counted_leaf
  // is not an input. Empty for a leaf.
  std::vector<LogicalPlan*> inputs();
  std::vector<const LogicalPlan*> inputs() const;
  // The boxes holding the inputs, for passes that replace a child.
  std::vector<Box<LogicalPlan>*> input_slots();

  // The names this operator itself binds, in the order it binds them (an
  // unnamed projection item is named by its expression text); its inputs'
  // names are not included. The one table behind the names a subtree's rows
  // carry (plan_helpers.h) and slot assignment (slots.h).
  std::vector<std::string> bound_names() const;
  // Whether the rows this operator produces also carry its inputs' names:
  // false for a barrier projection (but a lone `WITH *`) and for the
  // counting leaves.
  bool passes_input_names() const;
};

// The LogicalPlan with the same operators and fields; consumes the tree.
LogicalPlan to_logical_plan(PlanTree tree);

// Whether a WritePart occurs in the plan (both sides of a join; never inside
// a GroupedDegree's counted_leaf).
bool has_write_part(const LogicalPlan& plan);

}  // namespace quilfen::logical
