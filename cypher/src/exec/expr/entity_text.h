// Entity texts: node and relationship maps inside result values written as
// text, e.g. (:Person:Admin {name: 'Ann'}) and [":KNOWS {since: 2020}"].
//
// entities_to_text replaces every node map (a map whose "__type__" is
// "__Node__" with an integer "id") nested in lists and maps by its node's
// text, and every such relationship map by a one-element list holding its
// text. The texts never fail: a missing entity or an unreadable part is left
// out of the text. A value can hold millions of elements (a long path, a
// long list), so the walk asks `interrupt` (may be null) as a loop over
// list elements does, and fails with the interrupted message when a stop
// was asked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/interrupt.h"
#include "json/value.h"

namespace quilfen::graph {
struct Graph;
}
namespace quilfen::lmdb {
class Txn;
}

namespace quilfen::expr {
struct StatementCaches;

std::expected<Value, std::string> entities_to_text(StatementCaches* caches,
                                                   const graph::Graph& graph, const lmdb::Txn* txn,
                                                   const Value& v, base::Interrupt* interrupt);
std::string node_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                      uint64_t id);
std::string relationship_text(StatementCaches* caches, const graph::Graph& graph,
                              const lmdb::Txn* txn, uint64_t id);
// The same texts over properties the caller has read.
std::string node_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                      uint64_t id, const Value& props);
std::string relationship_text(StatementCaches* caches, const graph::Graph& graph,
                              const lmdb::Txn* txn, uint64_t id, const Value& props);

}  // namespace quilfen::expr
