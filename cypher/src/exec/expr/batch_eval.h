// Expressions evaluated over a batch of rows at once.
//
// A BatchEval is made once per operator (per statement) from a list of
// expressions, each prepared over rows (prepared.h): its property accesses
// (v.k) become inputs, function names and parameters are resolved once,
// and the subtrees the prepared form does not take are left to the tree
// walker (eval.h), which evaluates them over the row. eval() then reads
// each access for the whole batch at once: the rows that bind the variable
// to a node or relationship id have the property read for all of them in
// one pass over the property columns, when the statement only reads (a
// writer's own changes are in no column); every other access is evaluated
// per row.
//
// The answers and error texts are those of eval() over each row: an
// access the columns cannot answer (an entity gone, a failed read) is
// evaluated per row, which gives its own error, and an input that holds an
// error fails only the expressions that reach it. Every expression is
// evaluated over every row, whatever the errors of the others.
//
// size() of a pattern comprehension is read for the whole batch the same
// way, through the statement's routine that counts many rows at once
// (PatternRoutines::counts); the rows it leaves are evaluated alone.
#pragma once

#include <deque>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/prepared.h"

namespace quilfen::expr {

class BatchEval {
 public:
  // `exprs` must outlive the object.
  BatchEval(const EvalContext& ctx, std::vector<const parser::Expr*> exprs);

  size_t size() const { return exprs_.size(); }

  // The values of the expressions over the rows, row by row:
  // out[r * size() + i] is expression i over rows[r]. Fails only when the
  // statement is stopped.
  std::expected<std::vector<EvalResult>, std::string> eval(const EvalContext& ctx,
                                                           std::span<const row::Row> rows) const;

 private:
  // Reads access j for every row into reads[r * reads_.size() + j].
  std::expected<void, std::string> read_access(const EvalContext& ctx,
                                               std::span<const row::Row> rows, size_t j,
                                               std::vector<EvalResult>& reads) const;

  // The comprehension of size(comprehension) when the context counts it
  // for many rows at once; else null.
  static const parser::Expr::PatternComprehension* counted_size(const EvalContext& ctx,
                                                                const parser::Expr& e);
  // Reads the counted size() of reads_[j] for every row (see read_access).
  std::expected<void, std::string> read_count(const EvalContext& ctx,
                                              std::span<const row::Row> rows, size_t j,
                                              std::vector<EvalResult>& reads) const;

  std::vector<const parser::Expr*> exprs_;
  std::vector<PreparedExpr> prepared_;
  // Each expression's property accesses by the Expr that holds them.
  static void note_accesses(
      const parser::Expr& e,
      std::unordered_map<const parser::Expr::Prop*, const parser::Expr*>& out);

  // The property accesses (Prop), one per (variable, key): the first of
  // each in the expressions; and the counted size() calls.
  std::vector<const parser::Expr*> reads_;
  std::deque<parser::Expr> own_;  // accesses the expressions hold nowhere else
};

}  // namespace quilfen::expr
