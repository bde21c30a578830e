// Retrieval: quilfen.retrieve.vector and quilfen.retrieve.hybrid over the
// retrieval library (retrieve/retrieve.h). Arguments and configuration keys
// are read in their fixed order before anything runs; the answer holds one
// row per retrieved node with its distance or fused score, the seeds first.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/try.h"
#include "builtin_procs/procs.h"
#include "graph/vector/embeddings.h"
#include "retrieve/retrieve.h"

namespace quilfen::builtin_procs {

namespace {

constexpr uint64_t kMaxHops = 255;

Read<std::vector<float>> arg_query_vector(const std::string& name, const Value& v) {
  if (v.is_null()) return std::vector<float>{};
  auto read = vector::vector_from_value(v, "query vector", true);
  if (!read) return std::unexpected(failed(name, read.error()));
  return std::move(*read);
}

Read<std::string> arg_text_query(const std::string& name, const Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(failed(name, "text query argument must be a string"));
  return v.as_string();
}

// hops: absent gives 2; a larger count than 255 expands 255 hops.
Read<uint8_t> arg_hops(const Config& c) {
  auto hops = arg_opt_uint(c, "hops");
  if (!hops) return std::unexpected(std::move(hops).error());
  if (!*hops) return uint8_t{2};
  return static_cast<uint8_t>(std::min(**hops, kMaxHops));
}

// fusion: absent, null or the text "rrf" in any case gives reciprocal-rank
// fusion with 60; a map with both weights as numbers gives the weighted
// sum; otherwise a map's `rrfK` must be a non-negative integer that fits
// 32 bits. A key of the map other than these three is refused.
Read<retrieve::FusionStrategy> arg_fusion(const Config& c) {
  auto v = config_field(c, "fusion");
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return retrieve::RrfFusion{};
  const Value& f = **v;
  if (f.is_string()) {
    if (f.as_string().size() == 3 && base::equals_ascii_nocase(f.as_string(), "rrf"))
      return retrieve::RrfFusion{};
    return std::unexpected(failed(c.name, "fusion must be the string `rrf` or a map"));
  }
  if (!f.is_map())
    return std::unexpected(failed(c.name, "fusion must be the string `rrf` or a map"));
  constexpr std::string_view kFusionKeys[] = {"rrfK", "vectorWeight", "textWeight"};
  if (auto key = base::first_unknown_key(f.as_map(), kFusionKeys))
    return std::unexpected(
        failed(c.name, base::unknown_key_complaint("fusion key", *key, kFusionKeys)));
  const Value* vector_weight = f.find("vectorWeight");
  const Value* text_weight = f.find("textWeight");
  if (vector_weight && text_weight && vector_weight->is_number() && text_weight->is_number()) {
    return retrieve::WeightedFusion{static_cast<float>(vector_weight->number_as_double()),
                                    static_cast<float>(text_weight->number_as_double())};
  }
  const Value* rrf_k = f.find("rrfK");
  if (rrf_k && rrf_k->is_uint() && rrf_k->as_uint() <= std::numeric_limits<uint32_t>::max())
    return retrieve::RrfFusion{static_cast<uint32_t>(rrf_k->as_uint())};
  return std::unexpected(
      failed(c.name, "fusion map must have `rrfK` or both `vectorWeight` and `textWeight`"));
}

enum class Order { Ascending, Descending };

// One row [node id, score] per retrieved node: the scored nodes first by
// score (equal scores by node id; scores that are not numbers after the
// others, by node id), then the unscored ones by node id with a null score.
Rows retrieval_rows(const retrieve::RetrievalResult& result, Order order) {
  std::vector<retrieve::Seed> scored;
  std::vector<uint64_t> unscored;
  for (uint64_t node : result.nodes) {
    auto it = result.scores.find(node);
    if (it == result.scores.end()) {
      unscored.push_back(node);
    } else {
      // Ascending order is the descending order of the negated scores.
      scored.push_back({node, order == Order::Ascending ? -it->second : it->second});
    }
  }
  retrieve::sort_best_first(scored);
  std::sort(unscored.begin(), unscored.end());
  Rows rows;
  rows.reserve(result.nodes.size());
  for (const retrieve::Seed& s : scored) {
    const float score = order == Order::Ascending ? -s.score : s.score;
    rows.push_back({Value::uint(s.node), score_value(static_cast<double>(score))});
  }
  for (uint64_t node : unscored) rows.push_back({Value::uint(node), Value::null()});
  return rows;
}

// The keys both procedures read in a row: hops, maxDistance, maxNodes.
template <typename Options>
Read<void> read_expansion(const Config& c, Options& options) {
  QF_ASSIGN_OR_RETURN(options.hops, arg_hops(c));
  QF_ASSIGN_OR_RETURN(options.max_distance, arg_number(c, "maxDistance", retrieve::kNoDistanceCap));
  QF_ASSIGN_OR_RETURN(options.max_nodes, arg_opt_uint(c, "maxNodes"));
  return {};
}

}  // namespace

Read<Rows> retrieve_vector(const graph::StatementContext& ctx, const std::string& name,
                           std::span<const Value> args) {
  QF_ASSIGN_OR_RETURN(std::vector<float> query, arg_query_vector(name, args[0]));
  const Config config{name, args.size() > 1 ? &args[1] : nullptr};
  retrieve::VectorRetrievalConfig options;
  QF_ASSIGN_OR_RETURN(options.k, arg_uint(config, "k", 10));
  QF_TRY(read_expansion(config, options));

  auto result = retrieve::retrieve_vector(ctx, query, options);
  if (!result) return std::unexpected("ProcedureCallFailed: " + result.error().display());
  return retrieval_rows(*result, Order::Ascending);
}

Read<Rows> retrieve_hybrid(const graph::StatementContext& ctx, const std::string& name,
                           std::span<const Value> args) {
  QF_ASSIGN_OR_RETURN(std::vector<float> query, arg_query_vector(name, args[0]));
  QF_ASSIGN_OR_RETURN(std::string text, arg_text_query(name, args[1]));
  const Config config{name, args.size() > 2 ? &args[2] : nullptr};
  retrieve::HybridRetrievalConfig options;
  QF_ASSIGN_OR_RETURN(options.vector_k, arg_uint(config, "vectorK", 10));
  QF_ASSIGN_OR_RETURN(options.text_k, arg_uint(config, "textK", 10));
  QF_ASSIGN_OR_RETURN(options.text_label, arg_string(config, "textLabel"));
  QF_ASSIGN_OR_RETURN(options.text_property, arg_string(config, "textProperty"));
  QF_TRY(read_expansion(config, options));
  QF_ASSIGN_OR_RETURN(options.vector_label, arg_string(config, "vectorLabel"));
  QF_ASSIGN_OR_RETURN(options.fusion, arg_fusion(config));

  auto result = retrieve::retrieve_hybrid(ctx, query, text, options);
  if (!result) return std::unexpected("ProcedureCallFailed: " + result.error().display());
  return retrieval_rows(*result, Order::Descending);
}

}  // namespace quilfen::builtin_procs
