#include "builtin_procs/registry.h"

#include <utility>
#include <vector>

#include "base/known_keys.h"
#include "base/try.h"
#include "builtin_procs/procs.h"

namespace quilfen::builtin_procs {

namespace {

struct Entry {
  const char* name;
  size_t min_args;
  size_t max_args;
  const char* arity;
  std::vector<std::string> outputs;
  Body body;
};

const std::vector<Entry>& registry() {
  static const std::vector<Entry> entries = {
      {"quilfen.shortestPath", 2, 2, "2", {"index", "nodeId"}, shortest_path},
      {"quilfen.dijkstra", 2, 2, "2", {"index", "nodeId", "totalWeight"}, dijkstra},
      {"quilfen.triangleCount", 0, 1, "0 or 1", {"count"}, triangle_count},
      {"quilfen.communities", 0, 1, "0 or 1", {"communityId", "nodeId", "rank"}, communities},
      {"quilfen.pageRank", 0, 1, "0 or 1", {"nodeId", "score"}, pagerank},
      {"quilfen.harmonic", 0, 0, "0", {"nodeId", "score"}, harmonic},
      {"quilfen.betweenness", 0, 0, "0", {"nodeId", "score"}, betweenness},
      {"quilfen.degree", 0, 1, "0 or 1", {"nodeId", "score"}, degree},
      {"quilfen.labelPropagation", 0, 1, "0 or 1", {"nodeId", "communityId"}, label_propagation},
      {"quilfen.scc", 0, 0, "0", {"nodeId", "componentId"}, scc},
      {"quilfen.stronglyConnectedComponents", 0, 0, "0", {"nodeId", "componentId"}, scc},
      {"quilfen.wcc", 0, 0, "0", {"nodeId", "componentId"}, wcc},
      {"quilfen.connectedComponents", 0, 0, "0", {"nodeId", "componentId"}, wcc},
      {"quilfen.retrieve.vector", 1, 2, "1 or 2", {"nodeId", "distance"}, retrieve_vector},
      {"quilfen.retrieve.hybrid", 2, 3, "2 or 3", {"nodeId", "score"}, retrieve_hybrid},
  };
  return entries;
}

// The configuration keys of the procedures that take a map as their last
// argument; none for the others.
base::KnownKeys config_keys(std::string_view name) {
  static constexpr std::string_view kPageRank[] = {"iterations", "damping"};
  static constexpr std::string_view kDegree[] = {"direction"};
  static constexpr std::string_view kLabelPropagation[] = {"maxIterations"};
  static constexpr std::string_view kCommunities[] = {"maxIterations", "topPerCommunity"};
  static constexpr std::string_view kTriangles[] = {"relTypes", "labels"};
  static constexpr std::string_view kVector[] = {"k", "hops", "maxDistance", "maxNodes"};
  static constexpr std::string_view kHybrid[] = {"vectorK",      "textK",       "textLabel",
                                                 "textProperty", "hops",        "maxDistance",
                                                 "maxNodes",     "vectorLabel", "fusion"};
  static constexpr std::pair<std::string_view, base::KnownKeys> kKeys[] = {
      {"quilfen.pageRank", kPageRank},
      {"quilfen.degree", kDegree},
      {"quilfen.labelPropagation", kLabelPropagation},
      {"quilfen.communities", kCommunities},
      {"quilfen.triangleCount", kTriangles},
      {"quilfen.retrieve.vector", kVector},
      {"quilfen.retrieve.hybrid", kHybrid},
  };
  for (const auto& [n, keys] : kKeys)
    if (n == name) return keys;
  return {};
}

}  // namespace

std::optional<BuiltinAnswer> call_builtin(const graph::StatementContext& ctx,
                                          const std::string& name, std::span<const Value> args) {
  for (const Entry& e : registry()) {
    if (name != e.name) continue;
    if (args.size() < e.min_args || args.size() > e.max_args) {
      return std::unexpected("SyntaxError(InvalidNumberOfArguments): procedure `" + name +
                             "` takes " + e.arity + " argument(s) but " +
                             std::to_string(args.size()) + " given");
    }
    // The configuration map is the last argument, when it was passed; a key
    // the procedure does not read is refused before it runs.
    const base::KnownKeys keys = config_keys(name);
    if (!keys.empty() && args.size() == e.max_args)
      QF_TRY(check_config_keys(Config{name, &args.back()}, keys));
    auto rows = e.body(ctx, name, args);
    if (!rows) return std::unexpected(std::move(rows).error());
    return ProcedureResult{name, e.outputs, std::move(*rows)};
  }
  return std::nullopt;
}

}  // namespace quilfen::builtin_procs
