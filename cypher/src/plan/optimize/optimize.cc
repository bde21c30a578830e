#include "plan/optimize/optimize.h"

#include <utility>

#include "plan/optimize/counting.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/filters.h"
#include "plan/optimize/hop_types.h"
#include "plan/optimize/index_selection.h"
#include "plan/optimize/inline_projections.h"
#include "plan/optimize/join_clusters.h"
#include "plan/optimize/join_order.h"
#include "plan/optimize/join_values.h"
#include "plan/optimize/optional_expand.h"
#include "plan/optimize/optional_sides.h"
#include "plan/optimize/plain_spellings.h"
#include "plan/optimize/push_down.h"
#include "plan/optimize/unread_paths.h"
#include "plan/optimize/vector_top_k.h"

namespace quilfen::optimize {
namespace {

// Lifts the region's Filters into loose conjuncts, dropping the trivially
// true ones; the list keeps extraction order, which decides placement order.
LogicalPlan lift_predicates(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            PredicateList& loose, LabelBindings& nested_labels) {
  PredicateList extracted;
  plan = extract_filters(std::move(plan), stats, read_only, row_pipeline_only, extracted,
                         nested_labels);
  PredicateList conjuncts;
  for (const ExtractedPredicate& p : extracted) split_conjuncts(p, conjuncts);
  for (ExtractedPredicate& c : conjuncts) {
    if (is_not_trivially_true(c)) loose.push_back(std::move(c));
  }
  return plan;
}

// What push-down could not place goes back on top, the first leftover lowest.
LogicalPlan rewrap(LogicalPlan plan, PredicateList& leftovers) {
  for (ExtractedPredicate& p : leftovers) {
    plan = LogicalPlan::Filter{std::move(plan), std::move(p.predicate)};
  }
  leftovers.clear();
  return plan;
}

}  // namespace

logical::LogicalPlan optimize(logical::LogicalPlan plan, Stats stats, bool read_only,
                              bool row_pipeline_only) {
  LabelBindings labels;
  if (read_only) plan = drop_unread_paths(inline_projections(plain_spellings(std::move(plan))));
  return optimize_region(std::move(plan), stats, read_only, row_pipeline_only, labels);
}

LogicalPlan optimize_region(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            LabelBindings& labels) {
  // The region's own bindings first, then those of the regions below it,
  // which their runs add while extraction passes them.
  LabelBindings bindings;
  collect_label_bindings(plan, bindings);

  PredicateList loose;
  plan = lift_predicates(std::move(plan), stats, read_only, row_pipeline_only, loose, bindings);
  for (const auto& [variable, names] : bindings) {
    for (const std::string& label : names) bind_label(variable, label, labels);
  }
  plan = order_join_inputs(std::move(plan), stats, bindings);
  plan = correlate_join_clusters(std::move(plan), loose);
  plan = reseed_expand_chains(std::move(plan), loose, stats, 0);
  plan = push_down_filters(std::move(plan), loose);
  plan = rewrap(std::move(plan), loose);
  plan = hop_type_tests(std::move(plan));

  plan = rewrite_vector_top_k(std::move(plan), stats);
  plan = select_indexes(std::move(plan), stats);
  plan = hash_join_to_index_seek(std::move(plan), stats, bindings);
  plan = hash_join_to_expand_chain(std::move(plan));
  plan = close_cycles(std::move(plan));
  plan = start_optional_sides_at_bound_nodes(std::move(plan));
  plan = expand_optional_sides_from_rows(std::move(plan));
  plan = key_joins_by_values(std::move(plan));
  // The row pipeline's own count: it runs whichever pipelines run.
  plan = count_cross_pairs(std::move(plan), read_only);
  if (row_pipeline_only) return plan;

  // Counting, pruning and fusion: only the plans the default pipelines run.
  plan = count_from_statistics(std::move(plan), stats);
  plan = rewrite_triangle_count(std::move(plan));
  plan = rewrite_path_count(std::move(plan));
  plan = rewrite_grouped_degree(std::move(plan));
  plan = top_k_grouped_degree(std::move(plan));
  if (read_only && stats != nullptr) {
    LabelBindings labels;
    collect_variable_labels(plan, labels);
    plan = prune_empty_hops(std::move(plan), labels, stats);
  }
  return fuse_expand_intersect(std::move(plan));
}

}  // namespace quilfen::optimize
