// Times the adjacency snapshot build and the directed triangle count on an
// existing database; driven by snapshot_bench.py, which loads the data and
// runs the peer.
//
// Usage: snapshot_probe DB_DIR REPS TYPE LABEL
// Prints one JSON object: nodes, edges, build_ms (each run), peak_bytes
// (resident-memory peak of one build above the resident memory before it),
// triangles, triangle_ms (each run, on the published snapshot).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "csr/build.h"
#include "graph/algo/triangles.h"
#include "graph/graph.h"
#include "graph/snapshots.h"

using namespace quilfen;

namespace {

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
uint64_t status_bytes(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the resident-memory peak to the current resident memory.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string join(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : ", ") + fmt::format("{:.3f}", x);
  return "[" + out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: snapshot_probe DB_DIR REPS TYPE LABEL\n");
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  auto g = graph::Graph::open(argv[1], uint64_t{64} << 30);
  if (!g) {
    std::fprintf(stderr, "open failed: %s\n", g.error().to_string().c_str());
    return 1;
  }

  // One warm-up build maps the store's pages, so the peak below is the
  // snapshot's own memory.
  uint64_t nodes = 0, edges = 0;
  {
    auto warm = csr::build_snapshot(*g->store, false);
    if (!warm) {
      std::fprintf(stderr, "build failed: %s\n", warm.error().to_string().c_str());
      return 1;
    }
    nodes = warm->node_count();
    edges = warm->edge_count();
  }
  std::vector<double> build_ms;
  uint64_t peak = 0;
  for (int i = 0; i < reps; ++i) {
    reset_peak();
    const uint64_t before = status_bytes("VmRSS");
    auto t = std::chrono::steady_clock::now();
    auto s = csr::build_snapshot(*g->store, false);
    build_ms.push_back(ms_since(t));
    const uint64_t hwm = status_bytes("VmHWM");
    peak = std::max(peak, hwm > before ? hwm - before : 0);
  }

  algo::TrianglePattern p;
  p.types = {argv[3], argv[3], argv[3]};
  p.labels = {argv[4], argv[4], argv[4]};
  const graph::StatementContext ctx(*g);
  auto first = algo::triangle_count(ctx, p);  // publishes the snapshot
  if (!first) {
    std::fprintf(stderr, "triangle count failed: %s\n", first.error().to_string().c_str());
    return 1;
  }
  std::vector<double> tri_ms;
  for (int i = 0; i < reps; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto c = algo::triangle_count(ctx, p);
    tri_ms.push_back(ms_since(t));
    if (!c || *c != *first) return 1;
  }
  std::printf(
      "{\"nodes\": %llu, \"edges\": %llu, \"build_ms\": %s, \"peak_bytes\": %llu, "
      "\"triangles\": %llu, \"triangle_ms\": %s}\n",
      (unsigned long long)nodes, (unsigned long long)edges, join(build_ms).c_str(),
      (unsigned long long)peak, (unsigned long long)*first, join(tri_ms).c_str());
  csr::wait_for_rebuild(*g->csr);
  return 0;
}
