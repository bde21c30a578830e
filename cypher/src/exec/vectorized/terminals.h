// The distinct terminals of the last hop, found without expanding it.
//
// When everything above the last hop reads only which terminal nodes occur
// (count(DISTINCT t), a WITH DISTINCT of t or id(t), a DISTINCT aggregate
// grouped by t's keys), each distinct source of the last hop has its
// relationships walked once and every neighbour is marked: memory and work
// grow with the nodes and the relationships walked, never with the rows the
// expansion would make. The batch then holds one row per distinct terminal
// that passes the last stage, in the order the expansion's rows would first
// reach it; the other node columns hold kNoEntity, which nothing reads.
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

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

std::expected<void, std::string> keep_distinct_terminals(const PipelineContext& ctx,
                                                         const ColumnPipelinePlan& plan,
                                                         ColumnBatch& batch);

}  // namespace quilfen::vectorized
