// Front-end costs per query text: lexing, the nesting pre-scan, and the
// whole parse entry for an ordinary query (inline), for a nested one and for
// a long UNION chain (both parsed on the deep-stack thread). The last cases
// parse, copy and destroy expressions nested far deeper than the caller's
// stack holds, so that every level beyond it runs on stack segments.
#include <benchmark/benchmark.h>

#include <string>

#include "base/stack_guard.h"
#include "parser/expr_grammar.h"
#include "parser/lexer.h"
#include "parser/parse.h"

namespace {

using namespace quilfen::parser;
namespace base = quilfen::base;
using base::kStackGuardMinimum;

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

std::string union_chain(int links) {
  std::string text = "RETURN 0 AS x";
  for (int i = 1; i <= links; ++i) text += " UNION RETURN " + std::to_string(i) + " AS x";
  return text;
}

void BM_ParseUnionChain(benchmark::State& state) {
  const std::string text = union_chain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse_query(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseUnionChain)->Arg(10)->Arg(100)->Arg(1000)->Complexity();

// `depth` nested parentheses around a NOT: one tree level per parenthesis.
std::string nested_expression(int depth) {
  return std::string(depth, '(') + "NOT x" + std::string(depth, ')');
}

// The expression grammar straight on the benchmark's own (8 MiB) stack.
void BM_ParseDeepExpressionOnSegments(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::string text = nested_expression(depth);
  auto tokens = lex(text);
  for (auto _ : state) {
    auto r = expr_parse_tokens(text, *tokens);
    if (!r.expr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(depth);
}
BENCHMARK(BM_ParseDeepExpressionOnSegments)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The same on a thread whose stack holds the whole nest.
void BM_ParseDeepExpressionOnDeepStack(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::string text = nested_expression(depth);
  auto tokens = lex(text);
  for (auto _ : state) {
    auto r = base::run_on_deep_stack([&] { return expr_parse_tokens(text, *tokens); });
    if (!r || !r->expr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(depth);
}
BENCHMARK(BM_ParseDeepExpressionOnDeepStack)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Recurses until less than the guard's minimum of stack is left, then runs f
// there: every guarded call f makes needs a segment of its own.
template <class F>
[[gnu::noinline]] void at_stack_limit(F& f) {
  volatile char pad[4096];
  pad[0] = 0;
  if (base::stack_remaining() < kStackGuardMinimum) {
    f();
  } else {
    at_stack_limit(f);
  }
  benchmark::DoNotOptimize(pad[0]);
}

// A call of 1000 arguments copied where the stack is nearly used up.
void BM_CopyWideExpressionAtStackLimit(benchmark::State& state) {
  std::vector<Expr> args;
  for (int i = 0; i < 1000; ++i) args.push_back(Expr::variable("x"));
  const Expr wide = Expr::call("f", std::move(args));
  auto copy = [&] {
    for (auto _ : state) {
      Expr copy(wide);
      benchmark::DoNotOptimize(copy);
    }
  };
  at_stack_limit(copy);
}
BENCHMARK(BM_CopyWideExpressionAtStackLimit);

// A deep chain of NOTs: copied (recursive, guarded) and destroyed.
void BM_CopyDeepExpression(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  Expr e = Expr::variable("x");
  for (int i = 0; i < depth; ++i) e = Expr::Not{std::move(e)};
  for (auto _ : state) {
    Expr copy(e);
    benchmark::DoNotOptimize(copy);
  }
  state.SetComplexityN(depth);
}
BENCHMARK(BM_CopyDeepExpression)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
