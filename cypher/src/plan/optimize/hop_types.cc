#include "plan/optimize/hop_types.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {
namespace {

using L = LogicalPlan;

// The relationship of type(r), or nullptr.
const std::string* type_call_variable(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || call->args.size() != 1 || !base::equals_ascii_nocase(call->name, "type")) {
    return nullptr;
  }
  return bare_ref_variable(call->args[0]);
}

// The string of a string literal, or nullptr.
const std::string* type_name(const Expr& e) {
  const auto* l = e.as<Expr::Literal>();
  const auto* s = l ? l->value.as<parser::Literal::Str>() : nullptr;
  return s && !s->value.empty() && s->value.find('|') == std::string::npos ? &s->value : nullptr;
}

// The types a Filter's predicate admits for the relationship `rel`: from
// type(rel) = 'T' either way round, or type(rel) IN a written list of type
// names; none for any other predicate.
std::optional<std::vector<std::string>> tested_types(const logical::FilterPredicate& predicate,
                                                     const std::string& rel) {
  const Expr* left = nullptr;
  const Expr* right = nullptr;
  if (std::optional<ComparisonView> eq = sides_of(predicate, parser::BinOp::Eq)) {
    left = eq->left;
    right = eq->right;
  } else if (const auto* x = predicate.as<logical::FilterPredicate::Expr>();
             x && x->expr.is_call("__in__")) {
    const auto& args = x->expr.get<Expr::FunctionCall>().args;
    const std::string* v = args.size() == 2 ? type_call_variable(args[0]) : nullptr;
    if (!v || *v != rel || !args[1].is_call("__list__")) return std::nullopt;
    std::vector<std::string> types;
    for (const Expr& item : args[1].get<Expr::FunctionCall>().args) {
      const std::string* t = type_name(item);
      if (!t) return std::nullopt;
      types.push_back(*t);
    }
    if (types.empty()) return std::nullopt;
    return types;
  }
  if (!left || !right) return std::nullopt;
  if (type_call_variable(*right)) std::swap(left, right);
  const std::string* v = type_call_variable(*left);
  const std::string* t = type_name(*right);
  if (!v || *v != rel || !t) return std::nullopt;
  return std::vector<std::string>{*t};
}

// The hop under a stack of Filters, or nullptr.
L::Expand* hop_below(L& plan) {
  L* at = &plan;
  while (auto* f = at->as<L::Filter>()) {
    if (!f->input) return nullptr;
    at = f->input.get();
  }
  return at->as<L::Expand>();
}

// A Filter testing the type of the relationship of the single untyped hop
// under it (through other Filters) gives that hop its types and goes.
bool fold_type_test(L& plan) {
  auto& filter = plan.get<L::Filter>();
  if (!filter.input) return false;
  L::Expand* hop = hop_below(*filter.input);
  if (!hop || hop->rel_type || hop->is_var_length || hop->min_hops != 1 || hop->max_hops != 1) {
    return false;
  }
  std::optional<std::vector<std::string>> types = tested_types(filter.expression, hop->rel_var);
  if (!types) return false;
  std::string joined;
  for (const std::string& t : *types) joined += (joined.empty() ? "" : "|") + t;
  hop->rel_type = std::move(joined);
  L below = std::move(*filter.input);
  plan = std::move(below);
  return true;
}

}  // namespace

LogicalPlan hop_type_tests(LogicalPlan plan) {
  rewrite_inputs(plan, [](L child) { return hop_type_tests(std::move(child)); });
  while (plan.is<L::Filter>() && fold_type_test(plan)) {
  }
  return plan;
}

}  // namespace quilfen::optimize
