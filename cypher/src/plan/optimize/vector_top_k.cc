#include "plan/optimize/vector_top_k.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "plan/optimize/estimate.h"
#include "plan/optimize/index_selection.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

bool is_vector_dist(const std::string& name) {
  return base::equals_ascii_nocase(name, "vector_dist");
}

// {p, c} of v.p = c, with `prop` tried as the property side.
std::optional<std::pair<std::string, Expr>> vector_prop_filter(const std::string& variable,
                                                               const Expr& prop,
                                                               const Expr& other) {
  const auto* p = prop.as<Expr::Prop>();
  if (!p || p->variable != variable || p->key.empty() || !is_constant_expr(other))
    return std::nullopt;
  return std::make_pair(p->key, other);
}

struct VectorShape {
  std::string variable;
  std::optional<std::string> label;
  Expr query;
  std::vector<std::pair<std::string, Expr>> filters;
  bool has_project = false;
};

std::optional<VectorShape> match_shape(const L& plan) {
  const auto* limit = plan.as<L::Limit>();
  if (!limit) return std::nullopt;
  const auto* sort = limit->input->as<L::Sort>();
  if (!sort || sort->items.size() != 1 || !sort->items[0].ascending) return std::nullopt;
  const auto* call = sort->items[0].expr.as<Expr::FunctionCall>();
  if (!call || !is_vector_dist(call->name) || call->args.size() != 2) return std::nullopt;
  const std::string* variable = bare_ref_variable(call->args[0]);
  const Expr* query = &call->args[1];
  if (!variable) {
    variable = bare_ref_variable(call->args[1]);
    query = &call->args[0];
  }
  if (!variable || !is_constant_expr(*query)) return std::nullopt;

  VectorShape shape{*variable, std::nullopt, *query, {}, false};
  const L* at = &*sort->input;
  if (const auto* project = at->as<L::Project>()) {
    shape.has_project = true;
    at = &*project->input;
  }
  while (const auto* filter = at->as<L::Filter>()) {
    std::optional<ComparisonView> cmp = comparison_of(filter->expression);
    if (!cmp || cmp->op != BinOp::Eq) return std::nullopt;
    auto pair = vector_prop_filter(*variable, *cmp->left, *cmp->right);
    if (!pair) pair = vector_prop_filter(*variable, *cmp->right, *cmp->left);
    if (!pair) return std::nullopt;
    shape.filters.push_back(std::move(*pair));
    at = &*filter->input;
  }
  const auto* scan = at->as<L::LabelScan>();
  if (!scan || scan->variable != *variable) return std::nullopt;
  shape.label = scan->label;
  return shape;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

std::optional<LogicalPlan> build_vector_top_k(LogicalPlan& plan) {
  std::optional<VectorShape> shape = match_shape(plan);
  if (!shape) return std::nullopt;
  auto& limit = *plan.as<L::Limit>();
  L inner = L::VectorTopK{std::move(shape->variable), std::move(shape->label),
                          std::move(shape->query),    saturating_add(limit.skip, limit.count),
                          std::move(shape->filters),  std::nullopt};
  if (shape->has_project) {
    auto& project = *limit.input->as<L::Sort>()->input->as<L::Project>();
    inner = L::Project{std::move(inner), std::move(project.items), project.is_barrier};
  }
  return L::Limit{std::move(inner), limit.skip, limit.count};
}

namespace {

// Plans the path of the VectorTopK under `plan` (through the kept Limit and
// Project) from the filter values known now: literals. A parameter's value
// is not, and its filter only narrows what the others admit.
void plan_vector_path(L& plan, Stats stats) {
  L* at = &plan;
  while (is_kind<L::Project, L::Limit>(*at)) at = at->inputs()[0];
  auto* top = at->as<L::VectorTopK>();
  if (!top) return;
  ValueMap known;
  for (const auto& [key, value] : top->prop_filters) {
    if (std::optional<Value> v = scalar_literal(value)) known.set(key, std::move(*v));
  }
  top->exact_path = vector_exact_path(stats, top->label, known, top->k);
}

}  // namespace

LogicalPlan rewrite_vector_top_k(LogicalPlan plan, Stats stats) {
  // Only the chain of Project and Limit from the root is searched, never
  // below a Sort, an aggregation or a join; the shape under a barrier or a
  // write part is its own region's root, searched by that region's run.
  L* at = &plan;
  for (;;) {
    if (std::optional<L> built = build_vector_top_k(*at)) {
      *at = std::move(*built);
      plan_vector_path(*at, stats);
      return plan;
    }
    // Below a barrier or a write part lies a region its own run searched.
    if (!is_kind<L::Project, L::Limit>(*at) || ends_region(*at)) return plan;
    at = at->inputs()[0];
  }
}

}  // namespace quilfen::optimize
