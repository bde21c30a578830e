// The column pipeline's compiled plan: what compile_plan accepts of an
// optimized logical plan, and the checks it is made of.
//
// Accepted shape, from the root down: an optional Sort (or Limit over a
// Sort), an optional Distinct, one or more Projects (several only over an
// Aggregate), an optional Aggregate, then up to six directed hops with
// Filters between them, down to a LabelScan, an id seek or an index scan.
// The last hop may be an OptionalExpand of one hop whose new names nothing
// above reads (count(*) counts its rows, each unextended row once). Over
// the hops may stand any number of OptionalExpands of one hop each, under
// Filters `r IS NULL` (or `IS NOT NULL`) of their relationships or new
// nodes, with Filters and WITHs passing names on between: each keeps only
// the rows it leaves unextended (or extends), and label tests of its new
// node may then stand in its branch.
// Grouping keys may be node properties, nodes or node ids.
// In place of that top, any chain of Projects, Filters, Aggregates, Sorts,
// Limits and Distincts may stand over the lowest Aggregate, or over a WITH
// DISTINCT of node keys (its Distinct over a barrier Project): the pipeline
// then makes that grouping's rows and the row pipeline's operators run the
// chain over them (a WITH ... WHERE on groups, a second grouping).
// A hop is a single hop or a bounded variable-length step whose
// relationship list nothing reads; each starts from the node the hop below
// reached, or after a WITH from any earlier node. WITH clauses that only
// pass variables on (Projects of bare names) may stand between them, and
// between them and a top with no Aggregate.
// Or, whatever the items read (a whole node, id(a), a map, a function),
// any chain of Projects, Filters, Sorts, Limits and Distincts may stand
// over the hops: the pipeline makes the rows of the hops (their ids bound
// as the row pipeline binds them) and hands them, a batch at a time, to
// the row pipeline's operators of that chain (Mode::Rows).
// Everything else is declined here, before any data is read; a declined
// plan runs on the row pipeline.
//
// The compiled plan points into the logical plan it was compiled from (its
// names, expressions and items), which must outlive it.
//
// Relationship uniqueness: a hop never binds a relationship an earlier hop
// of the same match bound (the Expand's unique_rels list). Hops that carry
// such a list get relationship columns and expansion drops the rows that
// would reuse one, so both pipelines give the same rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::vectorized {

using logical::LogicalPlan;
using parser::Expr;

// One side of a stage comparison: a property of a batch variable (a node,
// or the relationship of a single hop below the stage), or a
// row-independent expression evaluated once.
struct StageOperand {
  struct Property {
    std::string variable;
    std::string key;
    // The relationship column of a relationship's property (check_bindings).
    std::optional<size_t> rel_column;
    // The node itself, as its id (`id(v)`, or `v` compared by = or <>), not
    // a property of it; `key` is empty.
    bool identity = false;
  };
  // Non-null for a constant side.
  const Expr* expression = nullptr;
  Property property;

  bool is_property() const { return expression == nullptr; }
};

// The number of one hop's relationships from a node to end nodes carrying
// `end_labels`, as size() of a pattern comprehension of that one hop
// counts its elements (undirected: both directions, a self-loop once).
struct DegreeHop {
  std::optional<std::string> rel_type;  // one type, or any
  bool incoming = false;
  bool undirected = false;
  std::vector<std::string> end_labels;
  // The names the comprehension binds anew (its relationship and end node).
  std::vector<std::string> new_names;
};

