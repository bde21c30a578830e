#include "exec/vectorized/execute.h"

#include <algorithm>

#include "base/interrupt.h"
#include "base/try.h"
#include "binding/expr_text.h"
#include "exec/vectorized/aggregate.h"
#include "exec/vectorized/collapse.h"
#include "exec/vectorized/handoff.h"
#include "exec/vectorized/predicates.h"
#include "exec/vectorized/terminals.h"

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
                                             size_t first, const std::vector<std::string>& names,
                                             ColumnBatch& batch) {
  for (size_t i = first; i < stage.size(); ++i) {
    QF_TRY(apply_stage_predicate(ctx, stage[i], names, batch));
  }
  return {};
}

// The leading label tests and comparisons of a hop's stage that name only
// the hop's new node: the expansion decides them per distinct neighbour
// before it grows any row. They cannot fail on a value, so deciding them
// for neighbours no row keeps changes nothing; the stage's other
// predicates run on the rows as written.
std::vector<const StagePredicate*> neighbour_filters(const Stage& stage, const std::string& dst) {
  std::vector<const StagePredicate*> out;
  for (const StagePredicate& p : stage) {
    if (p.kind == StagePredicate::Kind::Condition) break;
    const std::vector<std::string> vars = predicate_variables(p);
    if (vars.empty() ||
        !std::all_of(vars.begin(), vars.end(), [&](const std::string& v) { return v == dst; })) {
      break;
    }
    out.push_back(&p);
  }
  return out;
}

// Expands hop h and tests the stage over it. An optional hop tests its new
// nodes before it keeps a row extended by none; any other takes the first
// tests of the stage that name only its new node. False: the hop declined.
std::expected<bool, std::string> expand_and_test(const PipelineContext& ctx,
                                                 const ColumnPipelinePlan& plan, size_t h,
                                                 ColumnBatch& batch) {
  const Stage& stage = plan.stages[h + 1];
  const ColumnHop& hop = plan.hops[h];
  std::vector<const StagePredicate*> pushed;
  size_t taken = 0;
  if (hop.optional) {
    for (const StagePredicate& p : hop.end_filters) pushed.push_back(&p);
  } else {
    pushed = neighbour_filters(stage, hop.dst);
    taken = pushed.size();
  }
  QF_ASSIGN_OR_RETURN(bool grown, expand_hop(ctx, batch, hop, plan.keep_rels, pushed));
  if (!grown) return false;
  if (ctx.query.statement.interrupted()) {
    return std::unexpected(std::string(base::kInterruptedMessage));
  }
  QF_TRY(apply_stage(ctx, stage, taken, plan.node_names, batch));
  return true;
}

