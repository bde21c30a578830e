// Empty-hop pruning: the labels each variable is known to carry, and the
// typed single hops that the label-pair statistics prove empty.
#include <algorithm>

#include "plan/optimize/counting.h"
#include "plan/optimize/filters.h"
#include "plan/optimize/prune.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

// Whether a hop from nodes carrying every label of `from` to nodes carrying
// every label of `to` is known to find nothing.
bool known_empty(const std::vector<std::string>& from, const std::string& type,
                 const std::vector<std::string>& to, const PairExists& exists) {
  for (const std::string& a : from) {
    for (const std::string& b : to) {
      if (exists(a, type, b) == PairAnswer::No) return true;
    }
  }
  return false;
}

bool prunable(const L::Expand& e, const LabelBindings& labels, const PairExists& exists) {
  if (!e.rel_type || e.min_hops != 1 || e.max_hops != 1) return false;
  auto src = labels.find(e.src_var);
  auto dst = labels.find(e.dst_var);
  if (src == labels.end() || dst == labels.end() || src->second.empty() || dst->second.empty()) {
    return false;
  }
  const std::vector<std::string>& s = src->second;
  const std::vector<std::string>& d = dst->second;
  if (e.is_undirected) {
    return known_empty(s, *e.rel_type, d, exists) && known_empty(d, *e.rel_type, s, exists);
  }
  if (e.is_incoming) return known_empty(d, *e.rel_type, s, exists);
  return known_empty(s, *e.rel_type, d, exists);
}

}  // namespace

void collect_variable_labels(const LogicalPlan& plan, LabelBindings& out) {
  bind_own_label(plan, out);
  // What an optional side knows of a name need not hold of the rows above it
  // (they may carry the name from the other side), and a barrier rebinds
  // its names.
  if (is_optional_side(plan) || !plan.passes_input_names()) return;
  for (const L* child : plan.inputs()) {
    base::with_stack_guard([&] { collect_variable_labels(*child, out); });
  }
}

LogicalPlan prune_empty_hops_with(LogicalPlan plan, const LabelBindings& labels,
                                  const PairExists& exists) {
  if (const auto* p = plan.as<L::Project>(); p && p->is_barrier) return plan;
  rewrite_inputs(plan,
                 [&](L child) { return prune_empty_hops_with(std::move(child), labels, exists); });
  const auto* e = plan.as<L::Expand>();
  if (!e || !prunable(*e, labels, exists)) return plan;
  return L::Limit{std::move(plan), 0, 0};
}

LogicalPlan prune_empty_hops(LogicalPlan plan, const LabelBindings& labels, Stats stats) {
  if (stats == nullptr) return plan;
  return prune_empty_hops_with(
      std::move(plan), labels,
      [stats](const std::string& a, const std::string& type, const std::string& b) {
        return label_pair_exists(stats, a, type, b);
      });
}

}  // namespace quilfen::optimize
