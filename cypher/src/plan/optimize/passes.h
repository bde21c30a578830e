// The optimizer's shared run state and the signature of every pass.
//
// Each pass takes the plan by value and returns the rewritten plan; it
// rewrites children before parents, never fails, and leaves a shape alone
// where it does not match or a statistic it needs is missing. `stats` is the
// database the statistics are read from, or null, with the read transaction
// of the statement being planned (see Stats).
//
// The passes live in their own files (filters, push_down, join_order,
// index_selection, cycles, counting); optimize.cc runs them in their fixed
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph.h"
#include "lmdb/txn.h"
#include "plan/logical/plan.h"

namespace quilfen::optimize {

using logical::LogicalPlan;
// The database the estimates read (or none) and the read transaction of the
// statement being planned, which they read in; without one (a writing
// statement, whose uncommitted writes no estimate caches, or planning
// outside a statement) each lookup reads in a transaction of its own.
// Used like a pointer to the graph.
class Stats {
 public:
  Stats(const graph::Graph* graph = nullptr, const lmdb::ReadTxn* txn = nullptr)
      : graph_(graph), txn_(txn) {}
  const graph::Graph* operator->() const { return graph_; }
  const graph::Graph& operator*() const { return *graph_; }
  explicit operator bool() const { return graph_ != nullptr; }
  bool operator==(std::nullptr_t) const { return graph_ == nullptr; }
  const lmdb::ReadTxn* txn() const { return txn_; }

 private:
  const graph::Graph* graph_;
  const lmdb::ReadTxn* txn_;
};

// One loose predicate lifted out of the plan, with the number of Limit
// operators that stood between its Filter and the top of the region, and
// the number of operators that open a new name scope (see
// opens_name_scope) between them. The second keeps a predicate on the side
// of a projection it was written on: below `RETURN c.city AS c` the name c
// is the node, above it the string.
struct ExtractedPredicate {
  logical::FilterPredicate predicate;
  uint64_t limit_depth = 0;
  uint64_t scope_depth = 0;
  // Push-down's mark for a predicate travelling back below the projection it
  // was written under: if nothing below takes it, it sits right over that
  // projection's input.
  bool pinned = false;
};
using PredicateList = std::vector<ExtractedPredicate>;

// Variable name -> the labels the plan attaches to it, each once, in the
// order found.
using LabelBindings = std::unordered_map<std::string, std::vector<std::string>>;

// Operators whose output may bind a name anew: a non-barrier Project, an
// Aggregate, an Unwind. Filter extraction counts them in scope_depth and
// push-down walks each predicate back through as many of them.
inline bool opens_name_scope(const LogicalPlan& plan) {
  if (const auto* p = plan.as<LogicalPlan::Project>()) return !p->is_barrier;
  return plan.is<LogicalPlan::Aggregate>() || plan.is<LogicalPlan::Unwind>();
}

// Operators whose input is matched on its own and may come back as one row
// of nulls (OPTIONAL MATCH): what the input knows of a name (its labels) does
// not hold of the rows above, and no predicate of the region enters it. The
// passes descend through every other input by default; this and ends_region
// are where the ones that care stop.
inline bool is_optional_side(const LogicalPlan& plan) {
  return plan.is<LogicalPlan::OptionalMatch>();
}

// Operators whose input is a region of its own: a barrier projection (WITH),
// a write part and a procedure call. Filter extraction runs the whole
// optimizer on such an input as it passes; the passes after it look at the
// operator itself but never walk below it again, so a chain of n regions
// costs n walks of one region each rather than n walks of the whole plan.
inline bool ends_region(const LogicalPlan& plan) {
  if (const auto* p = plan.as<LogicalPlan::Project>()) return p->is_barrier;
  return plan.is<LogicalPlan::WritePart>() || plan.is<LogicalPlan::ProcedureCall>();
}

// The optimizer's run over one region and everything below it (optimize is
// this run at the root). It also adds the labels the subtree attaches to its
// variables to `labels`, for the join ordering of the region above.
LogicalPlan optimize_region(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            LabelBindings& labels);

}  // namespace quilfen::optimize
