// Empty-hop pruning: the labels each variable is known to carry, and the
// typed single hops that the label-pair statistics prove empty.
#include <algorithm>

#include "plan/optimize/counting.h"
#include "plan/optimize/prune.h"

namespace quilfen::optimize {

using L = logical::LogicalPlan;

namespace {

void record(LabelBindings& out, const std::string& variable, const std::string& label) {
  std::vector<std::string>& labels = out[variable];
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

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
  auto inputs = [&] {
    for (const L* child : plan.inputs()) {
      base::with_stack_guard([&] { collect_variable_labels(*child, out); });
    }
  };
  if (const auto* s = plan.as<L::LabelScan>()) {
    if (s->label) record(out, s->variable, *s->label);
  } else if (const auto* s = plan.as<L::NodeByIdSeek>()) {
    if (s->label) record(out, s->variable, *s->label);
  } else if (const auto* s = plan.as<L::NodeIndexScan>()) {
    record(out, s->variable, s->label);
  } else if (const auto* s = plan.as<L::NodeRangeScan>()) {
    record(out, s->variable, s->label);
  } else if (const auto* s = plan.as<L::CorrelatedIndexSeek>()) {
    if (s->label) record(out, s->variable, *s->label);
    inputs();
  } else if (const auto* f = plan.as<L::Filter>()) {
    if (const auto* has = f->expression.as<logical::FilterPredicate::HasLabel>()) {
      record(out, has->variable, has->label);
    }
    inputs();
  } else if (const auto* p = plan.as<L::Project>()) {
    if (!p->is_barrier) inputs();
  } else if (is_kind<L::Unwind, L::Expand, L::Sort, L::Distinct, L::Limit, L::Aggregate,
                     L::ProcedureCall, L::WritePart, L::MultiwayJoin, L::ExpandIntersect,
                     L::HashJoin>(plan)) {
    inputs();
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
