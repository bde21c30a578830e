// Entity texts: node and relationship maps inside result values written as
// text, e.g. (:Person:Admin {name: 'Ann'}) and [":KNOWS {since: 2020}"].
//
// entities_to_text replaces every node map (a map whose "__type__" is
// "__Node__" with an integer "id") nested in lists and maps by its node's
// text, and every such relationship map by a one-element list holding its
// text. The texts never fail: a missing entity or an unreadable part is left
// out of the text.
#pragma once

#include <cstdint>
#include <string>

#include "json/value.h"

namespace quilfen::graph {
struct Graph;
}
namespace quilfen::lmdb {
class Txn;
}

namespace quilfen::expr {
struct StatementCaches;

Value entities_to_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                       const Value& v);
std::string node_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                      uint64_t id);
std::string relationship_text(StatementCaches* caches, const graph::Graph& graph,
                              const lmdb::Txn* txn, uint64_t id);

}  // namespace quilfen::expr
