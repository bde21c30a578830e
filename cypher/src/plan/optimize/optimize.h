// The optimizer's entry: a converted plan to the plan that runs.
//
// optimize runs the fixed sequence of rewrite passes over a plan. It takes
// the plan by value, returns the rewritten one and never fails. `stats` is
// the database whose counters, statistics and index metadata the passes
// read, with the planned statement's read transaction (no database: passes
// needing statistics leave the plan alone); `read_only`
// is !has_write_part(plan); `row_pipeline_only` is the calling thread's
// row-pipeline switch.
//
// A pass that meets a shape its invariants rule out (a programming error,
// never a property of the query or the data) throws InternalError; the
// statement boundary turns it into the statement's error, so nothing here
// can take the host process down.
#pragma once

#include <stdexcept>

#include "graph/graph.h"
#include "plan/logical/plan.h"
#include "plan/optimize/passes.h"

namespace quilfen::optimize {

// A broken invariant of a pass; what() is the statement's error text.
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

logical::LogicalPlan optimize(logical::LogicalPlan plan, Stats stats, bool read_only,
                              bool row_pipeline_only);

}  // namespace quilfen::optimize
