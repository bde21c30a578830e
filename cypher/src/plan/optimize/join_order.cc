#include <utility>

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
    std::visit([&](auto& op) { on(op); }, plan.v);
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
    if (has_write_part(*j.left)) return;
    if (estimate_rows(*j.left, stats_, bindings_) < estimate_rows(*j.right, stats_, bindings_)) {
      std::swap(j.left, j.right);
    }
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
};

}  // namespace

LogicalPlan order_join_inputs(LogicalPlan plan, Stats stats, const LabelBindings& bindings) {
  return JoinOrderer(stats, bindings).walk(std::move(plan));
}

}  // namespace quilfen::optimize