// A compiled filter: a label test, a comparison (op an expr::ComparisonOp as a
// byte) of node or relationship properties and constants, a condition over
// the properties of the hops' nodes (decided once per distinct value, or
// combination of values where they are few), or a
// comparison of a node's degree with a constant.
struct StagePredicate {
  enum class Kind : uint8_t { HasLabel, Compare, Condition, Degree };
  Kind kind = Kind::Compare;
  // HasLabel and Condition (a condition's first variable)
  std::string variable;
  std::string label;
  // Condition: every node variable it reads, in order of first reading.
  std::vector<std::string> variables;
  // Condition: a boolean expression, or with condition_right set the left
  // side of the comparison `op` (decided as a plan comparison).
  const Expr* condition = nullptr;
  const Expr* condition_right = nullptr;
  // Compare
  uint8_t op = 0;
  // 1 when compiled from a plan comparison, 0 from a general expression.
  uint8_t hint = 1;
  StageOperand left;
  StageOperand right;
  // Degree: `variable`'s degree compared by `op` with the constant `right`,
  // the degree on the right when degree_on_right.
  DegreeHop degree;
  bool degree_on_right = false;
  // The Filter it was compiled from (EXPLAIN marks that line).
  const LogicalPlan* line = nullptr;
};
using Stage = std::vector<StagePredicate>;

struct ColumnHop {
  std::string src;
  size_t src_column = 0;  // the node column of src
  std::string rel;
  std::string dst;
  std::optional<std::string> rel_type;  // '|' alternatives allowed
  bool is_incoming = false;
  // Both directions: the two directed hops' relationships, a self-loop
  // once (as the row pipeline matches it). A last hop counted rather than
  // expanded reuses no earlier relationship.
  bool undirected = false;
  // Relationship columns (positions in rel_names) this hop must not reuse.
  std::vector<size_t> unique_with;
  // The step of a variable-length hop (its bounds); null for a single hop.
  // Its relationship column holds no ids.
  const logical::ops::Hop* var_length = nullptr;
  // An OPTIONAL MATCH's hop (the last one): a row it extends to nothing
  // stays once, its new columns holding kNoEntity, which nothing reads.
  bool optional = false;
  // An optional hop under `IS NULL` of its names: only the rows it extends
  // to nothing stay, found from the sources' relationship counts without
  // expanding. Such hops stand over every hop that grows rows; each counts
  // the relationships reaching end nodes that pass `end_filters`, and
  // `deferred` (see defer_past_unmatched) runs on the rows it keeps.
  bool unmatched_only = false;
  // An optional hop's tests of its new node inside the OPTIONAL MATCH:
  // they choose the relationships that extend a row, before a row extended
  // by none stays (or, unmatched only, is kept).
  Stage end_filters;
  Stage deferred;
  // The Expand it was taken from, or the OptionalExpand of an optional hop
  // (EXPLAIN marks that line).
  const LogicalPlan* line = nullptr;
};

// The new node and relationship of a row an optional hop left unextended.
inline constexpr uint64_t kNoEntity = UINT64_MAX;

// The most relationships a variable-length hop of the pipeline may take.
inline constexpr uint64_t kMaxVarLengthHops = 3;

// ORDER BY on property `key` of node column `column` (of relationship
// column `column` when `relationship`).
struct SortKeyDescriptor {
  std::string key;
  size_t column = 0;
  bool ascending = true;
  bool relationship = false;
  // The key is this expression (a deterministic one whose only read is the
  // property) of the property's value, not the value itself; it points
  // into the plan.
  const Expr* computed = nullptr;
};

// Rows: the batch's rows go to the row pipeline's operators above the hops.
enum class Mode : uint8_t { Projection, SimpleAggregation, GeneralAggregation, Rows };

struct ProjectionStep {
  const std::vector<logical::ProjectionItem>* items = nullptr;
  bool is_barrier = false;
};

struct AggregationStep {
  const std::vector<logical::ProjectionItem>* group_by = nullptr;
  const std::vector<logical::AggregationItem>* aggregations = nullptr;
};

// A comparison (op an expr::ComparisonOp as a byte) of a group's count with a
// constant, the count on the left unless count_on_right.
struct CountFilter {
  uint8_t op = 0;
  const Expr* constant = nullptr;
  bool count_on_right = false;
};

