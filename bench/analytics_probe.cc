// Times the phases of the analytics on an existing database, without the
// statement engine: the adjacency snapshot build, the matrix build, and each
// algorithm on warm matrices. A tool for profiling (perf record on this
// binary), driven by hand.
//
// Usage: analytics_probe DB_DIR REPS [SOURCE_ID TARGET_ID]
// With QF_PROBE_SNAPSHOT_ONLY set, only the snapshot build is timed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/shortest_paths.h"
#include "base/workers.h"
#include "csr/build.h"
#include "graph/graph.h"
#include "graph/snapshots.h"
#include "matrices/matrices.h"

using namespace quilfen;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Runs fn reps times and prints the median in milliseconds.
void timed(const char* name, int reps, const std::function<bool()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto t = std::chrono::steady_clock::now();
    if (!fn()) {
      std::printf("%-28s failed\n", name);
      return;
    }
    ms.push_back(ms_since(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s %10.1f ms\n", name, ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: analytics_probe DB_DIR REPS [SOURCE_ID TARGET_ID]\n");
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  auto g = graph::Graph::open(argv[1], uint64_t{64} << 30);
  if (!g) {
    std::fprintf(stderr, "open failed: %s\n", g.error().to_string().c_str());
    return 1;
  }
  const graph::StatementContext ctx(*g);
  std::shared_ptr<const csr::CsrSnapshot> snap;
  timed("snapshot build", reps, [&] {
    auto s = csr::build_snapshot(*g->store, false, ctx.threads());
    if (!s) return false;
    snap = std::make_shared<const csr::CsrSnapshot>(std::move(*s));
    return true;
  });
  if (std::getenv("QF_PROBE_SNAPSHOT_ONLY")) return 0;
  std::printf("%llu nodes, %llu relationships\n", (unsigned long long)snap->node_count(),
              (unsigned long long)snap->edge_count());
  {
    // The build leaves the incoming rows to their first use.
    auto t = std::chrono::steady_clock::now();
    snap->in();
    std::printf("%-28s %10.1f ms\n", "incoming rows (first use)", ms_since(t));
  }
  // One thread, as the procedure uses at this size.
  timed("wcc by union-find", reps,
        [&] { return analytics::snapshot_components(ctx, *snap, 1).has_value(); });
  timed("matrices A, A'", reps,
        [&] { return matrices::build(snap, false, false, ctx.threads()).has_value(); });
  timed("matrices A, A', P", reps,
        [&] { return matrices::build(snap, true, false, ctx.threads()).has_value(); });
  timed("rebuild_all (all tiers)", reps, [&] {
    std::lock_guard<std::timed_mutex> lock(g->csr->rebuild_lock);
    return csr::rebuild_all(*g, true, false).has_value();
  });
  // Each call reads in a transaction of its own, as a statement would.
  auto fresh = [&](auto call) {
    auto read = graph::StatementContext::OwnRead::begin(ctx);
    return read && call();
  };
  timed("wcc", reps, [&] {
    return fresh([&] { return analytics::weakly_connected_components(ctx).has_value(); });
  });
  timed("scc", reps, [&] {
    return fresh([&] {
      return analytics::with_current_matrices(
                 ctx, false, false,
                 [&](const matrices::GraphMatrices&,
                     const csr::CsrSnapshot& s) -> graph::Result<void> {
                   auto r = analytics::strongly_connected_components(ctx, s);
                   if (!r) return std::unexpected(r.error());
                   return {};
                 })
          .has_value();
    });
  });
  timed("pagerank 20", reps, [&] {
    return fresh([&] { return analytics::pagerank_entry(ctx, 20, 0.85f).has_value(); });
  });
  timed("degree both", reps, [&] {
    return fresh(
        [&] { return analytics::degree(ctx, analytics::DegreeDirection::Both).has_value(); });
  });
  if (argc >= 5) {
    const uint64_t s = std::strtoull(argv[3], nullptr, 10), t = std::strtoull(argv[4], nullptr, 10);
    timed("shortest path", reps,
          [&] { return analytics::shortest_path_entry(ctx, s, t).has_value(); });
  }
  csr::wait_for_rebuild(*g->csr);
  return 0;
}
