// UNION helpers: the chain's mixing check and column agreement. UNION
// removes repeated records (drop_repeated_records, query_result.h),
// compared by the key DISTINCT gives the rows they were made from: values
// by their canonical keys (1 and 1.0 collide, a number and a string never
// do), nodes, relationships and paths by identity, so two nodes with equal
// properties stay two records and a node never equals a map.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::exec {

// True when UNION and UNION ALL are mixed anywhere in the chain.
bool union_mixes_all(const parser::Statement::Union& u);

// Same length and byte-equal names, position by position.
bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace quilfen::exec
