// Node groupings: quilfen.wcc / quilfen.connectedComponents, quilfen.scc /
// quilfen.stronglyConnectedComponents, quilfen.labelPropagation and
// quilfen.communities.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "analytics/analytics.h"
#include "base/try.h"
#include "builtin_procs/procs.h"
#include "graph/snapshots.h"

namespace quilfen::builtin_procs {

Read<Rows> wcc(const graph::StatementContext& ctx, const std::string&, std::span<const Value>) {
  // Serves two registered names, quilfen.wcc and quilfen.connectedComponents, and needs neither
  // the name nor the arguments to answer.
  auto components = analytics::weakly_connected_components(ctx);
  if (!components) return std::unexpected(computation_failed(components.error()));
  return rows_by_node(std::move(*components));
}

}  // namespace quilfen::builtin_procs

// quilfen.scc, quilfen.labelPropagation, quilfen.communities.
namespace quilfen::builtin_procs {

Read<Rows> scc(const graph::StatementContext& ctx, const std::string&, std::span<const Value>) {
  // Only the outgoing rows are read: no matrices are needed.
  auto snapshot = csr::snapshot_for_read(ctx);
  if (!snapshot) return std::unexpected(computation_failed(snapshot.error()));
  // The first star unwraps the expected, the second the handle inside it. The handle stays in this
  // function's scope until the computation has returned.
  auto components = analytics::strongly_connected_components(ctx, **snapshot);
  if (!components) return std::unexpected(computation_failed(components.error()));
  return rows_by_node(std::move(*components));
}

Read<Rows> label_propagation(const graph::StatementContext& ctx, const std::string& name,
                             std::span<const Value> args) {
  // No maximum is passed, so the full 64-bit range is accepted, unlike the iteration count of
  // pagerank.
  auto max_iterations = arg_uint(config_of(name, args), "maxIterations", 20);
  if (!max_iterations) return std::unexpected(std::move(max_iterations).error());
  auto labels = analytics::label_propagation_entry(ctx, *max_iterations);
  if (!labels) return std::unexpected(computation_failed(labels.error()));
  return rows_by_node(std::move(*labels));
}

Read<Rows> communities(const graph::StatementContext& ctx, const std::string& name,
                       std::span<const Value> args) {
  // Both settings are read before any computation, so a bad `topPerCommunity` fails at once and
  // not after label propagation has run.
  const Config config = config_of(name, args);
  auto max_iterations = arg_uint(config, "maxIterations", 20);
  if (!max_iterations) return std::unexpected(std::move(max_iterations).error());
  auto top = arg_opt_uint(config, "topPerCommunity");
  if (!top) return std::unexpected(std::move(top).error());
  auto labels = analytics::label_propagation_entry(ctx, *max_iterations);
  if (!labels) return std::unexpected(computation_failed(labels.error()));
  // These are the defaults that pagerank falls back to, so members are ranked by the scores a
  // plain quilfen.pageRank call would compute.
  auto ranks = analytics::pagerank_entry(ctx, 20, 0.85f);
  if (!ranks) return std::unexpected(computation_failed(ranks.error()));
  std::unordered_map<uint64_t, float> score(ranks->begin(), ranks->end());
  struct Member {
    uint64_t id;
    float score;
  };
  // An ordered map, so that communities come out in ascending id.
  std::map<uint64_t, std::vector<Member>> groups;
  for (const auto& [id, community] : *labels) {
    auto it = score.find(id);
    // A node missing from the scores counts as 0, so it is still listed, behind members with
    // positive scores.
    groups[community].push_back({id, it == score.end() ? 0.0f : it->second});
  }
  Rows rows;
  for (auto& [community, members] : groups) {
    // Higher score first; equal (and unordered, NaN) scores by node id.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      if (a.score > b.score) return true;
      if (a.score < b.score) return false;
      // Reached when the scores are equal or one is NaN, as both comparisons above are then false.
      // With 0.4 against NaN the number goes first; two NaN scores fall through to the id.
      // std::sort needs this consistent order, which plain `>` would not give with NaN present.
      if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
      return a.id < b.id;
    });
    uint64_t rank = 0;
    for (const Member& m : members) {
      // `top` holds the read result, `*top` the optional and `**top` the limit. An absent limit
      // lists everyone and a limit of 0 lists no one; with 2, ranks 1 and 2 are written and the
      // third member stops the loop.
      if (top && *top && rank >= **top) break;
      // The increment comes first, so ranks start at 1, and they start anew in each community.
      rows.push_back({Value::uint(community), Value::uint(m.id), Value::uint(++rank)});
    }
  }
  return rows;
}

}  // namespace quilfen::builtin_procs