struct ColumnPipelinePlan {
  const std::vector<parser::SortItem>* sort = nullptr;
  // The Sort of `sort` (EXPLAIN marks that line).
  const LogicalPlan* sort_line = nullptr;
  std::optional<std::pair<uint64_t, uint64_t>> bound;  // (skip, count)
  std::optional<std::vector<std::string>> distinct_keys;
  bool distinct_under_limit = false;
  std::vector<ProjectionStep> projections;  // lowest first
  std::optional<AggregationStep> aggregation;
  Mode mode = Mode::Projection;
  std::vector<Stage> stages;  // stage k: filters above hop k (0: above the leaf)
  std::vector<ColumnHop> hops;
  std::vector<std::string> node_names;
  std::vector<std::string> rel_names;
  const LogicalPlan* leaf = nullptr;
  std::vector<SortKeyDescriptor> sort_keys;
  bool collapse = false;
  // Everything above the last hop reads only which terminals it reaches
  // per group (terminals.h): DISTINCT aggregates of expressions of t,
  // grouped by keys of t or of the earlier nodes, or a WITH DISTINCT of
  // such keys. The hop is walked per distinct (group, source), never
  // expanded.
  bool distinct_terminals = false;
  // The collapse counts this property of the terminal (count(c.p)).
  std::optional<std::string> counted_property;
  // Relationship columns are kept (general aggregation, or uniqueness).
  bool keep_rels = false;
  // The plan's root when operators other than the plain top stand above
  // the Aggregate (see above), or above the hops in Mode::Rows; sort, bound
  // and projections are then unset.
  const LogicalPlan* upper = nullptr;
  // Mode::Rows: the operator whose rows the batch makes (the highest of
  // the hops' chain), the names those rows bind, and the names an optional
  // last hop binds to null on a row it leaves unextended.
  const LogicalPlan* handoff = nullptr;
  std::vector<std::string> row_names;
  std::vector<std::string> null_vars;
  // Mode::Rows under a bounded Sort whose keys are properties of the
  // handed nodes, with only projections that cannot fail between: the
  // rows past the first `handed_bound` of that order are never handed.
  std::vector<SortKeyDescriptor> handed_sort_keys;
  uint64_t handed_bound = 0;
  // Items of those projections that may fail, each reading one property of
  // one handed node (toUpper(a.name), a.name + '!'): every row's value is
  // tried first, once a distinct value, so that the first row that fails
  // fails the statement as it would had every row been handed. In the
  // order the rows meet them (`computed` set, `ascending` unused).
  std::vector<SortKeyDescriptor> handed_checks;
  // The Aggregate whose group rows the upper operators read, or the
  // Distinct of a WITH DISTINCT of node keys (distinct_grouping: its groups
  // have no aggregations and come out in order of first appearance).
  const LogicalPlan* grouping = nullptr;
  bool distinct_grouping = false;
  // Upper form: comparisons of the grouping's single count with constants
  // that Filters above it (with only Projects between) apply to every
  // group row. The collapse leaves out the groups failing one before it
  // makes their rows; the Filters still run.
  std::vector<CountFilter> count_filters;
  // The parameters the unmatched-only hops' deferred conditions read,
  // which must be set for them to wait (a missing one fails wherever a row
  // is tested).
  std::vector<std::string> deferred_params;
  // The aggregations run in place of the plan's when some argument v is
  // read only as its entity's identity (`aggregation` then points here):
  // a count of v needs v's id, not its map.
  std::shared_ptr<const std::vector<logical::AggregationItem>> own_aggregations;
};

inline constexpr size_t kMaxHops = 6;

// The compiled plan, or none when the plan's shape is not accepted.
std::optional<ColumnPipelinePlan> compile_plan(const LogicalPlan& plan);
// The same for a plan whose rows are wanted, not its records: only the
// forms whose top runs on the row pipeline's operators (over a grouping, or
// over the handed rows of the hops).
std::optional<ColumnPipelinePlan> compile_plan_for_rows(const LogicalPlan& plan);