std::expected<std::optional<Records>, std::string> run_compiled(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan,
    const std::vector<parser::ReturnItem>& items) {
  const exec::QueryContext& query = ctx.query;
  QF_ASSIGN_OR_RETURN(auto ids, leaf_ids(ctx, *plan.leaf, plan.node_names[0]));
  if (!ids) return std::nullopt;
  ColumnBatch batch;
  batch.node_columns.push_back(std::move(*ids));
  QF_TRY(apply_stage(ctx, plan.stages[0], 0, plan.node_names, batch));
  size_t expanded =
      plan.collapse || plan.distinct_terminals ? plan.hops.size() - 1 : plan.hops.size();
  if (plan.collapse) {
    QF_ASSIGN_OR_RETURN(std::optional<ColumnBatch> counted, counted_first_hop(ctx, plan, batch));
    if (counted) {
      batch = std::move(*counted);
      expanded = 0;
    }
  }
  // The conditions that never fail on a value test only the rows a run of
  // unmatched-only hops keeps, unless a parameter they read is not set:
  // that fails on the first row tested, so they are tested where they
  // stood.
  const bool wait =
      std::all_of(plan.deferred_params.begin(), plan.deferred_params.end(),
                  [&](const std::string& name) { return ctx.params.find(name) != nullptr; });
  std::vector<const Stage*> waiting;
  for (size_t h = 0; h < expanded; ++h) {
    if (query.statement.interrupted())
      return std::unexpected(std::string(base::kInterruptedMessage));
    const Stage& stage = plan.stages[h + 1];
    const ColumnHop& hop = plan.hops[h];
    if (hop.unmatched_only) {
      if (!wait) QF_TRY(apply_stage(ctx, hop.deferred, 0, plan.node_names, batch));
      if (wait && !hop.deferred.empty()) waiting.push_back(&hop.deferred);
      QF_TRY(keep_unmatched_rows(ctx, plan, h, batch));
      const bool run_goes_on = h + 1 < expanded && plan.hops[h + 1].unmatched_only && stage.empty();
      if (!run_goes_on) {
        for (const Stage* w : waiting) QF_TRY(apply_stage(ctx, *w, 0, plan.node_names, batch));
        waiting.clear();
      }
      QF_TRY(apply_stage(ctx, stage, 0, plan.node_names, batch));
      continue;
    }
    QF_ASSIGN_OR_RETURN(bool grown, expand_and_test(ctx, plan, h, batch));
    if (!grown) return std::nullopt;
  }

  if (plan.collapse) return collapse_hops_to_counts(ctx, plan, batch, items);
  if (plan.distinct_terminals) {
    QF_ASSIGN_OR_RETURN(const bool walked, keep_distinct_terminals(ctx, plan, batch));
    if (!walked) {
      // The walk shares nothing here: the last hop is expanded as any.
      QF_ASSIGN_OR_RETURN(bool grown, expand_and_test(ctx, plan, plan.hops.size() - 1, batch));
      if (!grown) return std::nullopt;
    }
  }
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
    case Mode::Rows: {
      QF_ASSIGN_OR_RETURN(Records records, run_handed_rows(ctx, plan, std::move(batch), items));
      return std::optional<Records>(std::move(records));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ColumnPipelinePlan> accept_plan(const LogicalPlan& plan,
                                              const std::vector<parser::ReturnItem>& items) {
  std::optional<ColumnPipelinePlan> compiled = compile_plan(plan);
  if (!compiled) return std::nullopt;
  if (compiled->mode == Mode::Projection &&
      !return_items_match(items, *compiled->projections[0].items)) {
    return std::nullopt;
  }
  return compiled;
}

std::expected<std::optional<ColumnAnswer>, std::string> try_execute(
    const exec::QueryContext& query, const LogicalPlan& logical_plan,
    const std::vector<parser::ReturnItem>& items, std::shared_ptr<const binding::SlotLayout> layout,
    std::vector<std::string>* record_keys) {
  std::optional<ColumnPipelinePlan> compiled = accept_plan(logical_plan, items);
  if (!compiled) return std::nullopt;
  PipelineContext ctx(query, std::move(layout));
  ctx.record_keys = record_keys;
  QF_ASSIGN_OR_RETURN(std::optional<Records> records, run_compiled(ctx, *compiled, items));
  if (!records) return std::nullopt;
  return ColumnAnswer{std::move(*records), compiled->upper != nullptr};
}

std::expected<std::optional<std::vector<read::Row>>, std::string> column_rows(
    const PipelineContext& ctx, const LogicalPlan& plan) {
  using Answer = std::optional<std::vector<read::Row>>;
  if (ctx.writing() || ctx.query.row_pipeline_only) return Answer();
  // Under a projection that passes every row on as it is, the plan's own
  // top is one more operator of the row pipeline's over the pipeline's
  // rows or groups.
  LogicalPlan top = LogicalPlan::Project{
      plan, {logical::ProjectionItem{parser::Expr::call("__star__", {}), {}}}, false};
  std::optional<ColumnPipelinePlan> compiled = compile_plan_for_rows(top);
  if (!compiled || compiled->upper == nullptr) return Answer();
  std::vector<read::Row> rows;
  PipelineContext own = ctx;
  own.rows_out = &rows;
  QF_ASSIGN_OR_RETURN(std::optional<Records> records, run_compiled(own, *compiled, {}));
  if (!records) return Answer();
  return Answer(std::move(rows));
}

}  // namespace quilfen::vectorized
