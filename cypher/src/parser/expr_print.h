// Compact canonical rendering of expression trees and patterns, for tests
// and diagnostics.
//
// Leaves: n (variable), n.k (property), 42, 2.5, -0.0, 'text', true, null,
// $p, count(*). Everything else is an S-expression: (+ a b), (and a b),
// (not a), (is-null a), (is-not-null a), (call f a b), (agg count distinct x),
// (agg percentileDisc x p), (any x xs pred), (case subj (when a b) (else c)),
// (index x i), (slice x from to), (list-comp x xs pred transform),
// (pattern-comp PATTERN pred transform), (reduce acc init x xs expr),
// (label n L). An absent optional part is "_". Names that are not plain
// identifiers are written between backticks. Patterns read like Cypher:
// p = (a:A {k: 1})-[r:T|U*1..3 {k: 2}]->(b), properties sorted by key, and
// every relationship written with brackets.
#pragma once

#include <string>

#include "parser/ast.h"

namespace quilfen::parser {

std::string canonical_string(const Expr& e);
std::string canonical_string(const Pattern& p);
std::string canonical_string(const NodePattern& n);
std::string canonical_string(const RelationshipPattern& r);

}  // namespace quilfen::parser
