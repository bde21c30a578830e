// The upper form: any chain of row operators over the lowest Aggregate, or
// over a DISTINCT of node keys, whose grouping the column pipeline
// makes while the row pipeline runs the chain over its group rows; and the
// comparisons of the grouping's count that the collapse may apply early.

#include <algorithm>
#include <set>

#include "exec/read/project_sort.h"
#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized::compile_detail {

namespace {

// The operators the row pipeline runs over group rows in the upper form.
bool runs_over_groups(const LogicalPlan& p) {
  return p.is<LogicalPlan::Project>() || p.is<LogicalPlan::Filter>() ||
         p.is<LogicalPlan::Aggregate>() || p.is<LogicalPlan::Sort>() ||
         p.is<LogicalPlan::Limit>() || p.is<LogicalPlan::Distinct>();
}

// The comparison of a bare name of `names` with a constant, or none.
std::optional<CountFilter> count_comparison(uint8_t op, const Expr& left, const Expr& right,
                                            const std::set<std::string>& names) {
  const Expr::Prop* l = variable_alone(left);
  const Expr::Prop* r = variable_alone(right);
  if (l && names.contains(l->variable) && is_constant(right)) return CountFilter{op, &right, false};
  if (r && names.contains(r->variable) && is_constant(left)) return CountFilter{op, &left, true};
  return std::nullopt;
}

std::optional<CountFilter> count_filter(const FilterPredicate& f,
                                        const std::set<std::string>& names) {
  if (const auto* e = f.as<FilterPredicate::Expr>()) {
    const auto* b = e->expr.as<Expr::BinaryOp>();
    const std::optional<uint8_t> op = b ? stage_comparison(b->op) : std::nullopt;
    if (!op) return std::nullopt;
    return count_comparison(*op, *b->left, *b->right, names);
  }
  return std::visit(
      [&](const auto& c) -> std::optional<CountFilter> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires {
                        T::op;
                        c.left;
                        c.right;
                      }) {
          return count_comparison(*stage_comparison(T::op), c.left, c.right, names);
        } else {
          return std::nullopt;
        }
      },
      f.v);
}

// The comparisons of the grouping's single count with constants in the
// Filters above it, following the count's names through the Projects
// (`path`: the operators above the grouping, from the root down); the walk
// stops at the first operator that is neither, since a Limit, a Distinct
// or another aggregation above would see the rows a comparison drops.
void take_count_filters(const std::vector<const LogicalPlan*>& path,
                        const LogicalPlan::Aggregate& grouping, std::vector<CountFilter>& out) {
  if (grouping.aggregations.size() != 1) return;
  std::set<std::string> names{grouping.aggregations[0].name};
  for (auto at = path.rbegin(); at != path.rend(); ++at) {
    if (const auto* f = (*at)->as<LogicalPlan::Filter>()) {
      if (auto c = count_filter(f->expression, names)) out.push_back(*c);
      continue;
    }
    const auto* p = (*at)->as<LogicalPlan::Project>();
    if (!p) return;
    std::set<std::string> next;
    if (!p->is_barrier) next = names;
    for (const ProjectionItem& item : p->items) {
      const std::string name = read::column_name(item);
      const Expr::Prop* v = variable_alone(item.expr);
      if (v && names.contains(v->variable)) {
        next.insert(name);
      } else {
        next.erase(name);
      }
    }
    names = std::move(next);
  }
}

// Whether a Distinct compares exactly the Project's items: whole rows over
// a WITH, or a RETURN DISTINCT (the root), whose keys name every item.
bool distinct_of_items(const LogicalPlan::Distinct& d, const LogicalPlan::Project& p, bool root) {
  if (p.is_barrier && !d.keys) return true;
  if (!root || !d.keys || d.keys->size() != p.items.size()) return false;
  std::set<std::string> items;
  for (const ProjectionItem& item : p.items) items.insert(read::column_name(item));
  return std::set<std::string>(d.keys->begin(), d.keys->end()) == items;
}

}  // namespace

const LogicalPlan::Project* distinct_of_node_keys(const LogicalPlan& distinct, bool root) {
  const auto* d = distinct.as<LogicalPlan::Distinct>();
  const auto* p = d ? d->input->as<LogicalPlan::Project>() : nullptr;
  if (!p || !distinct_of_items(*d, *p, root)) return nullptr;
  const bool keys = std::all_of(p->items.begin(), p->items.end(), [](const ProjectionItem& i) {
    return node_key(i.expr).has_value();
  });
  return keys ? p : nullptr;
}

// The upper form: a chain of runs_over_groups operators from the root with
// at least one Aggregate, or ending in a WITH DISTINCT of node keys; the
// lowest of them groups the chain's rows and everything above it runs on
// its group rows. Returns the node below that grouping, or null.
const LogicalPlan* take_upper(const LogicalPlan& plan, ColumnPipelinePlan& out) {
  static const std::vector<AggregationItem> kNoAggregations;
  std::vector<const LogicalPlan*> path;  // from the root down
  const LogicalPlan* lowest = nullptr;
  const LogicalPlan* node = &plan;
  while (runs_over_groups(*node)) {
    path.push_back(node);
    if (node->is<LogicalPlan::Aggregate>()) lowest = node;
    const std::vector<const LogicalPlan*> inputs = node->inputs();
    if (inputs.size() != 1) return nullptr;
    node = inputs.front();
  }
  const LogicalPlan::Project* keys =
      path.size() >= 2 && path.back()->is<LogicalPlan::Project>()
          ? distinct_of_node_keys(*path[path.size() - 2], path.size() == 2)
          : nullptr;
  if (keys) {
    // At the root, the group rows are the answer: nothing runs above them.
    out.upper = path.size() == 2 ? nullptr : &plan;
    out.grouping = path[path.size() - 2];
    out.distinct_grouping = true;
    out.mode = Mode::SimpleAggregation;
    out.aggregation = AggregationStep{&keys->items, &kNoAggregations};
    return &*keys->input;
  }
  if (!lowest) return nullptr;
  const auto& agg = lowest->get<LogicalPlan::Aggregate>();
  out.upper = &plan;
  out.grouping = lowest;
  out.mode = Mode::SimpleAggregation;
  out.aggregation = AggregationStep{&agg.group_by, &agg.aggregations};
  path.erase(std::find(path.begin(), path.end(), lowest), path.end());
  take_count_filters(path, agg, out.count_filters);
  return &*agg.input;
}

}  // namespace quilfen::vectorized::compile_detail
