#include "exec/read/join_pairs.h"

#include "base/try.h"

namespace quilfen::read {

using CondKind = FilterCondition::Kind;

namespace {

// The side whose names e reads: 0 the probe side, 1 the build side, 2
// both, -1 none; nothing when it reads a name other than through a
// property or as a whole, or holds a form with names of its own. A name
// read whole is read from the side's row, which holds the binding the
// joined row takes (the build row's, where both sides bind it).
std::optional<int> side_of(const parser::Expr& e, const binding::VariableSet& build_names) {
  if (const auto* p = e.as<parser::Expr::Prop>(); p && p->key.empty()) {
    return build_names.contains(p->variable) ? 1 : 0;
  }
  int side = -1;
  const bool props = reads_only_properties(e, [&](const parser::Expr::Prop& p) {
    const int s = build_names.contains(p.variable) ? 1 : 0;
    side = side == -1 ? s : (side == s ? s : 2);
    return true;
  });
  if (!props) return std::nullopt;
  return side;
}

}  // namespace

PairFilter::PairFilter(const expr::EvalContext& ctx,
                       const std::vector<logical::FilterPredicate>& filters,
                       const binding::VariableSet& build_names,
                       const std::vector<parser::Expr>& probe_values,
                       const std::vector<parser::Expr>& build_values) {
  for (const parser::Expr& e : probe_values) probe_values_.push_back(add_input(&e, 0));
  for (const parser::Expr& e : build_values) build_values_.push_back(add_input(&e, 1));
  // The tests point into conds_: it never grows past this.
  auto conds = filter_conditions(filters);
  if (!conds) {
    error_ = conds.error();
    return;
  }
  conds_ = std::move(*conds);
  for (const FilterCondition& c : conds_) classify(ctx, c, build_names);
  batch_[0].emplace(ctx, probe_exprs_);
  batch_[1].emplace(ctx, build_exprs_);
}

std::expected<bool, std::string> PairFilter::passes(const expr::EvalContext& ctx,
                                                    std::span<const expr::EvalResult> probe,
                                                    std::span<const expr::EvalResult> build) const {
  const expr::PreparedInputs in{{probe, build}};
  for (const PairTest& t : tests_) {
    QF_ASSIGN_OR_RETURN(
        bool pass, t.split ? split_passes(t, in)
                           : prepared_condition_holds(ctx, t.cond->kind, *t.left,
                                                      t.right ? &*t.right : nullptr, in, true));
    if (!pass) return false;
  }
  return true;
}

std::expected<bool, std::string> PairFilter::split_passes(const PairTest& t,
                                                          const expr::PreparedInputs& in) {
  const expr::EvalResult& p = in.side[0][t.probe_input];
  const expr::EvalResult& b = in.side[1][t.build_input];
  const expr::EvalResult& l = t.probe_left ? p : b;
  const expr::EvalResult& r = t.probe_left ? b : p;
  if (!l) return std::unexpected(l.error());
  if (!r) return std::unexpected(r.error());
  return condition_compares(t.cond->kind, *l, *r);
}

// A condition is decided only where the ones below it hold: from the first
// one left to the joined row, the rest are too.
void PairFilter::classify(const expr::EvalContext& ctx, const FilterCondition& c,
                          const binding::VariableSet& build_names) {
  std::optional<int> l, r = -1;
  if (on_joined_.empty()) {
    l = side_of(*c.left, build_names);
    if (c.right) r = side_of(*c.right, build_names);
  }
  if (!l || !r) {
    on_joined_.push_back(c);
    return;
  }
  PairTest t;
  t.cond = &c;
  if (c.kind != CondKind::Expr && ((*l == 0 && *r == 1) || (*l == 1 && *r == 0))) {
    t.split = true;
    t.probe_left = *l == 0;
    t.probe_input = add_input(t.probe_left ? c.left : c.right, 0);
    t.build_input = add_input(t.probe_left ? c.right : c.left, 1);
    tests_.push_back(std::move(t));
    return;
  }
  auto place_of = [&](const parser::Expr::Prop& p) -> std::optional<expr::InputPlace> {
    // A variable read stays with the joined row: its binding may not be a value.
    if (p.key.empty()) return std::nullopt;
    const uint8_t side = build_names.contains(p.variable) ? 1 : 0;
    return expr::InputPlace{side, static_cast<uint32_t>(add_read(p, side))};
  };
  t.left = expr::PreparedExpr::prepare(ctx, *c.left, place_of);
  if (c.right) t.right = expr::PreparedExpr::prepare(ctx, *c.right, place_of);
  if (!t.left || (c.right && !t.right)) {
    on_joined_.push_back(c);
    return;
  }
  tests_.push_back(std::move(t));
}

// The input of a side that evaluates e (a join value or a split
// comparison's side); a property read is shared.
size_t PairFilter::add_input(const parser::Expr* e, uint8_t side) {
  if (const auto* p = e->as<parser::Expr::Prop>(); p && !p->key.empty()) return add_read(*p, side);
  std::vector<const parser::Expr*>& inputs = side == 1 ? build_exprs_ : probe_exprs_;
  inputs.push_back(e);
  return inputs.size() - 1;
}

// The input of a side that reads v.k, shared by every test that reads it.
size_t PairFilter::add_read(const parser::Expr::Prop& p, uint8_t side) {
  std::vector<const parser::Expr*>& inputs = side == 1 ? build_exprs_ : probe_exprs_;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto* q = inputs[i]->as<parser::Expr::Prop>();
    if (q && q->variable == p.variable && q->key == p.key) return i;
  }
  inputs.push_back(&reads_.emplace_back(parser::Expr::Prop{p.variable, p.key}));
  return inputs.size() - 1;
}

std::expected<SideInputs, std::string> PairFilter::inputs(const expr::EvalContext& ctx,
                                                          std::span<const Row> rows,
                                                          bool build) const {
  const expr::BatchEval& side = *batch_[build ? 1 : 0];
  SideInputs out;
  out.stride = side.size();
  out.rows = rows.size();
  if (out.stride == 0) return out;
  QF_ASSIGN_OR_RETURN(out.values, side.eval(ctx, rows));
  return out;
}

}  // namespace quilfen::read
