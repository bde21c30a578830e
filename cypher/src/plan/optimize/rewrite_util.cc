#include "plan/optimize/rewrite_util.h"

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "binding/variables.h"

namespace quilfen::optimize {

namespace {

bool is_comparison_op(BinOp op) {
  return op == BinOp::Eq || op == BinOp::Lt || op == BinOp::Gt || op == BinOp::Le ||
         op == BinOp::Ge;
}

template <class C>
std::optional<ComparisonView> view(const C& c) {
  return ComparisonView{C::op, &c.left, &c.right};
}

void read_predicate_names(const FilterPredicate& predicate, binding::VariableSet& out) {
  std::visit(parser::Overloaded{
                 [&](const FilterPredicate::HasLabel& h) { out.insert(h.variable); },
                 [&](const FilterPredicate::Expr& x) { binding::collect_variables(x.expr, out); },
                 [&](const auto& cmp) {
                   binding::collect_variables(cmp.left, out);
                   binding::collect_variables(cmp.right, out);
                 },
             },
             predicate.v);
}

}  // namespace

std::optional<ComparisonView> comparison_of(const FilterPredicate& predicate) {
  if (const auto* c = predicate.as<FilterPredicate::Eq>()) return view(*c);
  if (const auto* c = predicate.as<FilterPredicate::Lt>()) return view(*c);
  if (const auto* c = predicate.as<FilterPredicate::Gt>()) return view(*c);
  if (const auto* c = predicate.as<FilterPredicate::Le>()) return view(*c);
  if (const auto* c = predicate.as<FilterPredicate::Ge>()) return view(*c);
  if (const auto* x = predicate.as<FilterPredicate::Expr>()) {
    const auto* bin = x->expr.as<Expr::BinaryOp>();
    if (bin && bin->left && bin->right && is_comparison_op(bin->op)) {
      return ComparisonView{bin->op, bin->left.get(), bin->right.get()};
    }
  }
  return std::nullopt;
}

std::optional<ComparisonView> sides_of(const FilterPredicate& predicate, BinOp op) {
  if (op != BinOp::Ne) {
    std::optional<ComparisonView> cmp = comparison_of(predicate);
    return cmp && cmp->op == op ? cmp : std::nullopt;
  }
  if (const auto* c = predicate.as<FilterPredicate::Ne>()) return view(*c);
  const auto* x = predicate.as<FilterPredicate::Expr>();
  const auto* bin = x ? x->expr.as<Expr::BinaryOp>() : nullptr;
  if (!bin || bin->op != op || !bin->left || !bin->right) return std::nullopt;
  return ComparisonView{op, bin->left.get(), bin->right.get()};
}

bool is_bare_ref(const Expr& e, const std::string& variable) {
  const auto* p = e.as<Expr::Prop>();
  return p && p->key.empty() && p->variable == variable;
}

const std::string* bare_ref_variable(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && p->key.empty() ? &p->variable : nullptr;
}

bool is_scalar_constant(const Expr& e) {
  if (e.is<Expr::Param>()) return true;
  const auto* lit = e.as<Expr::Literal>();
  if (!lit) return false;
  return lit->value.is<parser::Literal::Str>() || lit->value.is<parser::Literal::Int>() ||
         lit->value.is<parser::Literal::Float>() || lit->value.is<parser::Literal::Bool>();
}

const std::string* id_call_variable(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || !base::equals_ascii_nocase(call->name, "id") || call->args.size() != 1)
    return nullptr;
  return bare_ref_variable(call->args[0]);
}

binding::VariableSet plan_output_name_set(const logical::LogicalPlan& plan) {
  binding::VariableSet names;
  read::collect_plan_output_names(plan, names);
  return names;
}

const binding::VariableSet& names_of(const logical::LogicalPlan& plan, KnownNames& known) {
  if (!known) known = plan_output_name_set(plan);
  return *known;
}

