// Times hybrid retrieval step by step on an existing database; driven by
// retrieval_bench.py, which builds the corpus.
//
// Usage: retrieval_probe DB_DIR QUERIES_FILE REPS
// QUERIES_FILE holds one JSON object per line: {"v": [floats], "q": text}.
// Each query runs retrieve_hybrid with the method's defaults (k 10 on both
// sides, 2 hops, reciprocal-rank fusion). One unmeasured pass first builds
// the vector index and the matrices and brings the pages the queries read
// into memory; then REPS passes are timed. Prints one
// JSON object: queries, passes, and the seconds of the whole retrieval and
// of each step (vector search, text search, fusion, expansion with the
// relationship reads), summed over the timed passes, with the mean result
// size.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "json/reader.h"
#include "retrieve/retrieve.h"

using namespace quilfen;

namespace {

struct Query {
  std::vector<float> vector;
  std::string text;
};

bool read_queries(const char* path, std::vector<Query>& out) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v || !v->is_map()) return false;
    Query q;
    for (const Value& x : v->find("v")->as_list())
      q.vector.push_back(static_cast<float>(x.number_as_double()));
    q.text = v->find("q")->as_string();
    out.push_back(std::move(q));
  }
  return !out.empty();
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
double ns_seconds(const std::atomic<uint64_t>& ns) { return static_cast<double>(ns.load()) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: retrieval_probe DB_DIR QUERIES_FILE REPS\n");
    return 2;
  }
  std::vector<Query> queries;
  if (!read_queries(argv[2], queries)) {
    std::fprintf(stderr, "cannot read queries from %s\n", argv[2]);
    return 1;
  }
  const int reps = std::stoi(argv[3]);
  auto g = graph::Graph::open(argv[1], uint64_t{16} << 30);
  if (!g) {
    std::fprintf(stderr, "open: %s\n", g.error().to_string().c_str());
    return 1;
  }
  const retrieve::HybridRetrievalConfig config;
  for (const Query& q : queries) {
    const graph::StatementContext warm_ctx(*g);
    auto warm_read = graph::StatementContext::OwnRead::begin(warm_ctx);
    auto warm = retrieve::retrieve_hybrid(warm_ctx, q.vector, q.text, config);
    if (!warm) {
      std::fprintf(stderr, "retrieve: %s\n", warm.error().display().c_str());
      return 1;
    }
  }
  // Every pass runs in one context, whose counters add up the steps' time.
  const graph::StatementContext ctx(*g);
  std::chrono::nanoseconds total{0};
  uint64_t nodes = 0, edges = 0;
  for (int rep = 0; rep < reps; ++rep) {
    for (const Query& q : queries) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = [&] {
        // Each retrieval reads in a transaction of its own, as a statement would.
        auto read = graph::StatementContext::OwnRead::begin(ctx);
        return retrieve::retrieve_hybrid(ctx, q.vector, q.text, config);
      }();
      total += std::chrono::steady_clock::now() - t0;
      if (!r) {
        std::fprintf(stderr, "retrieve: %s\n", r.error().display().c_str());
        return 1;
      }
      nodes += r->nodes.size();
      edges += r->edges.size();
    }
  }
  const double runs = static_cast<double>(queries.size()) * reps;
  std::printf(
      "%s\n",
      fmt::format("{{\"queries\": {}, \"passes\": {}, \"total\": {:.6f}, \"vector\": {:.6f}, "
                  "\"text\": {:.6f}, \"fusion\": {:.6f}, \"expansion\": {:.6f}, "
                  "\"mean_nodes\": {:.1f}, \"mean_edges\": {:.1f}}}",
                  queries.size(), reps, seconds(total),
                  ns_seconds(ctx.counters().retrieval_vector_ns),
                  ns_seconds(ctx.counters().retrieval_text_ns),
                  ns_seconds(ctx.counters().retrieval_fusion_ns),
                  ns_seconds(ctx.counters().retrieval_expansion_ns), nodes / runs, edges / runs)
          .c_str());
  g->close();
  return 0;
}
