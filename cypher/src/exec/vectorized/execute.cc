#include "exec/vectorized/execute.h"

#include "base/interrupt.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "exec/vectorized/aggregate.h"
#include "exec/vectorized/collapse.h"
#include "exec/vectorized/predicates.h"

namespace quilfen::vectorized {
namespace {

// The RETURN items name the projection's items one to one, in order.
bool return_items_match(const std::vector<parser::ReturnItem>& items,
                        const std::vector<logical::ProjectionItem>& projected) {
  if (items.size() != projected.size()) return false;
  const std::vector<std::string> names = projection_item_names(projected);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name =
        items[i].alias ? *items[i].alias : binding::expr_to_text(items[i].expr);
    if (name != names[i]) return false;
  }
  return true;
}

std::expected<void, std::string> apply_stage(const PipelineContext& ctx, const Stage& stage,
                                             const std::vector<std::string>& names,
                                             ColumnBatch& batch) {
  for (const StagePredicate& p : stage) QF_TRY(apply_stage_predicate(ctx, p, names, batch));
  return {};
}

}  // namespace

std::expected<std::optional<Records>, std::string> try_execute(
    const graph::Graph& graph, const LogicalPlan& logical_plan,
    const std::vector<parser::ReturnItem>& items, const ValueMap& params,
    std::shared_ptr<const binding::SlotLayout> layout) {
  std::optional<ColumnPipelinePlan> compiled = compile_plan(logical_plan);
  if (!compiled) return std::nullopt;
  const ColumnPipelinePlan& plan = *compiled;
  if (plan.mode == Mode::Projection && !return_items_match(items, *plan.projections[0].items)) {
    return std::nullopt;
  }
  const PipelineContext ctx{graph, params, std::move(layout), nullptr, nullptr};

  QF_ASSIGN_OR_RETURN(auto ids, leaf_ids(ctx, *plan.leaf, plan.node_names[0]));
  if (!ids) return std::nullopt;
  ColumnBatch batch;
  batch.node_columns.push_back(std::move(*ids));
  QF_TRY(apply_stage(ctx, plan.stages[0], plan.node_names, batch));
  const size_t expanded = plan.collapse ? plan.hops.size() - 1 : plan.hops.size();
  for (size_t h = 0; h < expanded; ++h) {
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
    QF_TRY(expand_hop(ctx, batch, plan.hops[h], plan.keep_rels));
    QF_TRY(apply_stage(ctx, plan.stages[h + 1], plan.node_names, batch));
  }

  if (plan.collapse) return collapse_hops_to_counts(ctx, plan, batch, items);
  switch (plan.mode) {
    case Mode::Projection: {
      QF_ASSIGN_OR_RETURN(Records records, run_projection(ctx, plan, batch));
      return std::optional<Records>(std::move(records));
    }
    case Mode::SimpleAggregation: return run_simple_aggregation(ctx, plan, batch, items);
    case Mode::GeneralAggregation: {
      QF_ASSIGN_OR_RETURN(Records records, run_general_aggregation(ctx, plan, batch, items));
      return std::optional<Records>(std::move(records));
    }
  }
  return std::nullopt;
}

}  // namespace quilfen::vectorized
