// Planning and execution: each input is parsed, then run on both read
// pipelines (the default choice and the row pipeline alone) against a small
// fixed graph. A statement that changed the graph is followed by putting the
// graph back, so every input meets the same data.
//
// Statements that reach outside the database (COPY, EXPORT and IMPORT
// DATABASE) and constraints (which could refuse the fixed graph) are not
// run, and neither are inputs with numbers of more than three digits: a
// range or a repetition of a million elements is a slow query, not a fault.
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "csr/state.h"
#include "exec/mod/row_pipeline.h"
#include "exec/mod/run_query.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/store.h"
#include "parser/parse.h"

namespace {

using namespace quilfen;

constexpr std::string_view kFixedGraph =
    "CREATE (a:P {name: 'a', age: 30, tags: [1, 2]}), (b:P:Q {name: 'b', age: 20}), "
    "(c:Q {name: 'c'}), (d {x: 1.5}), (e:P {name: 'e', age: null}), "
    "(a)-[:K {w: 1}]->(b), (b)-[:K {w: 2}]->(c), (c)-[:L]->(a), (a)-[:K {w: 3}]->(a), "
    "(b)-[:L]->(d), (d)-[:K]->(e), (a)-[:K {w: 4}]->(b)";

uint64_t data_version(const graph::Graph& g) { return g.csr->data_version.load(); }

// One statement of its own, as a method's frame runs one (no interrupt).
exec::ExecResult run(graph::Graph& g, std::string_view text) {
  const graph::StatementContext ctx(g);
  return exec::run_query(ctx, text, exec::Params{});
}

struct Fixture {
  graph::Graph graph;
  uint64_t version = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    char dir[] = "/tmp/fuzz_query_XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    auto store = graph::open_store(dir, uint64_t{1} << 30);
    if (!store) abort();
    mdb_env_set_flags((*store)->env(), MDB_NOSYNC, 1);
    auto* fx = new Fixture{graph::Graph::over(*store)};
    if (!run(fx->graph, kFixedGraph)) abort();
    fx->version = data_version(fx->graph);
    return fx;
  }();
  return *f;
}

bool not_run(const parser::Statement& s) {
  if (s.is<parser::Statement::Copy>() || s.is<parser::Statement::ExportDatabase>() ||
      s.is<parser::Statement::ImportDatabase>() || s.is<parser::Statement::CreateConstraint>()) {
    return true;
  }
  if (const auto* p = s.as<parser::Statement::Pipeline>()) {
    for (const parser::Statement& inner : p->statements) {
      if (not_run(inner)) return true;
    }
  }
  return false;
}

bool has_long_number(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 3) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (has_long_number(text)) return 0;
  auto parsed = parser::parse_query(text);
  if (!parsed || not_run(parsed->statement)) return 0;
  Fixture& fx = fixture();
  for (bool rows_only : {false, true}) {
    exec::RowPipelineOverride pipeline(rows_only);
    (void)run(fx.graph, text);
    if (data_version(fx.graph) != fx.version) {
      (void)run(fx.graph, "MATCH (n) DETACH DELETE n");
      if (!run(fx.graph, kFixedGraph)) abort();
      fx.version = data_version(fx.graph);
    }
  }
  return 0;
}
