/*
 * Finds a built-in procedure by name and runs it. call_builtin scans a fixed table, checks the
 * number of arguments, then the configuration keys, and only then calls the body, whose rows it
 * returns together with the entry's column names. That order matters, because bodies such as
 * shortest_path index their arguments without testing the size. The table is built once and never
 * changed afterwards, so calls share no mutable state here.
 */
#include "builtin_procs/registry.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/known_keys.h"
#include "base/try.h"
#include "builtin_procs/procs.h"

namespace quilfen::builtin_procs {

namespace {

// One row per procedure name. `keys` are the keys of its configuration map,
// when it takes one (as its last argument); none for the others. The README's
// table of configuration keys lists these rows.
struct Entry {
  const char* name;
  size_t min_args;
  // Inclusive, and also the sign that a configuration map was passed. For quilfen.retrieve.vector,
  // which takes 1 to 2, a call with one argument skips the key check and a call with two has its
  // last argument checked.
  size_t max_args;
  // Only text for the complaint about the count; it has to be kept in step with the two numbers
  // above by hand.
  const char* arity;
  // Column names in the order in which the body pushes its values: dijkstra writes index, node id
  // and total, so its entry has three names in that order.
  std::vector<std::string> outputs;
  Body body;
  // Has to cover each key the body reads. A key missing from this list is refused before the body
  // runs, so the setting could not be used.
  std::vector<std::string_view> keys = {};
};

const std::vector<Entry>& registry() {
  // Built on the first call and then reused; C++ guarantees that concurrent first calls initialise
  // it only once.
  static const std::vector<Entry> entries = {
      {"quilfen.shortestPath", 2, 2, "2", {"index", "nodeId"}, shortest_path},
      {"quilfen.dijkstra", 2, 2, "2", {"index", "nodeId", "totalWeight"}, dijkstra},
      {"quilfen.triangleCount", 0, 1, "0 or 1", {"count"}, triangle_count, {"relTypes", "labels"}},
      {"quilfen.communities",
       0,
       1,
       "0 or 1",
       {"communityId", "nodeId", "rank"},
       communities,
       {"maxIterations", "topPerCommunity"}},
      {"quilfen.pageRank",
       0,
       1,
       "0 or 1",
       {"nodeId", "score"},
       pagerank,
       {"iterations", "damping"}},
      {"quilfen.harmonic", 0, 0, "0", {"nodeId", "score"}, harmonic},
      {"quilfen.betweenness", 0, 0, "0", {"nodeId", "score"}, betweenness},
      {"quilfen.degree", 0, 1, "0 or 1", {"nodeId", "score"}, degree, {"direction"}},
      {"quilfen.labelPropagation",
       0,
       1,
       "0 or 1",
       {"nodeId", "communityId"},
       label_propagation,
       {"maxIterations"}},
      {"quilfen.scc", 0, 0, "0", {"nodeId", "componentId"}, scc},
      {"quilfen.stronglyConnectedComponents", 0, 0, "0", {"nodeId", "componentId"}, scc},
      {"quilfen.wcc", 0, 0, "0", {"nodeId", "componentId"}, wcc},
      {"quilfen.connectedComponents", 0, 0, "0", {"nodeId", "componentId"}, wcc},
      {"quilfen.retrieve.vector",
       1,
       2,
       "1 or 2",
       {"nodeId", "distance"},
       retrieve_vector,
       {"k", "hops", "maxDistance", "maxNodes"}},
      {"quilfen.retrieve.hybrid",
       2,
       3,
       "2 or 3",
       {"nodeId", "score"},
       retrieve_hybrid,
       {"vectorK", "textK", "textLabel", "textProperty", "hops", "maxDistance", "maxNodes",
        "vectorLabel", "fusion"}},
  };
  return entries;
}

}  // namespace

std::optional<BuiltinAnswer> call_builtin(const graph::StatementContext& ctx,
                                          const std::string& name, std::span<const Value> args) {
  // A linear scan is enough for a table this small, and the first entry with an equal name decides
  // the call.
  for (const Entry& e : registry()) {
    if (name != e.name) continue;
    if (args.size() < e.min_args || args.size() > e.max_args) {
      return std::unexpected("SyntaxError(InvalidNumberOfArguments): procedure `" + name +
                             "` takes " + e.arity + " argument(s) but " +
                             std::to_string(args.size()) + " given");
    }
    // The configuration map is the last argument, when it was passed; a key
    // the procedure does not read is refused before it runs.
    if (!e.keys.empty() && args.size() == e.max_args)
      QF_TRY(check_config_keys(Config{name, &args.back()}, e.keys));
    // From here on the body may rely on the argument count and on the configuration holding no
    // unknown keys. Types and ranges of the values are still its own to check.
    auto rows = e.body(ctx, name, args);
    if (!rows) return std::unexpected(std::move(rows).error());
    return ProcedureResult{name, e.outputs, std::move(*rows)};
  }
  // An empty optional means that no such built-in exists, which callers can tell apart from a
  // built-in that ran and failed.
  return std::nullopt;
}

}  // namespace quilfen::builtin_procs
