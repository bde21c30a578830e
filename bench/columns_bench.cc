// Property column benchmarks.
//
//   BM_FullBuild          a full build of the node column set over N nodes
//                         with 5 properties each (int, float, bool, a string
//                         of 100 distinct values, a unique string): time,
//                         rows, and anonymous memory (peak during the build,
//                         and kept by the set afterwards).
//   BM_RefreshAfterUpdates
//                         1000 single-node updates through the write path,
//                         then the refresh that brings the set up to date:
//                         time, and the storage reads it made (ids re-read
//                         and read chunks), beside the full build.
//   BM_WriteLoopBounded   10 million single-node updates through the write
//                         path (committed 1000 to a transaction, each noted
//                         as its own changed id) with no column read in
//                         between: the dirty log stays bounded, so resident
//                         anonymous memory stays flat (before, after,
//                         largest log seen).
//
// QF_BENCH_NODES sets N (default 1000000); QF_BENCH_UPDATES the length of
// the write loop (default 10000000).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/try.h"
#include "columns/column_cache.h"
#include "graph/graph.h"
#include "graph/store.h"
#include "graph/txn/txn.h"
#include "graph/write.h"

namespace {

using namespace quilfen;

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}

// A field of /proc/self/status in KiB ("RssAnon", "VmRSS").
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Samples RssAnon every few milliseconds while alive; peak() is the largest.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_.load()) {
            uint64_t now = status_kib("RssAnon");
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  uint64_t finish() {
    stop_.store(true);
    thread_.join();
    return std::max(peak_.load(), status_kib("RssAnon"));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

Value props_of(uint64_t i) {
  ValueMap m;
  m.set("age", Value::integer(static_cast<int64_t>(i % 90)));
  m.set("score", Value::real(static_cast<double>(i % 1000) / 8));
  m.set("active", Value::boolean(i % 3 == 0));
  m.set("city", Value::string(fmt::format("city{}", i % 100)));
  m.set("name", Value::string(fmt::format("person-{}", i)));
  return Value::map(std::move(m));
}

// One database of N nodes shared by the benchmarks.
struct Fixture {
  std::string dir;
  graph::Graph graph;
  uint64_t nodes = 0;

  Fixture() {
    char tmpl[] = "/tmp/qf_columns_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto store = graph::open_store(dir, uint64_t{16} << 30);
    if (!store) throw std::runtime_error(store.error().to_string());
    mdb_env_set_flags((*store)->env(), MDB_NOSYNC, 1);
    graph = graph::Graph::over(*store);
    nodes = env_count("QF_BENCH_NODES", 1000000);
    const std::vector<std::string> labels{"Person"};
    for (uint64_t done = 0; done < nodes;) {
      uint64_t batch = std::min<uint64_t>(100000, nodes - done);
      auto r = graph::write(graph, [&](graph::WriteScope& s) -> graph::Result<void> {
        for (uint64_t i = 0; i < batch; ++i) {
          QF_ASSIGN_OR_RETURN(uint64_t id,
                              txn::create_node(*graph.store, s.txn, labels, props_of(done + i)));
          s.node_created(id);
        }
        return {};
      });
      if (!r) throw std::runtime_error(r.error().to_string());
      done += batch;
    }
  }
  ~Fixture() {
    graph = graph::Graph{};
    std::filesystem::remove_all(dir);
  }

  // A fresh node cache, as after opening the database.
  void reset_cache() { graph.node_columns = std::make_shared<columns::ColumnCache>(); }

  graph::Result<void> update(uint64_t id, uint64_t seed) {
    return graph::write(graph, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(txn::update_node(*graph.store, s.txn, id, props_of(seed)));
      s.node_updated(id);
      return {};
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FullBuild(benchmark::State& state) {
  Fixture& f = fixture();
  double seconds = 0, peak = 0, kept = 0;
  size_t rows = 0;
  for (auto _ : state) {
    f.reset_cache();
    uint64_t before = status_kib("RssAnon");
    PeakSampler sampler;
    auto start = std::chrono::steady_clock::now();
    {
      auto view = f.graph.node_columns->refresh(*f.graph.store);
      if (!view) {
        state.SkipWithError(view.error().to_string().c_str());
        return;
      }
      rows = view->set().row_count();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = mib(sampler.finish() - before);
    ::malloc_trim(0);  // what the set keeps, not what the allocator caches
    kept = mib(status_kib("RssAnon") - before);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["build_s"] = seconds;
  state.counters["peak_anon_MiB"] = peak;
  state.counters["kept_anon_MiB"] = kept;
}

void BM_RefreshAfterUpdates(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset_cache();
  if (!f.graph.node_columns->refresh(*f.graph.store)) {
    state.SkipWithError("build failed");
    return;
  }
  auto full_start = std::chrono::steady_clock::now();
  f.reset_cache();
  (void)f.graph.node_columns->refresh(*f.graph.store);
  double full =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - full_start).count();

  const uint64_t updates = 1000;
  uint64_t seed = 7;
  double refresh = 0;
  columns::ColumnSet::Counters reads;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint64_t i = 0; i < updates; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      if (auto r = f.update((seed >> 33) % f.nodes, seed); !r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
    auto before = f.graph.node_columns->refresh_counters();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    { auto view = f.graph.node_columns->refresh(*f.graph.store); }
    refresh = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto after = f.graph.node_columns->refresh_counters();
    reads.ids_read = after.ids_read - before.ids_read;
    reads.chunks = after.chunks - before.chunks;
  }
  state.counters["ids_reread"] = static_cast<double>(reads.ids_read);
  state.counters["read_chunks"] = static_cast<double>(reads.chunks);
  state.counters["refresh_ms"] = refresh * 1e3;
  state.counters["full_build_ms"] = full * 1e3;
  state.counters["full_over_refresh"] = refresh > 0 ? full / refresh : 0;
}

void BM_WriteLoopBounded(benchmark::State& state) {
  Fixture& f = fixture();
  const uint64_t updates = env_count("QF_BENCH_UPDATES", 10000000);
  uint64_t before = 0, after = 0;
  size_t largest_log = 0;
  for (auto _ : state) {
    f.reset_cache();
    // The set exists: the log may hold up to its row count.
    (void)f.graph.node_columns->refresh(*f.graph.store);
    ::malloc_trim(0);
    before = status_kib("RssAnon");
    const uint64_t per_txn = 1000;
    for (uint64_t i = 0; i < updates; i += per_txn) {
      auto r = graph::write(f.graph, [&](graph::WriteScope& s) -> graph::Result<void> {
        for (uint64_t j = i; j < std::min(updates, i + per_txn); ++j) {
          uint64_t id = j % f.nodes;
          QF_TRY(txn::update_node(*f.graph.store, s.txn, id, props_of(j)));
          s.node_updated(id);
        }
        return {};
      });
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      largest_log = std::max(largest_log, f.graph.node_columns->dirty_count());
    }
    ::malloc_trim(0);
    after = status_kib("RssAnon");
  }
  auto& cache = *f.graph.node_columns;
  state.counters["updates"] = static_cast<double>(updates);
  state.counters["rss_anon_before_MiB"] = mib(before);
  state.counters["rss_anon_after_MiB"] = mib(after);
  state.counters["largest_log_ids"] = static_cast<double>(largest_log);
  state.counters["log_limit_ids"] = static_cast<double>(cache.dirty_limit());
  state.counters["unbounded_log_MiB"] = static_cast<double>(updates) * 8 / (1 << 20);
}

}  // namespace

BENCHMARK(BM_FullBuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAfterUpdates)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLoopBounded)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
