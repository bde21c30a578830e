// ExecOp: the executable operator tree of the row-at-a-time pipeline.
//
// instantiate_plan turns an optimized LogicalPlan into a tree of operators
// that own their inputs (both sides of a join too), copies of the plan fields
// they need and their run-time state; building reads no data and cannot
// fail, and the plan may be dropped afterwards (a cross product keeps a copy
// of its build side's plan, to run that side again block by block). The join keys are found in
// one pass over the plan, so building costs time linear in its size. Three fusions happen on the
// way: a stack of Filters straight over an operator that makes rows is handed to that operator
// (see takes_filters), consecutive single directed hops whose variables connect become one
// ExpandChain, and a Sort directly under a Limit is bounded by skip + count.
//
// next_batch (pipeline.h) pulls the tree. Operators that hand out results of a
// finished list keep a cursor; operators that expand rows keep a queue of
// pending rows between pulls.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "binding/variables.h"
#include "exec/expr/id_map.h"
#include "exec/row/row.h"
#include "exec/write/set_remove.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

using row::Row;

// Per variable, the node ids a hash join's build side produced; narrows the
// label scans of the probe side.
using IdRestrictions = std::unordered_map<std::string, std::unordered_set<uint64_t>>;

// The build rows a cross product holds at most, and the probe rows of one
// block when it holds a block of the probe side instead.
inline constexpr size_t kCrossBlockRows = 8192;

// A finished list handed out from a cursor.
template <class T>
struct Materialized {
  bool computed = false;
  std::vector<T> items;
  size_t cursor = 0;
};

// One single directed hop of an ExpandChain (element 0 is the lowest hop).
using ChainHop = logical::ops::Hop;

struct JoinState;  // the hash join's run-time state (join_state.h)
struct JoinStateDeleter {
  void operator()(JoinState* s) const;
};

struct TrailState;  // a variable-length step's run-time state (expand.cc)
struct TrailStateDeleter {
  void operator()(TrailState* s) const;
};

struct ExecOp {
  using Input = std::unique_ptr<ExecOp>;