KnownNames names_above(const logical::LogicalPlan& plan, std::vector<KnownNames>& inputs) {
  binding::VariableSet own;
  if (!read::add_own_output_names(plan, own)) return own;
  // The input of a region's end was not walked: its names are not known.
  if (ends_region(plan)) return std::nullopt;
  KnownNames* largest = nullptr;
  for (KnownNames& in : inputs) {
    if (!in) return std::nullopt;
    if (!largest || in->size() > (*largest)->size()) largest = &in;
  }
  binding::VariableSet out = largest ? std::move(**largest) : binding::VariableSet{};
  for (KnownNames& in : inputs) {
    if (&in != largest) out.insert(in->begin(), in->end());
  }
  out.insert(own.begin(), own.end());
  return out;
}

bool string_set_get(const binding::VariableSet& set, const std::string& name) {
  return set.contains(name);
}

BinOp mirrored(BinOp op) {
  switch (op) {
    case BinOp::Lt: return BinOp::Gt;
    case BinOp::Gt: return BinOp::Lt;
    case BinOp::Le: return BinOp::Ge;
    case BinOp::Ge: return BinOp::Le;
    default: return op;
  }
}

bool names_read_by_operator(const LogicalPlan& plan, binding::VariableSet& out, bool shared_names) {
  if (plan.is<LogicalPlan::SingleRow>() || plan.is<LogicalPlan::LabelScan>() ||
      plan.is<LogicalPlan::Limit>())
    return true;
  if (const auto* u = plan.as<LogicalPlan::Unwind>()) {
    binding::collect_variables(u->expr, out);
    return true;
  }
  if (const auto* e = plan.as<LogicalPlan::Expand>()) {
    out.insert(e->src_var);
    for (const auto& [key, value] : e->rel_props) binding::collect_variables(value, out);
    return true;
  }
  if (const auto* f = plan.as<LogicalPlan::Filter>()) {
    read_predicate_names(f->expression, out);
    return true;
  }
  if (const auto* p = plan.as<LogicalPlan::Project>()) {
    if (logical::is_star_projection(p->items)) return false;
    for (const logical::ProjectionItem& item : p->items) binding::collect_variables(item.expr, out);
    return true;
  }
  if (const auto* j = plan.as<LogicalPlan::HashJoin>()) {
    // The join reads the names both sides bind: it pairs rows on them.
    if (shared_names && j->left && j->right) {
      const binding::VariableSet right = plan_output_name_set(*j->right);
      for (const std::string& name : plan_output_name_set(*j->left)) {
        if (right.contains(name)) out.insert(name);
      }
    }
    for (const auto& [left, right] : j->value_keys) {
      binding::collect_variables(left, out);
      binding::collect_variables(right, out);
    }
    return true;
  }
  if (const auto* a = plan.as<LogicalPlan::Aggregate>()) {
    for (const logical::ProjectionItem& key : a->group_by)
      binding::collect_variables(key.expr, out);
    for (const logical::AggregationItem& agg : a->aggregations)
      binding::collect_variables(agg.arg, out);
    return true;
  }
  if (const auto* s = plan.as<LogicalPlan::Sort>()) {
    for (const parser::SortItem& item : s->items) binding::collect_variables(item.expr, out);
    return true;
  }
  if (const auto* o = plan.as<LogicalPlan::OptionalMatch>()) {
    if (o->condition) read_predicate_names(*o->condition, out);
    return true;
  }
  if (const auto* d = plan.as<LogicalPlan::Distinct>()) {
    if (!d->keys) return false;
    out.insert(d->keys->begin(), d->keys->end());
    return true;
  }
  return false;
}

bool names_read_by_plan(const LogicalPlan& plan, binding::VariableSet& out, size_t* steps,
                        bool shared_names) {
  if (steps != nullptr && (*steps)-- == 0) return false;
  if (!names_read_by_operator(plan, out, shared_names)) return false;
  for (const parser::Box<LogicalPlan>* slot : const_cast<LogicalPlan&>(plan).input_slots()) {
    if (!*slot) continue;
    const bool known = base::with_stack_guard(
        [&] { return names_read_by_plan(**slot, out, steps, shared_names); });
    if (!known) return false;
  }
  return true;
}

}  // namespace quilfen::optimize
