/*
 * Grows a seed set level by level in one sparse vector, visited, which holds an entry for each
 * position reached so far. expand_hops obtains matrices matching the statement's state and hands
 * them to expand_on, which seeds the vector, derives each level from it, merges that level back
 * and finally maps positions to node ids.
 */
#include "analytics/hop_expansion.h"

#include <shared_mutex>

#include "analytics/analytics.h"
#include "analytics/levels.h"
#include "base/try.h"

namespace quilfen::analytics {

using matrices::lift;
using matrices::SparseVector;

graph::Result<HopExpansion> expand_hops(const graph::StatementContext& ctx,
                                        std::span<const uint64_t> seeds, uint8_t hops,
                                        std::optional<size_t> max_nodes) {
  HopExpansion out;
  QF_TRY(with_matrices(ctx, matrices::Needs{},
                       [&](const matrices::GraphMatrices& m) -> graph::Result<void> {
                         QF_ASSIGN_OR_RETURN(out, expand_on(ctx, &m, seeds, hops, max_nodes));
                         return {};
                       }));
  return out;
}

graph::Result<HopExpansion> expand_on(const graph::StatementContext& ctx,
                                      const matrices::GraphMatrices* m,
                                      std::span<const uint64_t> seeds, uint8_t hops,
                                      std::optional<size_t> max_nodes) {
  HopExpansion out;
  if (!m || m->node_count == 0) return out;

  QF_ASSIGN_OR_RETURN(SparseVector visited,
                      lift(SparseVector::create_i32(m->context, m->node_count)));
  // Marks seeded positions so that a repeated id neither uses up the limit nor, once the limit is
  // full, counts as truncation.
  std::vector<bool> seeded(m->node_count, false);
  size_t seeded_count = 0;
  bool truncated = false;
  if (m->has_positions()) {
    for (uint64_t id : seeds) {
      auto p = m->position_of(id);
      if (!p || seeded[*p]) continue;
      if (max_nodes && seeded_count >= *max_nodes) {
        truncated = true;
        break;
      }
      // Seeds carry hop 0; the stored values don't reach the result, which takes only the
      // positions.
      QF_TRY(lift(visited.set_i32(*p, 0)));
      seeded[*p] = true;
      ++seeded_count;
    }
  }
  if (seeded_count == 0) return out;

  for (int hop = 1; hop <= hops && !truncated; ++hop) {
    QF_TRY(ctx.check_interrupt());
    QF_ASSIGN_OR_RETURN(SparseVector level, next_level(*m, visited));
    QF_ASSIGN_OR_RETURN(uint64_t k, lift(level.nvals()));
    // Tested before the limit, so an expansion that ends with exactly max_nodes nodes isn't
    // reported as truncated.
    if (k == 0) break;
    if (max_nodes) {
      QF_ASSIGN_OR_RETURN(uint64_t have, lift(visited.nvals()));
      if (*max_nodes <= have) {
        truncated = true;
        break;
      }
      // With a limit of 5, 3 visited and 4 found, only the first 2 are added. The check above
      // guarantees have < *max_nodes, so the unsigned subtraction can't wrap.
      if (have + k > *max_nodes) {
        QF_ASSIGN_OR_RETURN(std::vector<uint64_t> found, lift(level.extract_tuples()));
        for (size_t i = 0; i < *max_nodes - have && i < found.size(); ++i)
          QF_TRY(lift(visited.set_i32(found[i], hop)));
        truncated = true;
        break;
      }
    }
    QF_ASSIGN_OR_RETURN(visited, merge_visited(visited, level));
  }

  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> positions, lift(visited.extract_tuples()));
  out.reached.reserve(positions.size());
  for (uint64_t p : positions) {
    if (p < m->id_count()) out.reached.push_back(m->id_at(p));
  }
  out.truncated = truncated;
  return out;
}

}  // namespace quilfen::analytics
