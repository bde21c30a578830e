// Storage engine benchmarks.
//
//   BM_BulkCreate      nodes (3 properties, 2 labels) and twice as many edges
//                      created in one write transaction, against raw LMDB
//                      puts of the same record bytes (counter raw_ratio).
//   BM_GetNode / BM_NodeLabels / BM_OutAdjacency
//                      point reads on a database holding 10, 1k or 100k
//                      labels; NodeLabels also runs with the id-to-name cache
//                      dropped before every read (the uncached scan).
//   BM_GetNodeLarge    get_node of a node holding 10, 100 or 1000 string,
//                      integer and float properties (record decoding cost);
//                      BM_SerializeLarge encodes the same record.
//   BM_UniqueInsert    node inserts under a unique constraint, at two sizes,
//                      to show the per-node cost stays flat.
//
// QF_BENCH_NODES sets the bulk size (default 1000000).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/store.h"
#include "graph/txn/txn.h"

namespace {

using namespace quilfen;

// mkdtemp writes the unique suffix over the X's in place, so tmpl has to be a writable array
// rather than a pointer to a literal. It returns that same array, which the std::string result
// copies before tmpl goes out of scope.
std::string temp_dir() {
  char tmpl[] = "/tmp/qf_bench_XXXXXX";
  return ::mkdtemp(tmpl);
}

uint64_t bulk_size() {
  const char* s = std::getenv("QF_BENCH_NODES");
  return s ? std::strtoull(s, nullptr, 10) : 1000000;
}

// Transactions begun on the store are declared after the TempStore, so they end before it closes.
struct TempStore {
  std::string dir = temp_dir();
  std::shared_ptr<graph::GraphStore> store;
  TempStore() {
    store = *graph::open_store(dir, uint64_t{16} << 30);
    // With MDB_NOSYNC a commit does not flush to disk, so the timings reflect CPU and page work
    // rather than the disk's sync speed, for engine and raw puts alike.
    mdb_env_set_flags(store->env(), MDB_NOSYNC, 1);
  }
  ~TempStore() {
    // Drops the store before its directory is deleted; the other order would remove files that
    // LMDB still has mapped.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Keys are appended in ascending order. The raw loop in BM_BulkCreate also numbers them by that
// order (age 0, name 1, score 2), so adding or reordering a key changes the index keys it writes.
Value node_props(uint64_t i) {
  ValueMap m;
  m.push_back_sorted("age", Value::uint(i % 90));
  m.push_back_sorted("name", Value::string("person" + std::to_string(i)));
  m.push_back_sorted("score", Value::real(static_cast<double>(i) / 7));
  return Value::map(std::move(m));
}

Value edge_props(uint64_t i) {
  ValueMap m;
  m.push_back_sorted("w", Value::uint(i % 10));
  return Value::map(std::move(m));
}

// Loads the same graph three times: through the engine, as bare record puts, and as the full set
// of puts. The engine goes first because the later two divide its times by their own; a
// raw_node_ratio of 3 means that the engine took three times as long as the plain puts.
void BM_BulkCreate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const uint64_t n = bulk_size();
  for (auto _ : state) {
    std::vector<std::string> labels[4] = {
        {"Person", "User"}, {"Person", "Admin"}, {"Company", "User"}, {"Company", "Admin"}};
    // Label ids in order of first use: Person 0, User 1, Admin 2, Company 3.
    const uint32_t label_ids[4][2] = {{0, 1}, {0, 2}, {3, 1}, {3, 2}};
    double node_s, edge_s;
    {
      TempStore ts;
      const graph::GraphStore& store = *ts.store;
      // The raw runs use the same seed and draw s before d in the same way, which gives them
      // identical edge endpoints.
      std::mt19937_64 rng(7);
      auto txn = store.begin_write();
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < n; ++i)
        if (!txn::create_node(store, *txn, labels[i % 4], node_props(i)))
          state.SkipWithError("node");
      auto t1 = Clock::now();
      for (uint64_t i = 0; i < 2 * n; ++i) {
        uint64_t s = rng() % n, d = rng() % n;
        if (!txn::create_edge(store, *txn, s, d, i % 2 ? "KNOWS" : "WORKS_AT", edge_props(i)))
          state.SkipWithError("edge");
      }
      auto t2 = Clock::now();
      if (!txn->commit()) state.SkipWithError("commit");
      node_s = secs(t0, t1);
      edge_s = secs(t1, t2);
      state.counters["nodes_per_s"] = n / node_s;
      state.counters["edges_per_s"] = 2 * n / edge_s;
      state.counters["commit_s"] = secs(t2, Clock::now());
    }
    // Raw LMDB puts: only the record bytes (raw_*), then every key and
    // value the engine writes, in the same order (layout_*).
    for (bool full : {false, true}) {
      TempStore raw;
      const graph::GraphStore& rs = *raw.store;
      std::mt19937_64 rng(7);
      auto txn = rs.begin_write();
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < n; ++i) {
        const uint32_t* ids = label_ids[i % 4];
        Value props = node_props(i);
        graph::NodeRecord rec{{ids[0], ids[1]}, *txn::encode_props(props)};
        txn->put(rs.nodes, graph::id_key(i), *rec.serialize());
        if (!full) continue;
        // Each label adds one label entry and three property entries: with the record that makes 1
        // + 2 * 4 = 9 puts a node, against 1 in the raw_ pass.
        for (int l = 0; l < 2; ++l) {
          txn->put(rs.label_idx, graph::label_idx_key(ids[l], i), {});
          uint32_t pk = 0;
          for (const auto& [k, v] : props.as_map())
            txn->put(rs.node_prop_idx,
                     graph::node_prop_index_key(ids[l], pk++, *index::encode_value(v), i), {});
        }
      }
      auto t1 = Clock::now();
      for (uint64_t i = 0; i < 2 * n; ++i) {
        uint64_t s = rng() % n, d = rng() % n;
        // Type ids follow first use as well: edge 0 is WORKS_AT, so that type is 0 and KNOWS is 1.
        uint32_t type = i % 2 ? 1 : 0;
        graph::EdgeRecord rec{s, d, type, *txn::encode_props(edge_props(i))};
        txn->put(rs.edges, graph::id_key(i), *rec.serialize());
        if (!full) continue;
        txn->put(rs.type_idx, graph::type_idx_key(type, i), {});
        auto out = graph::AdjEntry{type, d, i}.encode();
        txn->put(rs.out_adj, graph::id_key(s), std::string_view(out.data(), 20));
        auto in = graph::AdjEntry{type, s, i}.encode();
        txn->put(rs.in_adj, graph::id_key(d), std::string_view(in.data(), 20));
      }
      auto t2 = Clock::now();
      std::string p = full ? "layout_" : "raw_";
      state.counters[p + "nodes_per_s"] = n / secs(t0, t1);
      state.counters[p + "edges_per_s"] = 2 * n / secs(t1, t2);
      state.counters[p + "node_ratio"] = node_s / secs(t0, t1);
      state.counters[p + "edge_ratio"] = edge_s / secs(t1, t2);
    }
  }
}

