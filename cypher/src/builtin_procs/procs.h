// The bodies of the built-in procedures, one family per file; the registry
// (registry.cc) lists them with their arities and outputs and has checked
// the argument count before a body runs.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "builtin_procs/config.h"
#include "graph/graph.h"

namespace quilfen::builtin_procs {

using Rows = std::vector<std::vector<Value>>;
using Body = Read<Rows> (*)(graph::Graph&, const std::string& name, std::span<const Value> args);

// The configuration of a procedure whose only argument is the map.
inline Config config_of(const std::string& name, std::span<const Value> args) {
  return Config{name, args.empty() ? nullptr : &args.back()};
}

// Groupings (components_procs.cc).
Read<Rows> wcc(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> scc(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> label_propagation(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> communities(graph::Graph& g, const std::string& name, std::span<const Value> args);
// Scores (centrality_procs.cc).
Read<Rows> degree(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> pagerank(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> harmonic(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> betweenness(graph::Graph& g, const std::string& name, std::span<const Value> args);
// Paths and triangles (paths_procs.cc).
Read<Rows> shortest_path(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> dijkstra(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> triangle_count(graph::Graph& g, const std::string& name, std::span<const Value> args);
// Retrieval (retrieval_procs.cc).
Read<Rows> retrieve_vector(graph::Graph& g, const std::string& name, std::span<const Value> args);
Read<Rows> retrieve_hybrid(graph::Graph& g, const std::string& name, std::span<const Value> args);

}  // namespace quilfen::builtin_procs
