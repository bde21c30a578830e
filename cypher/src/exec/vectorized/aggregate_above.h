// An aggregation standing over a grouping, fed from its groups where they
// lie: WITH a, count(b) AS d RETURN d, count(*) (a degree histogram),
// WITH a.k AS g, count(DISTINCT b.age) AS c RETURN sum(c).
//
// When the operators above a grouping begin with an Aggregate that reads
// the grouping's rows through Projects of bare names alone (WITH a, c;
// WITH c AS n), and its keys and arguments read those names only as the
// values the group rows would bind (not a node key, nor a property of
// one), that Aggregate is evaluated over the groups directly: its keys
// and arguments prepared over the grouping's columns, the groups fed in
// the order the row pipeline's Aggregate would meet their rows. No group
// row is made (where the grouping made its rows already, they are read
// in place); only the Aggregate's own rows are handed to the operators
// above it. Answers, order and values are the row pipeline's: where a
// value read is not bound as a plain value, or an evaluation or a final
// value fails, nothing is answered here and the caller makes the group
// rows, over which the row pipeline's operators report what they report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/vectorized/groups.h"

namespace quilfen::vectorized {

// Over groups not yet made into rows; `order`: the groups in the order
// their rows would come out.
std::expected<std::optional<Records>, std::string> aggregate_above_groups(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const GroupRows& maker,
    const MadeGroups& groups, const std::vector<uint32_t>& order,
    const std::vector<parser::ReturnItem>& items);

// Over group rows made already, in their order.
std::expected<std::optional<Records>, std::string> aggregate_above_rows(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const std::vector<read::Row>& rows,
    const std::vector<parser::ReturnItem>& items);

}  // namespace quilfen::vectorized