// A database with `labels` distinct labels, 10000 nodes carrying two each,
// and 4 out-edges per node.
struct ReadFixture {
  TempStore ts;
  uint64_t nodes = 10000;
  explicit ReadFixture(int labels) {
    const graph::GraphStore& store = *ts.store;
    auto txn = store.begin_write();
    // All label ids are made up front, because 10000 nodes with two labels can use at most 20000
    // of the 100000 in the largest case.
    for (int l = 0; l < labels; ++l)
      store.get_or_create_label_id(*txn, "Label" + std::to_string(l));
    for (uint64_t i = 0; i < nodes; ++i) {
      std::vector<std::string> ls = {"Label" + std::to_string(i % labels),
                                     "Label" + std::to_string((i * 7919) % labels)};
      txn::create_node(store, *txn, ls, node_props(i));
    }
    // Edge i and edge i + 10000 share both endpoints: edges 1, 10001, 20001 and 30001 all run from
    // node 1 to node 31. A node's four out-edges therefore lead to one neighbour.
    for (uint64_t i = 0; i < nodes * 4; ++i)
      txn::create_edge(store, *txn, i % nodes, (i * 31) % nodes, "R", edge_props(i));
    txn->commit();
  }
};

// Builds each database once per label count and keeps it until the process exits. The framework
// may call a benchmark function repeatedly while it settles the iteration count, and three read
// benchmarks share these databases.
ReadFixture& fixture(int labels) {
  static std::map<int, std::unique_ptr<ReadFixture>> cache;
  auto& f = cache[labels];
  if (!f) f = std::make_unique<ReadFixture>(labels);
  return *f;
}

