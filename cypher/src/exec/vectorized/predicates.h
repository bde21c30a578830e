// Stage predicates: one compiled filter applied to a whole batch.
//
// A label test reads the label's members (when the label is no larger than
// the batch) or checks the batch's distinct ids against the label index. A
// condition over one node's properties is evaluated once per distinct value
// (one key) or node (several), with the node bound to a map of the keys it
// reads, in the order the rows first reach them. A comparison fetches each
// property side (a node's, or a relationship's from its relationship
// column) once for the whole column; a
// comparison of a leaf-column property with a constant is first tried
// against the property's histogram, which drops every row without reading a
// value when no stored value can match. Null and incomparable pairs never
// keep a row. On error the batch is left unchanged.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

std::expected<void, std::string> apply_stage_predicate(const PipelineContext& ctx,
                                                       const StagePredicate& predicate,
                                                       const std::vector<std::string>& names,
                                                       ColumnBatch& batch);

// Per entry of `ids`, whether its node passes every predicate (each names
// only `variable`); decided once per distinct id.
std::expected<std::vector<uint8_t>, std::string> node_keep_mask(
    const PipelineContext& ctx, const std::vector<const StagePredicate*>& predicates,
    const std::string& variable, const std::vector<uint64_t>& ids);

}  // namespace quilfen::vectorized
