// The bodies of the built-in procedures, one family per file; the registry
// (registry.cc) lists them with their arities and outputs and has checked
// the argument count before a body runs.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "builtin_procs/config.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "lmdb/txn.h"

namespace quilfen::builtin_procs {

using Rows = std::vector<std::vector<Value>>;
// Every body receives the statement's context: the graph, the statement's
// read transaction (ctx.read_txn(), the one the rest of the statement reads
// through, so every procedure computes on the same committed state), its
// interrupt and thread budget.
using Body = Read<Rows> (*)(const graph::StatementContext& ctx, const std::string& name,
                            std::span<const Value> args);

// The configuration of a procedure whose only argument is the map.
inline Config config_of(const std::string& name, std::span<const Value> args) {
  return Config{name, args.empty() ? nullptr : &args.back()};
}

// Groupings (components_procs.cc).
Read<Rows> wcc(const graph::StatementContext& ctx, const std::string& name,
               std::span<const Value> args);
Read<Rows> scc(const graph::StatementContext& ctx, const std::string& name,
               std::span<const Value> args);
Read<Rows> label_propagation(const graph::StatementContext& ctx, const std::string& name,
                             std::span<const Value> args);
Read<Rows> communities(const graph::StatementContext& ctx, const std::string& name,
                       std::span<const Value> args);
// Scores (centrality_procs.cc).
Read<Rows> degree(const graph::StatementContext& ctx, const std::string& name,
                  std::span<const Value> args);
Read<Rows> pagerank(const graph::StatementContext& ctx, const std::string& name,
                    std::span<const Value> args);
Read<Rows> harmonic(const graph::StatementContext& ctx, const std::string& name,
                    std::span<const Value> args);
Read<Rows> betweenness(const graph::StatementContext& ctx, const std::string& name,
                       std::span<const Value> args);
// Paths and triangles (paths_procs.cc).
Read<Rows> shortest_path(const graph::StatementContext& ctx, const std::string& name,
                         std::span<const Value> args);
Read<Rows> dijkstra(const graph::StatementContext& ctx, const std::string& name,
                    std::span<const Value> args);
Read<Rows> triangle_count(const graph::StatementContext& ctx, const std::string& name,
                          std::span<const Value> args);
// Retrieval (retrieval_procs.cc).
Read<Rows> retrieve_vector(const graph::StatementContext& ctx, const std::string& name,
                           std::span<const Value> args);
Read<Rows> retrieve_hybrid(const graph::StatementContext& ctx, const std::string& name,
                           std::span<const Value> args);

}  // namespace quilfen::builtin_procs
