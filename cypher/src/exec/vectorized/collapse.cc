#include "exec/vectorized/collapse.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/try.h"
#include "exec/read/expansion.h"
#include "exec/vectorized/predicates.h"
#include "plan/plan_helpers.h"

namespace quilfen::vectorized {

using read::Row;

std::optional<std::vector<size_t>> select_groups_by_count(const std::vector<uint64_t>& counts,
                                                          uint64_t wanted, bool descending) {
  if (wanted == 0 || wanted >= counts.size()) return std::nullopt;
  std::vector<uint64_t> sorted = counts;
  auto better = [descending](uint64_t a, uint64_t b) { return descending ? a > b : a < b; };
  std::nth_element(sorted.begin(), sorted.begin() + (wanted - 1), sorted.end(), better);
  const uint64_t cut = sorted[wanted - 1];
  std::vector<size_t> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!better(cut, counts[i])) out.push_back(i);  // as good as the cut, ties included
  }
  return out;
}

MaybeRecords collapse_hops_to_counts(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                     const ColumnBatch& batch,
                                     const std::vector<parser::ReturnItem>& items) {
  if (plan.mode != Mode::SimpleAggregation) {
    return std::unexpected("vectorized: collapse on a non-aggregate root");
  }
  if (plan.hops.empty()) return std::unexpected("vectorized: collapse with no final hop");
  if (batch.node_columns.empty()) {
    return std::unexpected("vectorized: collapse with no source column");
  }
  const ColumnHop& hop = plan.hops.back();
  const std::string& terminal = plan.node_names.back();
  const std::vector<uint64_t>& frontier = batch.node_columns.back();
  std::vector<uint64_t> sources = frontier;
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  QF_ASSIGN_OR_RETURN(std::vector<read::Triple> triples,
                      read::neighbors_for_types(ctx, sources, hop.rel_type, hop.is_incoming ? 1 : 0));
  // The terminals that pass the last stage, and of those the counted ones.
  ColumnBatch targets;
  targets.node_columns.emplace_back();
  for (const read::Triple& t : triples) targets.node_columns[0].push_back(std::get<2>(t));
  std::sort(targets.node_columns[0].begin(), targets.node_columns[0].end());
  targets.node_columns[0].erase(
      std::unique(targets.node_columns[0].begin(), targets.node_columns[0].end()),
      targets.node_columns[0].end());
  const size_t all_targets = targets.rows();
  const std::vector<std::string> names{terminal};
  for (const StagePredicate& p : plan.stages.back()) {
    QF_TRY(apply_stage_predicate(ctx, p, names, targets));
  }
  std::optional<std::unordered_set<uint64_t>> accepted;
  if (targets.rows() < all_targets) {
    accepted.emplace(targets.node_columns[0].begin(), targets.node_columns[0].end());
  }
  std::optional<std::unordered_set<uint64_t>> counted_set;
  if (plan.counted_property) {
    QF_ASSIGN_OR_RETURN(std::vector<Value> values,
                        gather_property_values(ctx, targets.node_columns[0], *plan.counted_property));
    if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); })) {
      counted_set.emplace();
      for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].is_null()) counted_set->insert(targets.node_columns[0][i]);
      }
    }
  }
  std::vector<uint64_t> matches(sources.size(), 0);
  std::vector<uint64_t> counted(sources.size(), 0);
  // Relationship id -> (source position, counts) of accepted matches, kept
  // only when a row's earlier relationships must not be counted again.
  std::unordered_map<uint64_t, std::pair<size_t, bool>> by_rel;
  const bool unique = !hop.unique_with.empty();
  for (const read::Triple& t : triples) {
    const uint64_t target = std::get<2>(t);
    if (accepted && !accepted->contains(target)) continue;
    const size_t s = static_cast<size_t>(
        std::lower_bound(sources.begin(), sources.end(), std::get<0>(t)) - sources.begin());
    const bool counts = !counted_set || counted_set->contains(target);
    matches[s] += 1;
    if (counts) counted[s] += 1;
    if (unique) by_rel.emplace(std::get<1>(t), std::pair{s, counts});
  }

  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  std::vector<size_t> group_first_row;
  std::vector<uint64_t> group_counts;
  std::unordered_map<uint64_t, size_t> table;
  if (keys->columns.empty()) {
    group_first_row.push_back(0);
    group_counts.push_back(0);
  }
  for (size_t r = 0; r < frontier.size(); ++r) {
    const size_t s = static_cast<size_t>(
        std::lower_bound(sources.begin(), sources.end(), frontier[r]) - sources.begin());
    uint64_t m = matches[s];
    uint64_t c = plan.counted_property ? counted[s] : matches[s];
    for (size_t col : hop.unique_with) {
      auto it = by_rel.find(batch.rel_columns[col][r]);
      if (it == by_rel.end() || it->second.first != s) continue;
      m -= 1;
      if (!plan.counted_property || it->second.second) c -= 1;
    }
    if (m == 0) continue;
    size_t g = 0;
    if (!keys->columns.empty()) {
      auto [it, fresh] = table.emplace(row_code(*keys, r), group_first_row.size());
      if (fresh) {
        group_first_row.push_back(r);
        group_counts.push_back(0);
      }
      g = it->second;
    }
    group_counts[g] += c;
  }

  std::vector<size_t> chosen(group_counts.size());
  std::iota(chosen.begin(), chosen.end(), size_t{0});
  const std::string& output = (*plan.aggregation->aggregations)[0].name;
  if (plan.bound && plan.sort) {
    const auto direction = sort_direction_on_var(*plan.sort, *plan.projections[0].items, output);
    if (direction) {
      const uint64_t wanted = saturating_add(plan.bound->first, plan.bound->second);
      if (auto some = select_groups_by_count(group_counts, wanted,
                                             *direction == SortDirection::Descending)) {
        chosen = std::move(*some);
      }
    }
  }
  std::vector<GroupRow> rows;
  rows.reserve(chosen.size());
  for (size_t g : chosen) {
    auto row = group_row(ctx, plan, *keys, group_first_row[g]);
    row.first.set(output, Value::integer(static_cast<int64_t>(group_counts[g])));
    rows.push_back(std::move(row));
  }
  QF_ASSIGN_OR_RETURN(Records records,
                      finish_group_rows(ctx, plan, rows_in_text_order(std::move(rows)), items));
  return std::optional<Records>(std::move(records));
}

}  // namespace quilfen::vectorized
