// Evaluations per second of a filter over cached entities, and the heap
// allocations each evaluation makes.
//
//   n.a + n.b * 2 > 10 AND n.c STARTS WITH 'x'
//
// evaluated over a row whose slot holds a node id, for 1024 nodes whose
// properties sit in the statement's entity cache (a writing statement) or
// property cache (a read-only statement, after a first read). The result
// is a boolean, which needs no allocation, so every allocation counted is
// the evaluator's own. A counting operator new in this binary reports
// allocs/eval; the second benchmark leaves out the STARTS WITH call to show
// the evaluator and operators alone.
// This binary replaces operator new and delete with a counting malloc/free
// pair; GCC does not see through the replacement and reports the pair as
// mismatched where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/row/row.h"
#include "graph/graph.h"
#include "graph/store.h"
#include "graph/txn/txn.h"
#include "json/reader.h"
#include "parser/expr_grammar.h"
#include "parser/lexer.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quilfen::expr {
namespace {

constexpr uint64_t kNodes = 1024;

parser::Expr parse(std::string_view text) {
  auto tokens = parser::lex(text);
  auto r = parser::expr_parse_tokens(text, *tokens);
  return std::move(*r.expr);
}

// A store with kNodes nodes {a: i % 7, b: i % 5, c: "x..." or "y..."}.
struct Fixture {
  std::string dir;
  std::unique_ptr<graph::Graph> graph;
  std::vector<uint64_t> ids;
  std::vector<Value> props;

  Fixture() {
    char tmpl[] = "/tmp/qf_eval_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto store = *graph::open_store(dir, uint64_t{1} << 28);
    graph = std::make_unique<graph::Graph>(graph::Graph::over(store));
    auto txn = store->begin_write();
    std::vector<std::string> labels{"N"};
    for (uint64_t i = 0; i < kNodes; ++i) {
      std::string text = "{\"a\": " + std::to_string(i % 7) + ", \"b\": " + std::to_string(i % 5) +
                         ", \"c\": \"" + (i % 2 ? "xyz" : "yzx") + std::to_string(i) + "\"}";
      props.push_back(*json::parse(text));
      ids.push_back(*txn::create_node(*store, *txn, labels, props.back()));
    }
    (void)txn->commit();
  }
  ~Fixture() {
    graph.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const char* text) {
  Fixture& f = fixture();
  const bool entity_cache = state.range(0) == 0;
  state.SetLabel(entity_cache ? "entity cache" : "property cache");
  StatementCaches caches;
  std::unique_ptr<EntityCacheGuard> entities;
  std::unique_ptr<PropertyCacheGuard> properties;
  if (entity_cache) {
    entities = std::make_unique<EntityCacheGuard>(&caches);
    for (uint64_t i = 0; i < kNodes; ++i) cache_node(&caches, f.ids[i], {"N"}, f.props[i]);
  } else {
    properties = std::make_unique<PropertyCacheGuard>(&caches);
    for (uint64_t id : f.ids) (void)node_properties(&caches, *f.graph, nullptr, id);
  }
  parser::Expr expr = parse(text);
  auto layout = std::make_shared<binding::SlotLayout>();
  layout->add("n");
  row::Row row(layout);
  EvalContext ctx;
  ctx.graph = f.graph.get();
  ctx.caches = &caches;
  row.set_slot(0, RowSlot::node(f.ids[0]));
  auto first = eval(ctx, row, expr);
  if (!first) {
    state.SkipWithError(("evaluation fails: " + first.error()).c_str());
    return;
  }
  uint64_t trues = 0;
  uint64_t i = 0;
  uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    row.set_slot(0, RowSlot::node(f.ids[i++ % kNodes]));
    auto r = eval(ctx, row, expr);
    trues += r && r->is_bool() && r->as_bool();
  }
  uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  benchmark::DoNotOptimize(trues);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/eval"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_FilterWithStartsWith(benchmark::State& state) {
  run(state, "n.a + n.b * 2 > 10 AND n.c STARTS WITH 'x'");
}
BENCHMARK(BM_FilterWithStartsWith)->Arg(0)->Arg(1);

void BM_FilterArithmeticOnly(benchmark::State& state) {
  run(state, "n.a + n.b * 2 > 10 AND n.c >= 'x'");
}
BENCHMARK(BM_FilterArithmeticOnly)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quilfen::expr

BENCHMARK_MAIN();
