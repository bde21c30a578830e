// The hand-off from the column pipeline to the row pipeline's operators.
//
// The column pipeline runs the part of a plan it can run (the hops and
// their filters, or a grouping over them) and the row pipeline's own
// operators run the rest of the plan over what it hands up: whatever the
// operators above read (a whole node, id(a), a map, a function) then
// decides nothing about how the part below runs.
//
// operators_above builds the operators of a chain of single-input
// operators down to a given one, with a source in place of that one and of
// everything below it. run_handed_rows (Mode::Rows) hands the batch's rows
// over a batch at a time, each binding the names the row pipeline's rows
// bind at that point: node and relationship ids, and null for the names an
// optional hop leaves unbound on a row it does not extend. A batch of ids
// is all that is held; the rows are made as they are pulled.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "exec/read/exec_op.h"
#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

// The operators of `root` above `cut` (reached from root through single
// inputs), reading `source` where cut stood; an error when cut is not
// under root that way.
std::expected<std::unique_ptr<read::ExecOp>, std::string> operators_above(
    const LogicalPlan& root, const LogicalPlan& cut, read::ExecOp::Source source);

// The records of the RETURN items over every row `root` answers.
std::expected<Records, std::string> drain_to_records(const PipelineContext& ctx, read::ExecOp& root,
                                                     const std::vector<parser::ReturnItem>& items);

// The records of the operators of `root` above `cut` run over `rows`,
// handed to them a batch at a time in place of cut.
std::expected<Records, std::string> drain_above(const PipelineContext& ctx, const LogicalPlan& root,
                                                const LogicalPlan& cut, std::vector<read::Row> rows,
                                                const std::vector<parser::ReturnItem>& items);

// Mode::Rows: the records of the plan's operators above the hops, run over
// the batch's rows.
std::expected<Records, std::string> run_handed_rows(const PipelineContext& ctx,
                                                    const ColumnPipelinePlan& plan,
                                                    ColumnBatch batch,
                                                    const std::vector<parser::ReturnItem>& items);

}  // namespace quilfen::vectorized
