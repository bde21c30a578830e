#include "plan/logical/slots.h"

#include "base/stack_guard.h"

namespace quilfen::logical {

void assign_slots(binding::SlotLayout& layout, const LogicalPlan& plan) {
  // Every input, also below a barrier: the rows there share the layout.
  base::with_stack_guard([&] {
    for (const LogicalPlan* child : plan.inputs()) assign_slots(layout, *child);
    // An optional expansion's branch extends the input's rows, on the same
    // layout, with the origin beside its names.
    if (const auto* o = plan.as<LogicalPlan::OptionalExpand>(); o && o->branch) {
      assign_slots(layout, *o->branch);
      layout.add(o->origin);
    }
  });
  for (const std::string& name : plan.bound_names()) layout.add(name);
}

}  // namespace quilfen::logical
