// The expressions of a write clause applied to many rows, prepared once.
//
// A write clause (SET, CREATE, MERGE, DELETE) evaluates its expressions
// over each row's bindings by name (a VarMap). A BindingExprs, made by the
// loop that applies one clause to its rows, prepares each expression the
// first time it is met (prepared.h, over rows: every form is prepared, the
// ones it does not take left to the tree walker over the bindings): the
// function names are resolved, the parameters read and the operators laid
// out once, not per row. On every evaluation each property access (v.k) is
// read from the bindings as the tree walker reads it, and the prepared form
// computes the rest, with the tree walker's values and error texts.
//
// Entries are keyed by the expression's place, so the clause's syntax tree
// and the statement's parameters must stay as they are while the object
// lives: it belongs to one loop over one clause's rows.
//
// eval_bound() evaluates through the context's BindingExprs where it has
// one (EvalContext::bound_exprs), else with the tree walker.
#pragma once

#include <deque>
#include <unordered_map>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/prepared.h"

namespace quilfen::expr {

class BindingExprs {
 public:
  EvalResult eval(const EvalContext& ctx, const VarMap& bindings, const parser::Expr& e);

 private:
  struct Form {
    PreparedExpr prepared;
    std::deque<parser::Expr> reads;  // the accesses, input i reading reads[i]
  };
  const Form& form_of(const EvalContext& ctx, const parser::Expr& e);

  std::unordered_map<const parser::Expr*, Form> forms_;
  std::vector<EvalResult> inputs_;
};

EvalResult eval_bound(const EvalContext& ctx, const VarMap& bindings, const parser::Expr& e);

}  // namespace quilfen::expr
