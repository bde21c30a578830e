// Node scores: quilfen.degree, quilfen.pageRank, quilfen.harmonic,
// quilfen.betweenness.
#include "analytics/analytics.h"
#include "base/try.h"
#include "builtin_procs/procs.h"

namespace quilfen::builtin_procs {

namespace {

// ASCII upper case.
std::string upper(std::string s) {
  // Bytes outside a to z are kept, so the result does not depend on the locale: "in" becomes "IN",
  // and anything unusual simply fails to match in degree.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

Read<Rows> degree(const graph::StatementContext& ctx, const std::string& name,
                  std::span<const Value> args) {
  // The result has two layers: the outer one holds a read error, the inner one is empty when the
  // key is absent or null. In that second case `d` keeps its default, Both.
  auto direction = arg_string(config_of(name, args), "direction");
  if (!direction) return std::unexpected(std::move(direction).error());
  analytics::DegreeDirection d = analytics::DegreeDirection::Both;
  if (*direction) {
    std::string text = upper(**direction);
    if (text == "IN") {
      d = analytics::DegreeDirection::In;
    } else if (text == "OUT") {
      // `BOTH` needs no branch of its own, because `d` already holds that value; the last test
      // only separates it from unknown text.
      d = analytics::DegreeDirection::Out;
    } else if (text != "BOTH") {
      return std::unexpected(failed(name, "direction must be `IN`, `OUT`, or `BOTH`"));
    }
  }
  auto counts = analytics::degree(ctx, d);
  if (!counts) return std::unexpected(computation_failed(counts.error()));
  return rows_by_node(std::move(*counts));
}

}  // namespace quilfen::builtin_procs

// quilfen.pageRank, quilfen.harmonic, quilfen.betweenness.
namespace quilfen::builtin_procs {

namespace {

// Brings scores of another numeric type to the pairs of id and double that rows_by_score takes.
// Going from float to double is exact, so no score changes here.
template <typename T>
std::vector<std::pair<uint64_t, double>> widened(const analytics::NodeValues<T>& v) {
  std::vector<std::pair<uint64_t, double>> out;
  out.reserve(v.size());
  for (const auto& [id, s] : v) out.emplace_back(id, static_cast<double>(s));
  return out;
}

}  // namespace

Read<Rows> pagerank(const graph::StatementContext& ctx, const std::string& name,
                    std::span<const Value> args) {
  // Config keeps a reference to `name` and a pointer into `args`, so it must not outlive this
  // call.
  const Config config = config_of(name, args);
  // A count past 32 bits is refused rather than cut to its low bits.
  auto iterations = arg_uint(config, "iterations", 20, UINT32_MAX);
  if (!iterations) return std::unexpected(std::move(iterations).error());
  // Outside [0, 1] the scores rank nothing: negative, or past any float.
  auto damping = arg_fraction(config, "damping", 0.85f);
  if (!damping) return std::unexpected(std::move(damping).error());
  // Both settings have been checked before the computation starts. The cast loses nothing because
  // arg_uint capped the value at UINT32_MAX; without that cap 4294967296 would turn into 0
  // iterations.
  auto scores = analytics::pagerank_entry(ctx, static_cast<uint32_t>(*iterations), *damping);
  if (!scores) return std::unexpected(computation_failed(scores.error()));
  return rows_by_score(widened(*scores));
}

Read<Rows> harmonic(const graph::StatementContext& ctx, const std::string&,
                    std::span<const Value>) {
  // The name and arguments are ignored, since the registry admits no arguments here. The scores
  // are already doubles, so they skip `widened`.
  auto scores = analytics::harmonic_centrality_entry(ctx);
  if (!scores) return std::unexpected(computation_failed(scores.error()));
  return rows_by_score(std::move(*scores));
}

Read<Rows> betweenness(const graph::StatementContext& ctx, const std::string&,
                       std::span<const Value>) {
  auto scores = analytics::betweenness_centrality_entry(ctx);
  if (!scores) return std::unexpected(computation_failed(scores.error()));
  // Moving hands the pairs over without a copy; rows_by_score sorts them in place.
  return rows_by_score(std::move(*scores));
}

}  // namespace quilfen::builtin_procs
