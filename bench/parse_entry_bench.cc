// Front-end costs per query text: lexing, the nesting pre-scan, and the
// whole parse entry for an ordinary query (inline) and for a nested one
// (parsed on the deep-stack thread).
#include <benchmark/benchmark.h>

#include <string>

#include "parser/lexer.h"
#include "parser/parse.h"

namespace {

using namespace quilfen::parser;

const std::string kOrdinary =
    "MATCH (p:Person {name: $name})-[:KNOWS*1..3]->(f:Person) "
    "WHERE f.age > 30 AND f.city STARTS WITH 'Ber' "
    "RETURN f.name AS name, count(*) AS n ORDER BY n DESC LIMIT 10";

std::string nested(int depth) {
  return "RETURN " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

void BM_Lex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lex(kOrdinary));
}
BENCHMARK(BM_Lex);

void BM_PreScan(benchmark::State& state) {
  auto tokens = *lex(kOrdinary);
  for (auto _ : state) benchmark::DoNotOptimize(estimate_nesting(tokens));
}
BENCHMARK(BM_PreScan);

void BM_ParseOrdinary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(kOrdinary));
}
BENCHMARK(BM_ParseOrdinary);

void BM_ParseNested(benchmark::State& state) {
  const std::string text = nested(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(text));
}
BENCHMARK(BM_ParseNested)->Arg(3)->Arg(100)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
