// The Filters over an inner join of the row pipeline, decided on each pair
// of a probe row and a build row before the pair's row is made (the cross
// product and the join keyed by values both use them).
//
// A comparison whose two sides each read one side's names (a.v < b.v)
// compares values computed once per row of each side; any other condition
// that reads the rows only through properties (abs(a.v - b.v) < 10) runs
// prepared (exec/expr/prepared.h) over its property reads, each computed
// once per row of its side. The conditions are decided lowest first, each
// only where those below it hold: from the first one that neither form
// takes, the rest are left to the joined row (on_joined), where they run
// as a Filter's do (RowConditions).
#pragma once

#include <deque>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/variables.h"
#include "exec/expr/batch_eval.h"
#include "exec/expr/eval.h"
#include "exec/expr/prepared.h"
#include "exec/read/filter.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// The inputs of the pair tests that the rows of a side give, row by row in
// one array (a side holds thousands of rows: one allocation, not one per
// row); an input that failed holds its error.
struct SideInputs {
  std::vector<expr::EvalResult> values;  // row r's inputs start at r * stride
  size_t stride = 0;
  size_t rows = 0;

  std::span<const expr::EvalResult> row(size_t r) const {
    return std::span<const expr::EvalResult>(values).subspan(r * stride, stride);
  }
  // Appends the inputs of the next rows of the side.
  void append(SideInputs next) {
    stride = next.stride;
    rows += next.rows;
    values.insert(values.end(), std::make_move_iterator(next.values.begin()),
                  std::make_move_iterator(next.values.end()));
  }
};

class PairFilter {
 public:
  // `filters` (lowest first) and the join values (of a join keyed by
  // values, else empty) must outlive the object; `build_names` are the
  // names the build side's rows bind. The join values are inputs too, so a
  // property that keys the join and that a test reads is read once a row.
  PairFilter(const expr::EvalContext& ctx, const std::vector<logical::FilterPredicate>& filters,
             const binding::VariableSet& build_names,
             const std::vector<parser::Expr>& probe_values = {},
             const std::vector<parser::Expr>& build_values = {});
  PairFilter(const PairFilter&) = delete;
  PairFilter& operator=(const PairFilter&) = delete;

  // The conversion error of a filter, empty when none.
  const std::string& error() const { return error_; }
  bool has_tests() const { return !tests_.empty(); }
  // Whether a row of the side gives any input.
  bool has_inputs(bool build) const { return !(build ? build_exprs_ : probe_exprs_).empty(); }
  // The input that holds the side's i-th join value.
  size_t value_input(bool build, size_t i) const {
    return (build ? build_values_ : probe_values_)[i];
  }

  // The inputs of each of the side's rows, read for all of them at once
  // (exec/expr/batch_eval.h). Fails only when the statement is stopped.
  std::expected<SideInputs, std::string> inputs(const expr::EvalContext& ctx,
                                                std::span<const Row> rows, bool build) const;

  // Whether the pair passes the tests made before its row. An input that
  // failed fails the pair only when a test reads it, as the condition would
  // on the joined row. Runs inside the stack guard.
  std::expected<bool, std::string> passes(const expr::EvalContext& ctx,
                                          std::span<const expr::EvalResult> probe,
                                          std::span<const expr::EvalResult> build) const;

  // The conditions left to the joined row, lowest first (decided by
  // RowConditions, filter.h).
  const std::vector<FilterCondition>& on_joined() const { return on_joined_; }

 private:
  struct PairTest {
    const FilterCondition* cond = nullptr;
    bool split = false;
    bool probe_left = true;                   // split: the left side reads the probe row
    size_t probe_input = 0, build_input = 0;  // split: the sides' inputs
    std::optional<expr::PreparedExpr> left, right;
  };

  static std::expected<bool, std::string> split_passes(const PairTest& t,
                                                       const expr::PreparedInputs& in);
  void classify(const expr::EvalContext& ctx, const FilterCondition& c,
                const binding::VariableSet& build_names);
  size_t add_input(const parser::Expr* e, uint8_t side);
  size_t add_read(const parser::Expr::Prop& p, uint8_t side);

  std::vector<FilterCondition> conds_;
  std::vector<PairTest> tests_;
  std::deque<parser::Expr> reads_;  // the property reads the prepared tests read
  std::vector<const parser::Expr*> probe_exprs_, build_exprs_;
  std::vector<size_t> probe_values_, build_values_;  // the join values' inputs
  std::vector<FilterCondition> on_joined_;
  // The inputs of each side, made once every test is classified.
  std::optional<expr::BatchEval> batch_[2];
  std::string error_;
};

}  // namespace quilfen::read
