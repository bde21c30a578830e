// Function calls of the evaluator: the bridge from Expr::FunctionCall to the
// function library, over the evaluator's binding source.
//
// The literal 9223372036854775808 without a minus is left in the tree as the
// call "__neg_min_int__"; evaluating it fails with
// "SyntaxError(IntegerOverflow): integer literal out of range".
#pragma once

#include "exec/expr/eval.h"
#include "exec/expr/functions/functions.h"

namespace quilfen::expr {

template <class Bindings>
EvalResult call_function(const EvalContext& ctx, const Bindings& bindings,
                         const parser::Expr::FunctionCall& call);

// The arguments of a call inside a prepared expression (prepared.h), each
// evaluated when the function asks for it.
class ArgValues {
 public:
  virtual ~ArgValues() = default;
  virtual EvalResult eval(size_t i) = 0;
  // As CallArgs::peek.
  virtual const Value* peek(size_t) { return nullptr; }
};

// A call of a function resolved once (resolve_function), made as
// call_function makes it; no argument is a bare variable.
EvalResult call_prepared(const EvalContext& ctx, const ResolvedFunction& f,
                         const parser::Expr::FunctionCall& call, ArgValues& args);

extern template EvalResult call_function<row::Row>(const EvalContext&, const row::Row&,
                                                   const parser::Expr::FunctionCall&);
extern template EvalResult call_function<VarMap>(const EvalContext&, const VarMap&,
                                                 const parser::Expr::FunctionCall&);

}  // namespace quilfen::expr
