#include <unordered_map>
#include <utility>

#include "base/stack_guard.h"
#include "plan/optimize/estimate.h"
#include "plan/optimize/join_order.h"
#include "plan/optimize/rewrite_util.h"

namespace quilfen::optimize {

namespace {

using LP = LogicalPlan;

class JoinOrderer {
 public:
  JoinOrderer(Stats stats, const LabelBindings& bindings) : stats_(stats), bindings_(bindings) {}

  // Orders the joins below first; a barrier's, a write's or a call's input
  // was ordered by its own optimizer run (rewrite_inputs leaves it alone).
  LP walk(LP plan) {
    rewrite_inputs(plan, [&](LP child) { return walk(std::move(child)); });
    if (auto* j = plan.as<LP::HashJoin>()) order(*j);
    return plan;
  }

 private:
  void order(LP::HashJoin& j) {
    if (!j.left || !j.right) return;
    // The right side is built without the write scope: a write stays left.
    if (writes(*j.left)) return;
    if (estimate_rows(*j.left, stats_, bindings_, estimates_) <
        estimate_rows(*j.right, stats_, bindings_, estimates_)) {
      std::swap(j.left, j.right);
    }
  }

  // has_write_part, answered once per subtree: the subtrees below a join
  // are final once it is ordered, so a chain of joins costs linear time.
  bool writes(const LP& plan) {
    if (auto it = writes_.find(&plan); it != writes_.end()) return it->second;
    bool w = plan.is<LP::WritePart>();
    base::with_stack_guard([&] {
      for (const LP* child : plan.inputs()) w = writes(*child) || w;
    });
    writes_.emplace(&plan, w);
    return w;
  }

  Stats stats_;
  const LabelBindings& bindings_;
  EstimateCache estimates_;
  std::unordered_map<const LP*, bool> writes_;
};

}  // namespace

LogicalPlan order_join_inputs(LogicalPlan plan, Stats stats, const LabelBindings& bindings) {
  return JoinOrderer(stats, bindings).walk(std::move(plan));
}

}  // namespace quilfen::optimize