  struct LabelScan {
    std::string variable;
    std::optional<std::string> label;
    std::optional<std::unordered_set<uint64_t>> restriction;
    Materialized<uint64_t> ids;
  };
  struct Leaf {
    logical::LogicalPlan plan;
    Materialized<Row> rows;
  };
  struct Project {
    Input input;
    std::vector<logical::ProjectionItem> items;
    bool is_barrier = false;
    std::vector<base::SlotMemo> name_slots = {};  // one per item: its column name's slot
  };
  struct Filter {
    Input input;
    logical::FilterPredicate predicate;
  };
  struct Expand : logical::ops::Hop {
    Input input;
    std::deque<Row> pending;  // a single hop's surplus rows
    // A variable-length step's input batch and where its walk stands.
    std::unique_ptr<TrailState, TrailStateDeleter> trails;
    // Of a single hop: the Filters straight above it, lowest first, decided
    // on each candidate (see expand_filter.h); a row passes when every one
    // holds.
    std::vector<logical::FilterPredicate> filters = {};
  };
  // The names of one relationship-uniqueness list of a join that each side
  // binds (a name both sides bind is a key of the join and is listed on the
  // probe side only).
  struct RelsApart {
    binding::NameList probe;
    binding::NameList build;
  };
  struct HashJoin {
    Input build;  // run to completion first, without the write scope
    Input probe;
    std::vector<std::string> keys;  // empty (and no values): a cross product
    // Of a cross product: the build side's plan, run again for each block of
    // probe rows when the build side is longer than `block_rows`; its rows
    // are then never all held. Null when the build side is the single empty
    // row.
    std::unique_ptr<const logical::LogicalPlan> build_plan;
    size_t block_rows = kCrossBlockRows;
    // Of an inner join: pairs of an expression over the probe rows and one
    // over the build rows (HashJoin::value_keys) whose values a Filter above
    // requires to be equal; the join pairs rows by those values too.
    std::vector<parser::Expr> probe_values;
    std::vector<parser::Expr> build_values;
    // A joined row binds no relationship to a probe name and a build name
    // of the same list.
    std::vector<RelsApart> rels_apart;
    bool probe_writes = false;  // the probe side is drained before the build side
    // Of a cross product the plan marks (HashJoin::pairs_counted): its
    // number of rows is the product of its sides'.
    bool pairs_counted = false;
    std::optional<std::vector<std::string>> null_vars;  // present: optional join
    // Of an optional join: decided on each joined row.
    std::optional<logical::FilterPredicate> condition;
    // Of an inner join whose sides share no name (a cross product, or one
    // keyed by values): the Filters straight above it, lowest first,
    // decided on each pair before its row is made, and the names the build
    // side's rows bind.
    std::vector<logical::FilterPredicate> filters;
    binding::VariableSet build_names;
    // Present: the only names the operator above reads (an aggregation);
    // a joined row binds only these once the join's conditions passed on
    // it, so a pair costs what its kept bindings cost, not its sides'.
    std::optional<std::vector<std::string>> kept;
    std::unique_ptr<JoinState, JoinStateDeleter> state;
    std::deque<Row> pending;
  };
  struct MultiwayJoin : logical::ops::Closing {
    Input input;
    std::deque<Row> pending;
  };
  struct ExpandIntersect : logical::ops::Intersect {
    Input input;
    std::deque<Row> pending;
  };
  struct ExpandChain {
    Input input;
    std::vector<ChainHop> hops;
    std::deque<Row> pending;
  };
  struct Sort {
    Input input;
    std::vector<parser::SortItem> items;
    std::optional<uint64_t> bound;
    Materialized<Row> rows;
  };
  struct Distinct {
    Input input;
    std::optional<std::vector<std::string>> keys;
    std::unordered_set<std::string> seen;
    // Rows whose key is one entity id or integer (see distinct_key_id).
    std::vector<expr::IdSet> seen_ids;
  };
  struct Aggregate {
    Input input;
    std::vector<logical::ProjectionItem> group_by;
    std::vector<logical::AggregationItem> aggregations;
    Materialized<Row> rows;
  };
  struct OptionalMatch {
    Input input;
    std::vector<std::string> null_vars;
    std::optional<logical::FilterPredicate> condition;
    bool matched = false;
    bool null_row_emitted = false;
  };
  // The rows an optional expansion's branch extends: one batch of the
  // expansion's input, handed out once.
  struct Argument {
    std::vector<Row> rows;
  };
  // Per input row, its branch's rows or the row once with nulls. The
  // branch runs over one input batch at a time, each row carrying its
  // position in the batch under `origin`; its rows come back in input
  // order, so the rows before the one a branch row extends that gave none
  // are answered with nulls right then.
  struct OptionalExpand {
    Input input;
    Input branch;
    Argument* argument = nullptr;  // the branch's lowest operator
    std::vector<std::string> null_vars;
    std::string origin;
    std::vector<Row> outer;  // the input batch being extended
    size_t next = 0;         // its first row not answered yet
    bool extending = false;  // the branch has not finished `outer`
    std::deque<Row> pending;
  };
  struct Unwind {
    Input input;
    parser::Expr expr;
    std::string variable;
    std::vector<Row> pending;  // never more than a batch
    // The input batch being unwound, row by row, and the list of the row
    // being unwound, element by element, so that no pull queues more than a
    // batch of rows however long the lists are.
    std::vector<Row> source;
    size_t source_pos = 0;
    Value list;
    size_t list_pos = 0;
    base::SlotMemo variable_slot = {};
    // The Filters straight above it, lowest first: an element's row is made
    // only when every one holds.
    std::vector<logical::FilterPredicate> filters;
    // The Filters over a projection straight above it that only passes
    // variables on or renames them (`through`, its items), lowest first:
    // decided on an element's row before it is made, after `filters`.
    std::vector<logical::FilterPredicate> filters_above;
    std::vector<logical::ProjectionItem> through;
    // The value of an expression that is the same for every row, once
    // computed (see unwound_value in batch.cc).
    bool shared_checked = false;
    std::optional<Value> shared_list;
    // The expression's value for each row of `source`, read for the whole
    // batch at once; empty while one value serves every row.
    std::vector<std::expected<Value, std::string>> source_values;
  };
  struct CorrelatedIndexSeek {
    Input input;
    std::string variable;
    std::optional<std::string> label;
    std::optional<std::string> property;
    parser::Expr key;
    bool any_of = false;
    bool key_is_node = false;
    std::deque<Row> pending;
  };
  struct ProcedureCall {
    Input input;
    std::vector<std::string> output_vars;
    parser::CallRows rows;
    // The input batch being joined with the rows, and the next pair.
    std::vector<Row> joining;
    size_t next_input = 0;
    size_t next_row = 0;
  };
  struct Limit {
    Input input;
    uint64_t skip = 0;
    uint64_t count = 0;
    uint64_t skipped = 0;
    uint64_t emitted = 0;
    bool skip_checked = false;
  };
  // Rows made elsewhere, handed over a batch at a time by `next` (an empty
  // batch ends them): the column pipeline's rows under the row operators
  // that finish its query.
  struct Source {
    std::function<std::expected<std::vector<Row>, std::string>()> next;
  };
  struct WritePart {
    Input input;
    parser::Clause part;
    Materialized<std::vector<Row>> batches;  // the output, one batch at a time
    // For a SET part: the run of SET clauses it applies as one (see
    // write::SetRun), when its items start or continue one.
    std::optional<write::SetRun> set_run;
    // Whether any operator reads the rows it hands on: false for the last
    // clause of a statement without a projection, whose deletion then
    // keeps nothing of what it deletes.
    bool output_read = true;
    // For a SET, REMOVE or DELETE part whose output is not read: the part
    // gathers only what the write reads of each input row, not the rows
    // (see BulkWrite).
    bool bulk = false;
    // Whether no write clause runs below it: its input may then be read in
    // the committed state (see write_part_next).
    bool first_write = false;
    // The logical plan of its input when first_write: the column pipeline
    // may make its rows then (vectorized::column_rows).
    const logical::LogicalPlan* input_plan = nullptr;
  };

