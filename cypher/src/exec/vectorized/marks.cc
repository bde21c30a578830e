#include "exec/vectorized/marks.h"

namespace quilfen::vectorized {

using explain::Mark;

void mark_column_pipeline(const LogicalPlan& root, const ColumnPipelinePlan& plan,
                          explain::PlanMarks& marks) {
  explain::add_mark(marks, &root, Mark::ColumnPipeline);
  if (!plan.hops.empty()) {
    const ColumnHop& last = plan.hops.back();
    if (plan.collapse) explain::add_mark(marks, last.line, Mark::CountedPerSource);
    if (plan.distinct_terminals) explain::add_mark(marks, last.line, Mark::DistinctTerminals);
  }
  for (const ColumnHop& hop : plan.hops) {
    if (hop.unmatched_only) {
      explain::add_mark(marks, hop.line, Mark::UnmatchedOnly);
    } else if (!hop.optional && hop.line->is<LogicalPlan::OptionalExpand>()) {
      explain::add_mark(marks, hop.line, Mark::MatchedOnly);
    }
    for (const StagePredicate& p : hop.deferred) {
      explain::add_mark(marks, p.line, Mark::OnUnmatchedRows);
    }
  }
  if (plan.handoff) explain::add_mark(marks, plan.handoff, Mark::HandedToRowOperators);
  // run_projection orders the rows by their key columns and reads the
  // projected values afterwards, unless a DISTINCT under a LIMIT needs the
  // values first to find the first occurrences.
  if (plan.mode == Mode::Projection && plan.sort && !plan.distinct_under_limit) {
    explain::add_mark(marks, plan.sort_line, Mark::KeysBeforeProjection);
  }
}

}  // namespace quilfen::vectorized
