// The plain projection of the column pipeline (aggregate.h): top-k under a
// sort, and DISTINCT under LIMIT by first occurrences in batch order.
#include <unordered_map>
#include <unordered_set>

#include "base/try.h"
#include "exec/expr/value_model.h"
#include "exec/vectorized/aggregate.h"
#include "exec/vectorized/aggregate_codes.h"
#include "exec/vectorized/top_k.h"

namespace quilfen::vectorized {
namespace {

using logical::ProjectionItem;

// The values of the items over the batch rows that are the first of their
// distinct texts (per item the canonical key of its value, then a NUL), in
// batch order; `values` gets those rows' item values. Rows compare through
// dictionary codes, merged where canonical keys are equal (1 and 1.0), and
// through the texts themselves only when the code combinations could pass
// 64 bits.
std::expected<std::vector<uint32_t>, std::string> first_occurrences(
    const PipelineContext& ctx, const std::vector<std::pair<size_t, std::string>>& sources,
    const ColumnBatch& batch, std::vector<std::vector<Value>>& values) {
  std::vector<columns::GatheredColumn> coded;
  std::vector<std::vector<uint32_t>> canonical;  // per item: code -> canonical code
  std::vector<size_t> sizes;
  for (const auto& [column, key] : sources) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn g,
                        gather_property_codes(ctx, batch.node_columns[column], key));
    std::unordered_map<std::string, uint32_t> first;
    std::vector<uint32_t> remap(g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
      remap[i] =
          first.emplace(expr::value_group_key(g.values[i]), static_cast<uint32_t>(first.size()))
              .first->second;
    }
    sizes.push_back(first.size());
    canonical.push_back(std::move(remap));
    coded.push_back(std::move(g));
  }
  std::vector<uint32_t> kept;
  const std::optional<std::vector<uint64_t>> radix = radix_multipliers(sizes);
  if (radix) {
    std::unordered_set<uint64_t> seen;
    for (size_t r = 0; r < batch.rows(); ++r) {
      uint64_t code = 0;
      for (size_t i = 0; i < coded.size(); ++i)
        code += (*radix)[i] * canonical[i][coded[i].codes[r]];
      if (seen.insert(code).second) kept.push_back(static_cast<uint32_t>(r));
    }
  } else {
    std::unordered_set<std::string> seen;
    std::string text;
    for (size_t r = 0; r < batch.rows(); ++r) {
      text.clear();
      for (const columns::GatheredColumn& g : coded) {
        expr::append_value_group_key(g.values[g.codes[r]], text);
        text.push_back('\0');
      }
      if (seen.insert(text).second) kept.push_back(static_cast<uint32_t>(r));
    }
  }
  values.assign(coded.size(), {});
  for (size_t i = 0; i < coded.size(); ++i) {
    values[i].reserve(kept.size());
    for (uint32_t r : kept) values[i].push_back(coded[i].values[coded[i].codes[r]]);
  }
  return kept;
}

}  // namespace

// ---- Projection mode.

std::expected<Records, std::string> run_projection(const PipelineContext& ctx,
                                                   const ColumnPipelinePlan& plan,
                                                   ColumnBatch& batch) {
  const auto& items = *plan.projections[0].items;
  std::vector<std::pair<size_t, std::string>> sources;
  for (const ProjectionItem& item : items)
    sources.push_back(*output_column_index(item, plan.node_names));
  auto fetch =
      [&](const ColumnBatch& b) -> std::expected<std::vector<std::vector<Value>>, std::string> {
    std::vector<std::vector<Value>> out;
    for (const auto& [column, key] : sources) {
      QF_ASSIGN_OR_RETURN(std::vector<Value> v,
                          gather_property_values(ctx, b.node_columns[column], key));
      out.push_back(std::move(v));
    }
    return out;
  };
  std::vector<std::vector<Value>> values;
  if (plan.distinct_under_limit) {
    // First occurrences in batch order, then the order over those only.
    QF_ASSIGN_OR_RETURN(std::vector<uint32_t> kept, first_occurrences(ctx, sources, batch, values));
    permute_columns(batch, kept);
  }
  if (plan.sort) {
    QF_ASSIGN_OR_RETURN(std::vector<uint32_t> order,
                        top_k_rows(ctx, plan.sort_keys, batch, plan.bound));
    if (plan.distinct_under_limit) {
      for (auto& column : values) {
        std::vector<Value> picked;
        picked.reserve(order.size());
        for (uint32_t r : order) picked.push_back(std::move(column[r]));
        column = std::move(picked);
      }
    }
    permute_columns(batch, order);
  }
  // Without DISTINCT the values are read only for the rows that remain.
  if (!plan.distinct_under_limit) {
    QF_ASSIGN_OR_RETURN(values, fetch(batch));
  }
  Records records(batch.rows());
  for (size_t r = 0; r < records.size(); ++r) {
    records[r].reserve(values.size());
    for (auto& column : values) records[r].push_back(std::move(column[r]));
  }
  return records;
}

}  // namespace quilfen::vectorized