  using Variant = std::variant<LabelScan, Leaf, Project, Filter, Expand, HashJoin, MultiwayJoin,
                               ExpandIntersect, ExpandChain, Sort, Distinct, Aggregate,
                               OptionalMatch, Unwind, CorrelatedIndexSeek, ProcedureCall, Limit,
                               WritePart, Argument, OptionalExpand, Source>;
  Variant v;
  // Set once the operator has answered its last batch: a later pull answers
  // empty at once instead of asking its inputs again, so that a long chain
  // of operators that each pull once more after their input ended costs one
  // pull per operator, not one per operator below. An optional expansion's
  // branch clears it when it feeds the branch again (rewind_branch).
  bool exhausted = false;

  template <class T>
  explicit ExecOp(T&& alt) : v(std::forward<T>(alt)) {}
  ExecOp(const ExecOp&) = delete;
  ExecOp& operator=(const ExecOp&) = delete;
  // Releases the operators below without recursion.
  ~ExecOp();
};

// Narrows the label scans of `op`'s own chain of inputs (down to a leaf or a
// join) to the ids of their variable in `restrictions`, where that variable
// still holds at `op` what the scan binds: never below a Limit (which would
// then pass on other rows), nor below a projection, aggregation, UNWIND or
// CALL that binds the name anew.
void restrict_label_scans(ExecOp& op, const IdRestrictions& restrictions);

// Whether a label scan of `op`'s own chain of inputs binds one of `names`
// so that restrict_label_scans can narrow it.
bool scans_any_of(const ExecOp& op, const std::vector<std::string>& names);

// Readies an optional expansion's branch for its next input batch: a
// variable-length step forgets the batches it finished.
void rewind_branch(ExecOp& branch);

// Which operator takes the stack of Filters from `top` down, deciding them
// on each candidate before its row is made, instead of leaving each Filter
// to decide the rows made: a single hop (either direction; label tests of
// the node it reaches below the stack's other conditions), an UNWIND (also
// under a projection that only passes variables on or renames them, whose
// rows are made of those that pass), or an inner join whose sides share no
// name (a cross product, or one keyed by values). Only a hop takes label
// tests.
enum class FilterTaker : uint8_t { None, Hop, Unwind, UnwindThrough, Join };

// `join_ok` says whether a HashJoin below the stack is an inner join whose
// sides share no name (the builder knows; without it a join takes none).
FilterTaker takes_filters(const logical::LogicalPlan::Filter& top, bool join_ok = false);

// The single hop (either direction) a Filter runs fused with, the Filters
// straight below it with it, or null.
const logical::LogicalPlan::Expand* filtered_hop(const logical::LogicalPlan::Filter& f);

// The Sort right under a Limit, which keeps only skip + count rows; null
// when the Limit is over anything else.
const logical::LogicalPlan* bounded_sort(const logical::LogicalPlan::Limit& l);

// Builds the operator tree of a plan; never fails.
std::unique_ptr<ExecOp> instantiate_plan(const logical::LogicalPlan& plan,
                                         const IdRestrictions& restrictions);

}  // namespace quilfen::read
