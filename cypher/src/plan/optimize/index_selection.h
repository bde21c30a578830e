// Access paths: id seeks, property index seeks and range scans in place of
// label scans with filters, and correlated index seeks in place of joins.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan select_indexes(LogicalPlan plan, Stats stats);
LogicalPlan hash_join_to_index_seek(LogicalPlan plan, Stats stats);

}  // namespace quilfen::optimize
