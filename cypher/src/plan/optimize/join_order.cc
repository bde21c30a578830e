#include <unordered_map>
#include <utility>

#include "base/stack_guard.h"
#include "plan/optimize/cycles.h"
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
  // `names` receives the names the rows of `plan` carry.
  LP walk(LP plan, KnownNames& names) {
    names.reset();
    std::vector<KnownNames> inputs = rewrite_named_inputs(
        plan, [&](LP child, KnownNames& n) { return walk(std::move(child), n); });
    if (auto* j = plan.as<LP::HashJoin>()) order(*j, inputs);
    names = names_above(plan, inputs);
    return plan;
  }

 private:
  void order(LP::HashJoin& j, std::vector<KnownNames>& names) {
    if (!j.left || !j.right) return;
    // The right side is built without the write scope: a write stays left.
    if (writes(*j.left)) return;
    // A side that only walks out from nodes the other side binds expands
    // from the other side's rows (hash_join_to_expand_chain), whatever the
    // estimates: that side goes right, so that the conditions both sides
    // could hold land on the side it will start from.
    if (is_kind<LP::Filter, LP::Project, LP::Expand>(*j.right) &&
        walks_out_of(*j.right, *j.left, names_of(*j.right, names[1]),
                     names_of(*j.left, names[0]))) {
      return;
    }
    if (is_kind<LP::Filter, LP::Project, LP::Expand>(*j.left) &&
        walks_out_of(*j.left, *j.right, names_of(*j.left, names[0]),
                     names_of(*j.right, names[1]))) {
      std::swap(j.left, j.right);
      std::swap(names[0], names[1]);
      return;
    }
    if (estimate_rows(*j.left, stats_, bindings_, estimates_) <
        estimate_rows(*j.right, stats_, bindings_, estimates_)) {
      std::swap(j.left, j.right);
      std::swap(names[0], names[1]);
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
  KnownNames names;
  return JoinOrderer(stats, bindings).walk(std::move(plan), names);
}

}  // namespace quilfen::optimize