// ---- Compile checks.

size_t name_index(const std::vector<std::string>& names, const std::string& name);
// The access when e is a property access v.k with a key, else null.
const Expr::Prop* property_access(const Expr& e);
bool is_name(const std::vector<std::string>& names, const std::string& name);

// Every item is a property access v.k with v one of the node names.
bool keys_are_node_properties(const std::vector<logical::ProjectionItem>& items,
                              const std::vector<std::string>& node_names);

// What a grouping key of the column pipeline reads of its node: a property,
// the node itself (a bare variable) or its id (id(v)).
enum class KeyKind : uint8_t { Property, Node, NodeId };
struct NodeKey {
  const std::string* variable = nullptr;
  KeyKind kind = KeyKind::Property;
};
// The node and kind of a key v.k, v or id(v); none for any other expression.
std::optional<NodeKey> node_key(const Expr& e);
// Every item is a node key (node_key) of one of the node names.
bool keys_are_node_keys(const std::vector<logical::ProjectionItem>& items,
                        const std::vector<std::string>& node_names);
// A grouping key computed from one property of one node (toUpper(b.city),
// b.age % 10) or from constants alone: deterministic, reading nothing
// else. Its node (null for constants) and the property's key.
struct ComputedKey {
  const std::string* variable = nullptr;
  const std::string* key = nullptr;
};
std::optional<ComputedKey> computed_key(const Expr& e, const std::vector<std::string>& node_names);
// Every item is a node key or a computed key of the node names.
bool keys_are_column_keys(const std::vector<logical::ProjectionItem>& items,
                          const std::vector<std::string>& node_names);
// count(*), or any function (DISTINCT or not) of a bare node variable, a
// node property or a node's id, or (not DISTINCT) a property of a
// relationship in `rel_names`.
bool aggregations_are_simple(const std::vector<logical::AggregationItem>& aggregations,
                             const std::vector<std::string>& node_names,
                             const std::vector<std::string>& rel_names);
// The (variable, key) pairs of the property accesses in e, each once, in
// order of appearance.
void collect_property_refs(const Expr& e, std::vector<std::pair<std::string, std::string>>& out);
// Built only from literals, parameters and property accesses of the names,
// and of the `bare` names themselves (v, id(v)) when given, with no
// non-deterministic call.
bool expr_uses_only(const Expr& e, const std::vector<std::string>& names,
                    const std::vector<std::string>* bare = nullptr);
// Some group key reads the node name at `position` (a property, the node
// or its id, or a key computed from its property).
bool key_on_column(const std::vector<logical::ProjectionItem>& group_by,
                   const std::vector<std::string>& node_names, size_t position);
// Every predicate of the stage names only `variable`.
bool stage_names_only(const Stage& stage, const std::string& variable);
std::vector<std::string> predicate_variables(const StagePredicate& p);
// The node column (of node_names, before the last) that the predicate
// `t <> v` or `id(t) <> id(v)`, either way round, tells the last node t
// apart from; none for any other predicate.
std::optional<size_t> excluded_column(const StagePredicate& p,
                                      const std::vector<std::string>& node_names);

// Per Project item: its name, else the expression's text.
std::vector<std::string> projection_item_names(const std::vector<logical::ProjectionItem>& items);
// (node column, key) of a property-access item on a node name.
std::optional<std::pair<size_t, std::string>> output_column_index(
    const logical::ProjectionItem& item, const std::vector<std::string>& node_names);
std::optional<std::vector<SortKeyDescriptor>> sort_keys_for_projection(
    const std::vector<parser::SortItem>& sort, const std::vector<logical::ProjectionItem>& items,
    const std::vector<std::string>& node_names, const std::vector<std::string>& rel_names);

}  // namespace quilfen::vectorized
