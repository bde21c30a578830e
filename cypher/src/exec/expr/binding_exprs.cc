#include "exec/expr/binding_exprs.h"

#include <optional>
#include <utility>

namespace quilfen::expr {

using parser::Expr;

const BindingExprs::Form& BindingExprs::form_of(const EvalContext& ctx, const Expr& e) {
  if (auto it = forms_.find(&e); it != forms_.end()) return it->second;
  std::deque<Expr> reads;
  // A variable read whole may be bound to an entity or a walk, which the
  // tree walker reads in place: only property accesses are inputs.
  auto place_of = [&](const Expr::Prop& p) -> std::optional<InputPlace> {
    if (p.key.empty()) return std::nullopt;
    for (size_t i = 0; i < reads.size(); ++i) {
      const auto& q = reads[i].get<Expr::Prop>();
      if (q.variable == p.variable && q.key == p.key)
        return InputPlace{0, static_cast<uint32_t>(i)};
    }
    reads.emplace_back(Expr::Prop{p.variable, p.key});
    return InputPlace{0, static_cast<uint32_t>(reads.size() - 1)};
  };
  // Over rows every expression is prepared.
  PreparedExpr prepared = *PreparedExpr::prepare(ctx, e, place_of, true);
  return forms_.emplace(&e, Form{std::move(prepared), std::move(reads)}).first->second;
}

EvalResult BindingExprs::eval(const EvalContext& ctx, const VarMap& bindings, const Expr& e) {
  const Form& form = form_of(ctx, e);
  // The scratch is taken for the evaluation, so that one nested in it
  // (through a subtree the tree walker evaluates) cannot overwrite it.
  std::vector<EvalResult> inputs = std::move(inputs_);
  inputs.resize(form.reads.size());
  for (size_t i = 0; i < form.reads.size(); ++i)
    inputs[i] = expr::eval(ctx, bindings, form.reads[i]);
  PreparedInputs in;
  in.side[0] = inputs;
  in.vars = &bindings;
  EvalResult out = form.prepared.eval(ctx, in);
  inputs_ = std::move(inputs);
  return out;
}

EvalResult eval_bound(const EvalContext& ctx, const VarMap& bindings, const Expr& e) {
  if (!ctx.bound_exprs) return eval(ctx, bindings, e);
  return ctx.bound_exprs->eval(ctx, bindings, e);
}

}  // namespace quilfen::expr
