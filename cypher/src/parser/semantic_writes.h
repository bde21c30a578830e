// CREATE, MERGE and DELETE rules: steps 2 to 4 of the semantic checks.
//
// Created and merged relationships need exactly one type and a fixed length,
// created ones a direction; a created or merged pattern names no path
// variable ("SyntaxError(NotSupported)"); bound variables are not declared again with
// labels or properties; MERGE does not match on null literals and its SET
// items name known variables; DELETE is not given a value expression or a
// label predicate. These rules follow a bound set that is simpler than the
// scope of the first pass: MATCH, OPTIONAL MATCH, UNWIND and WITH feed it,
// and each checked CREATE (step 2) or MERGE and CREATE (step 3).
#pragma once

#include <vector>

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

CheckResult check_create_clauses(const Statement& statement);  // step 2
CheckResult check_merge_clauses(const Statement& statement);   // step 3
CheckResult check_delete_clauses(const Statement& statement);  // step 4

// The patterns of one CREATE; on success their variables join `bound`.
CheckResult check_create_pattern(const std::vector<Pattern>& patterns, NameSet& bound);

// One merged pattern; on success its variables join `bound`.
CheckResult check_merge_pattern(const MergeStatement& merge, NameSet& bound);

// ON CREATE SET and ON MATCH SET items must name variables of `bound`.
CheckResult check_merge_set_items(const MergeStatement& merge, const NameSet& bound);

// A node of a created or merged pattern against what was bound before the
// clause (`outer`) and the nodes declared so far inside it (`seen`).
CheckResult check_created_node(const NodePattern& node, const NameSet& outer, NameSet& seen,
                               bool pattern_has_relationships);

}  // namespace quilfen::parser
