// UNION helpers: the chain's mixing check, column agreement and the
// de-duplication of records (the key DISTINCT uses, so 1 and 1.0 collide
// while a number and a string never do).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::exec {

// True when UNION and UNION ALL are mixed anywhere in the chain.
bool union_mixes_all(const parser::Statement::Union& u);

// Same length and byte-equal names, position by position.
bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Removes, in place, every record whose key is already in `seen`; the first
// occurrence keeps its place.
void dedup_rows(std::vector<std::vector<Value>>& records, std::unordered_set<std::string>& seen);

}  // namespace quilfen::exec
