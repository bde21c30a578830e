// Codes of what an expression reads of an entity besides its properties:
// a relationship's type and a node's label list. Rows whose entities have
// the same type (the same labels in the same order) get the same code, so
// that a group key or an aggregation argument that reads them is
// evaluated once per code instead of once per row.
//
// The codes come from the type and label indexes, walked once for the
// column's distinct ids, instead of one record read per entity; a node
// with several labels has its record read for their stored order. None
// (the caller then codes the entities by id) when the column holds too few
// distinct entities to pay for walking the indexes, inside a writing
// statement or without the statement's transaction, or when an id is not
// where the indexes say.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

struct EntityCodes {
  std::vector<uint32_t> codes;  // per row; 0 for a row without an entity
  uint32_t count = 0;           // every code lies below it
};

std::expected<std::optional<EntityCodes>, std::string> relationship_type_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column);
std::expected<std::optional<EntityCodes>, std::string> node_label_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column);

}  // namespace quilfen::vectorized
