// The distinct terminals of the last hop per group, found without
// expanding it.
//
// When everything above the last hop reads only which terminal nodes occur
// in each group (DISTINCT aggregates of expressions of the terminal t, a
// WITH DISTINCT of t's keys), with group keys that read either t alone or
// the nodes before the last hop alone, each row before the last hop is
// given its group by the keys of the second kind (one group when there are
// none; aggregate.h, source_groups), and each distinct source of a group
// has its relationships walked once, every neighbour marked for that group:
// memory and work grow with the (group, source) pairs and the relationships
// walked, never with the rows the expansion would make. The batch then
// holds one row per distinct (group, terminal) pair that passes the last
// stage (marked so when the groups hold keys apart: SourceGroups::apart), in the order the
// expansion's rows would first reach it, with the earlier columns of the row whose walk reached it.
//
// The walk reads the adjacency snapshot of the statement's read
// transaction, except when a handful of sources would wait for the rebuild
// of a snapshot that lags behind it: then the stored lists are read in that
// transaction. A row whose source is an end of a relationship it bound
// earlier, in a hop the last one must not reuse, is walked on its own
// without those relationships.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

// The groups of the rows before the last hop by the group keys that read
// only the nodes before it (keys reading the terminal are left out): rows
// in one group have equal values of those keys. Numbered from 0 in order of
// first appearance; every row in group 0 when there is no such key. The
// keys are evaluated once per combination of what they read; a combination
// whose keys fail to evaluate is a group of its own (the aggregation
// reports the failure if one of its rows remains).
struct SourceGroups {
  std::vector<uint32_t> of_row;
  uint32_t count = 0;
  // No two groups hold equal keys (a key coded apart from an equal one, 1
  // and 1.0, makes two groups of one key).
  bool apart = true;
};
std::expected<SourceGroups, std::string> source_groups(const PipelineContext& ctx,
                                                       const ColumnPipelinePlan& plan,
                                                       const ColumnBatch& batch);

// False (the batch unchanged) when the groups have too few sources each
// for the walk to share anything: the caller then expands the hop.
std::expected<bool, std::string> keep_distinct_terminals(const PipelineContext& ctx,
                                                         const ColumnPipelinePlan& plan,
                                                         ColumnBatch& batch);

}  // namespace quilfen::vectorized
