/*
 * Visits a logical plan's nodes from an explicit stack and adds marks to the caller's PlanMarks,
 * leaving the plan itself unchanged. A Filter is judged on its own, a Sort only through the Limit
 * that bounds it.
 */
#include "exec/read/marks.h"

#include <vector>

#include "exec/read/exec_op.h"
#include "exec/read/expand_filter.h"
#include "exec/read/filter.h"
#include "exec/read/project_sort.h"

namespace quilfen::read {

using explain::Mark;
using logical::LogicalPlan;

void mark_row_pipeline(const LogicalPlan& root, const LogicalPlan* stop, bool read_only,
                       explain::PlanMarks& marks) {
  // A plan may be as deep as the query is long: walked with a work list.
  std::vector<const LogicalPlan*> todo{&root};
  while (!todo.empty()) {
    const LogicalPlan* at = todo.back();
    todo.pop_back();
    // Skipping here also drops everything under stop, since its inputs are never pushed; a null
    // stop matches no node.
    if (at == stop) continue;
    if (const auto* f = at->as<LogicalPlan::Filter>()) {
      if (filters_relationship_property_in_batch(*f)) {
        explain::add_mark(marks, at, Mark::BatchRelationshipProperty);
      }
    } else if (const auto* l = at->as<LogicalPlan::Limit>()) {
      const LogicalPlan* sort = bounded_sort(*l);
      const LogicalPlan::Sort* s = sort ? &sort->get<LogicalPlan::Sort>() : nullptr;
      const auto* p = s && s->input ? s->input->as<LogicalPlan::Project>() : nullptr;
      // The mark goes on the Sort, not on the Limit being visited.
      if (p && TopKPrefilter::for_sort(s->items, true, p->items, p->is_barrier, read_only)) {
        explain::add_mark(marks, sort, Mark::KeysBeforeProjection);
      }
    }
    for (const LogicalPlan* child : at->inputs()) todo.push_back(child);
    // The branch is pushed besides the inputs, so Filters and Limits inside it are examined too.
    if (const auto* o = at->as<LogicalPlan::OptionalExpand>(); o && o->branch) {
      todo.push_back(&*o->branch);
    }
  }
}

}  // namespace quilfen::read
