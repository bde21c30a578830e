#include "exec/vectorized/groups.h"

#include <algorithm>

#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/value_model.h"
#include "exec/read/execute.h"
#include "exec/read/project_sort.h"

namespace quilfen::vectorized {

std::expected<std::optional<KeyColumns>, std::string> key_columns(const PipelineContext& ctx,
                                                                  const ColumnPipelinePlan& plan,
                                                                  const ColumnBatch& batch) {
  KeyColumns out;
  for (const logical::ProjectionItem& k : *plan.aggregation->group_by) {
    const auto* p = k.expr.as<Expr::Prop>();
    const size_t column = name_index(plan.node_names, p->variable);
    const std::vector<uint64_t>& ids = batch.node_columns[column];
    auto gathered = columns::ColumnCache::gather(ctx.graph, ctx.txn, ids, p->key,
                                                 ctx.query.statement.interrupt());
    if (!gathered) return std::unexpected(storage_error_message(std::move(gathered.error())));
    out.columns.push_back(std::move(*gathered));
  }
  out.raw = out.columns;
  read::normalize_group_dictionaries(out.columns);
  out.multipliers.assign(out.columns.size(), 1);
  uint64_t product = 1;
  for (size_t k = out.columns.size(); k-- > 0;) {
    out.multipliers[k] = product;
    const uint64_t size = std::max<uint64_t>(1, out.columns[k].values.size());
    if (product > UINT64_MAX / size) return std::optional<KeyColumns>{};
    product *= size;
  }
  return out;
}

uint64_t row_code(const KeyColumns& keys, size_t row) {
  uint64_t code = 0;
  for (size_t k = 0; k < keys.columns.size(); ++k) {
    code += keys.multipliers[k] * keys.columns[k].codes[row];
  }
  return code;
}

// Like the row pipeline's Aggregate, a group shows the key values of its
// first row (1 or 1.0).
GroupRow group_row(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                   const KeyColumns& keys, size_t first_row) {
  read::Row row(ctx.layout);
  const auto& group_by = *plan.aggregation->group_by;
  for (size_t k = 0; k < group_by.size(); ++k) {
    row.set(read::column_name(group_by[k]), keys.raw[k].values[keys.raw[k].codes[first_row]]);
  }
  return {std::move(row), read::group_key_text(keys.raw, first_row)};
}

std::expected<Records, std::string> finish_group_rows(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, std::vector<read::Row> rows,
    const std::vector<parser::ReturnItem>& items) {
  const expr::EvalContext ectx = ctx.eval();
  for (const ProjectionStep& p : plan.projections) {
    QF_ASSIGN_OR_RETURN(rows, read::project_rows(ectx, std::move(rows), *p.items, p.is_barrier));
  }
  if (plan.sort) {
    std::optional<uint64_t> bound;
    if (plan.bound) bound = saturating_add(plan.bound->first, plan.bound->second);
    QF_ASSIGN_OR_RETURN(rows, read::sort_rows(ectx, std::move(rows), *plan.sort, bound));
  }
  QF_ASSIGN_OR_RETURN(Records records, read::rows_to_records(ctx, items, rows));
  if (plan.bound) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(plan.bound->first, records.size()));
    records.erase(records.begin(), records.begin() + skip);
    if (records.size() > plan.bound->second) records.resize(plan.bound->second);
  }
  return records;
}

}  // namespace quilfen::vectorized
