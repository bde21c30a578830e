#include <unordered_map>
#include <utility>

#include "base/stack_guard.h"
#include "plan/optimize/estimate.h"
#include "plan/optimize/join_order.h"

namespace quilfen::optimize {

namespace {

using LP = LogicalPlan;
using logical::Box;

class JoinOrderer {
 public:
  JoinOrderer(Stats stats, const LabelBindings& bindings) : stats_(stats), bindings_(bindings) {}

  LP walk(LP plan) {
    base::with_stack_guard([&] { std::visit([&](auto& op) { on(op); }, plan.v); });
    return plan;
  }

 private:
  void walk_slot(Box<LP>& slot) {
    if (slot) *slot = walk(std::move(*slot));
  }

  void on(LP::HashJoin& j) {
    walk_slot(j.left);
    walk_slot(j.right);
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
  void on(LP::Project& p) {
    // A barrier's subtree was ordered by its own optimizer run.
    if (!p.is_barrier) walk_slot(p.input);
  }
  void on(LP::Unwind& op) { walk_slot(op.input); }
  void on(LP::Expand& op) { walk_slot(op.input); }
  void on(LP::Filter& op) { walk_slot(op.input); }
  void on(LP::Aggregate& op) { walk_slot(op.input); }
  void on(LP::Sort& op) { walk_slot(op.input); }
  void on(LP::Limit& op) { walk_slot(op.input); }
  void on(LP::OptionalMatch& op) { walk_slot(op.input); }
  void on(LP::Distinct& op) { walk_slot(op.input); }
  void on(LP::MultiwayJoin& op) { walk_slot(op.input); }
  // Leaves, write parts, procedure calls and the rewritten operators.
  template <typename Op>
  void on(Op&) {}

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