void BM_GetNode(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  uint64_t i = 0;
  for (auto _ : state) {
    // 7 has no common factor with 10000, so the reads step through every node before one repeats:
    // 0, 7, ..., 9996, then 3.
    auto rec = node::get_node(*f.ts.store, (i++ * 7) % f.nodes);
    benchmark::DoNotOptimize(rec);
  }
}

// Five digits of padding keep the generated keys in ascending order; unpadded, key_10 would sort
// before key_2. The types rotate, so a count of 10 gives 4 integers, 3 strings and 3 floats.
Value large_props(int count) {
  ValueMap m;
  for (int j = 0; j < count; ++j) {
    std::string key = fmt::format("key_{:05d}", j);
    if (j % 3 == 0)
      m.push_back_sorted(key, Value::uint(j * 1000003ull));
    else if (j % 3 == 1)
      m.push_back_sorted(key, Value::string(fmt::format("value {}", j)));
    else
      m.push_back_sorted(key, Value::real(j / 4.0));
  }
  return Value::map(std::move(m));
}

void BM_GetNodeLarge(benchmark::State& state) {
  TempStore ts;
  const graph::GraphStore& store = *ts.store;
  std::vector<std::string> labels = {"P"};
  auto txn = store.begin_write();
  auto id = txn::create_node(store, *txn, labels, large_props(static_cast<int>(state.range(0))));
  // get_node is given no transaction, so the node has to be committed before the loop can read it.
  if (!id || !txn->commit()) return state.SkipWithError("setup");
  size_t bytes = 0;
  for (auto _ : state) {
    auto rec = node::get_node(store, *id);
    bytes += (*rec)->props.size();
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The properties are encoded once, before the loop; the timed part is serialize() alone.
void BM_SerializeLarge(benchmark::State& state) {
  graph::NodeRecord rec{{0}, *txn::encode_props(large_props(static_cast<int>(state.range(0))))};
  for (auto _ : state) {
    auto out = rec.serialize();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.props.size()));
}

void BM_NodeLabels(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  bool cached = state.range(1) != 0;
  uint64_t i = 0;
  for (auto _ : state) {
    // The drop sits inside the timed loop, so its own cost is part of the uncached figure.
    if (!cached) f.ts.store->clear_name_cache();
    auto names = node::node_labels(*f.ts.store, (i++ * 7) % f.nodes);
    benchmark::DoNotOptimize(names);
  }
}

void BM_OutAdjacency(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  uint64_t i = 0;
  for (auto _ : state) {
    auto adj = f.ts.store->out_adjacency((i++ * 7) % f.nodes);
    benchmark::DoNotOptimize(adj);
  }
}

// Times only the inserts: the index exists before the first node, and the transaction is left
// uncommitted. A total of 2 s for 100000 nodes reports 20 us_per_node.
void BM_UniqueInsert(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    TempStore ts;
    const graph::GraphStore& store = *ts.store;
    auto txn = store.begin_write();
    index::create_node_index(store, *txn, "U", "k", 1);
    std::vector<std::string> labels = {"U"};
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      ValueMap m;
      // Scatters the keys without repeating one: the multiplier ends in 1 and so shares no factor
      // with 4n, which has only the factors 2 and 5 at both registered sizes. Keys thus arrive out
      // of order but do not collide. Another n needs the same check.
      m.push_back_sorted("k", Value::uint(i * 2654435761u % (n * 4)));
      m.push_back_sorted("s", Value::string("v" + std::to_string(i)));
      if (!txn::create_node(store, *txn, labels, Value::map(std::move(m))))
        state.SkipWithError("dup");
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_node"] = s * 1e6 / n;
  }
}

BENCHMARK(BM_BulkCreate)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GetNode)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_GetNodeLarge)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SerializeLarge)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_NodeLabels)
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({100000, 0});
BENCHMARK(BM_OutAdjacency)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UniqueInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
