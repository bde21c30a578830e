// Expression grammar: parse time of ordinary expressions and of deeply nested
// forms whose alternatives re-read a nested argument (an aggregate that turns
// out to be a call, a quantifier without WHERE, a comprehension that is a
// list literal). The nested families must grow polynomially with the depth.
#include <benchmark/benchmark.h>

#include <string>

#include "parser/expr_grammar.h"
#include "parser/lexer.h"

namespace {

using quilfen::parser::expr_parse_tokens;
using quilfen::parser::lex;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Lexes once, before the timed loop, so the figures cover parsing alone. Both the text and its
// tokens go to each parse, so both stay alive for the whole loop.
void parse_text(benchmark::State& state, const std::string& text) {
  auto tokens = lex(text);
  if (!tokens) {
    state.SkipWithError("lex failed");
    return;
  }
  for (auto _ : state) {
    auto r = expr_parse_tokens(text, *tokens);
    if (!r.expr) state.SkipWithError("parse failed");
    // Keeps the otherwise unused result from being optimised away.
    benchmark::DoNotOptimize(r);
  }
}

void BM_TypicalPredicate(benchmark::State& state) {
  parse_text(state,
             "n.age > 30 AND n.name STARTS WITH 'A' OR size([x IN n.tags WHERE x <> 'b' | "
             "toUpper(x)]) = 2 AND CASE WHEN n.score IS NULL THEN 0 ELSE n.score END >= $min");
}
BENCHMARK(BM_TypicalPredicate);

// Depth 2 gives "sum(sum(x, 1), 1)": the second argument, which shows that this is a call, comes
// only after the whole nested argument.
void BM_NestedAggregateThatIsACall(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  parse_text(state, repeat("sum(", d) + "x" + repeat(", 1)", d));
  // The depth is the N against which Complexity() fits the growth of the times. The fit is only
  // reported; bad growth does not fail the run.
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedAggregateThatIsACall)->RangeMultiplier(2)->Range(8, 256)->Complexity();

void BM_NestedQuantifierThatIsACall(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  // Depth 2 gives "any(x IN any(x IN xs))". With no WHERE, each level reads as a call whose
  // argument is an IN test.
  parse_text(state, repeat("any(x IN ", d) + "xs" + repeat(")", d));
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedQuantifierThatIsACall)->RangeMultiplier(2)->Range(8, 256)->Complexity();

void BM_NestedComprehensionThatIsAList(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  // Depth 2 gives "[x IN [x IN xs, 1], 1]"; the comma after the inner list rules out a
  // comprehension.
  parse_text(state, repeat("[x IN ", d) + "xs" + repeat(", 1]", d));
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedComprehensionThatIsAList)->RangeMultiplier(2)->Range(8, 256)->Complexity();

void BM_NestedPatternComprehensionThatIsAList(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  // Depth 2 gives "[({k: [({k: 1}), 1]}), 1]". Each "({k: ...})" could open a node pattern, but a
  // comma follows instead of a relationship, leaving a parenthesised map in a list.
  parse_text(state, repeat("[({k: ", d) + "1" + repeat("}), 1]", d));
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedPatternComprehensionThatIsAList)
    ->RangeMultiplier(2)
    ->Range(8, 256)
    ->Complexity();

void BM_NestedNotThatIsACall(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  // Depth 2 gives "NOT(NOT(x, 1), 1)", where the comma rules out negation of a parenthesised
  // expression.
  parse_text(state, repeat("NOT(", d) + "x" + repeat(", 1)", d));
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedNotThatIsACall)->RangeMultiplier(2)->Range(8, 256)->Complexity();

void BM_NestedParentheses(benchmark::State& state) {
  int d = static_cast<int>(state.range(0));
  parse_text(state, repeat("(", d) + "x" + repeat(")", d));
  state.SetComplexityN(d);
}
BENCHMARK(BM_NestedParentheses)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

void BM_LongSum(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  // Length rather than nesting: n operators join n + 1 operands, so n = 2 gives "a + a + a".
  parse_text(state, "a" + repeat(" + a", n));
  state.SetComplexityN(n);
}
BENCHMARK(BM_LongSum)->RangeMultiplier(4)->Range(16, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
