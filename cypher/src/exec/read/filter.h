// Filter conditions of the row pipeline.
//
// A Filter's predicate (other than a label test, which the Filter operator
// checks for a whole batch at once) is turned into a FilterCondition once
// per batch and decided per row: a comparison is true only when its two
// values compare that way (null or incomparable values make it false, never
// an error); any other expression is true only for the boolean true.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/expr/prepared.h"
#include "exec/read/pipeline.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// Whether e reads the row only through property accesses (`v.k`, each
// passed to `read`, which may refuse it), with constants, parameters and
// deterministic operators and functions around them: then its answer
// depends on those properties' values alone.
bool reads_only_properties(const parser::Expr& e,
                           const std::function<bool(const parser::Expr::Prop&)>& read);

// A view of a predicate's expressions (the predicate must outlive it).
struct FilterCondition {
  enum class Kind : uint8_t { Eq, Ne, Lt, Gt, Le, Ge, Expr };
  Kind kind = Kind::Expr;
  const parser::Expr* left = nullptr;  // the expression of Kind::Expr
  const parser::Expr* right = nullptr;
};

// The condition of any predicate but HasLabel (which fails).
std::expected<FilterCondition, std::string> filter_expr_to_where_clause(
    const logical::FilterPredicate& predicate);

// The conditions of a stack of predicates (lowest first), none a label
// test: those an operator that takes Filters decides on its candidates.
std::expected<std::vector<FilterCondition>, std::string> filter_conditions(
    const std::vector<logical::FilterPredicate>& predicates);

std::expected<bool, std::string> eval_filter_condition(const expr::EvalContext& ctx, const Row& row,
                                                       const FilterCondition& condition);

// Whether a and b compare as a comparison condition of that kind asks.
bool condition_compares(FilterCondition::Kind kind, const Value& a, const Value& b);

// Decides a condition whose sides are prepared (right: none for Kind::Expr)
// over the inputs, as eval_filter_condition decides it on the row the
// inputs were read from. A side that is one input or a constant is read
// where it lies. `in_guard`: the caller runs inside base::with_stack_guard.
std::expected<bool, std::string> prepared_condition_holds(
    const expr::EvalContext& ctx, FilterCondition::Kind kind, const expr::PreparedExpr& left,
    const expr::PreparedExpr* right, const expr::PreparedInputs& in, bool in_guard = false);

// A list of conditions decided on rows, each only where the ones before it
// hold, as eval_filter_condition decides them one by one (the same answers
// and error texts). A condition whose expressions read the row only through
// variables and property accesses runs prepared (exec/expr/prepared.h): no
// name is looked up per row but the variables it reads, and a variable bound
// to a value is read in place. A row that binds such a variable to anything
// else (an entity id, a walk) is decided by the evaluator; so is every
// condition that is not prepared.
//
// An UNWIND decides its elements' rows with `fresh` naming its variable:
// begin_row reads the row's other inputs once, and passes_element reads only
// those of the element.
//
// With `through`, the items of a projection that only passes variables on
// or renames them (bare variables, no barrier), the conditions are those of
// a Filter above it, decided on the rows below it: a name the projection
// binds is read from its source variable. A row on which the projection
// would bind a name otherwise (its source unbound) is projected first and
// decided on the projected row, as is every condition that runs on the row.
class RowConditions {
 public:
  // `conds`, the expressions they view and `through` must outlive the
  // object.
  RowConditions(const expr::EvalContext& ctx, const std::vector<FilterCondition>& conds,
                const std::string* fresh = nullptr,
                const std::vector<logical::ProjectionItem>* through = nullptr);

  bool empty() const { return conds_.empty(); }
  // Whether deciding an element's row reads the row itself, which must then
  // bind the element; else the element alone is read.
  bool reads_element_row() const { return row_per_element_ || by_row_; }

  // Whether every condition holds on the row.
  std::expected<bool, std::string> passes(const Row& row);

  // Reads the property inputs of every row of a batch at once
  // (exec/expr/batch_eval.h); passes_at(i, rows[i]) then decides row i as
  // passes(rows[i]) would.
  std::expected<void, std::string> read_rows(std::span<const Row> rows);
  std::expected<bool, std::string> passes_at(size_t i, const Row& row);

  // Reads the inputs of `row` that do not read `fresh`.
  void begin_row(const Row& row);
  // Whether every condition holds on `row` (begun with begin_row), which
  // now binds `fresh` to `element`.
  std::expected<bool, std::string> passes_element(const Row& row, const Value& element);

 private:
  struct Input {
    bool whole;    // a variable read whole
    bool fresh;    // reads the unwound variable
    bool renamed;  // reads the source of a name the projection binds
  };
  struct Test {
    const FilterCondition* cond;
    std::optional<expr::PreparedExpr> left, right;
  };

  std::optional<expr::InputPlace> place_of(const parser::Expr::Prop& p);
  void read_input(const Row& row, size_t i);
  std::expected<bool, std::string> decide(const Row& row);
  std::expected<bool, std::string> prepared_holds(const Test& t) const;
  // The row the conditions that run on a row read: the row itself, or its
  // projection through `through_`, made in `projected`.
  std::expected<const Row*, std::string> row_for_evaluator(const Row& row,
                                                           std::optional<Row>& projected) const;

  const expr::EvalContext& ctx_;
  const std::vector<FilterCondition>& conds_;
  const std::string* fresh_;
  const std::vector<logical::ProjectionItem>* through_;
  std::vector<Test> tests_;  // one per condition, in order
  std::vector<Input> inputs_;
  std::deque<parser::Expr> reads_;  // the Prop each input reads
  std::vector<expr::EvalResult> values_;
  // Of read_rows: per input, its column in `batch_values_` (SIZE_MAX: read
  // per row), and the values, row by row.
  std::vector<size_t> batch_column_;
  size_t batch_width_ = 0;
  std::vector<expr::EvalResult> batch_values_;
  // Whether the row begun binds a variable some prepared test reads whole
  // to something other than a value: its tests then run on the row.
  bool by_row_ = false;
  bool any_prepared_ = false;
  // A condition is not prepared, or one reads a property of the element.
  bool row_per_element_ = false;
};

}  // namespace quilfen::read
