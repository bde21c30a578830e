// Cost of copying, comparing and writing query values.
//
// Copies of strings, lists and maps share their content, so every copy
// should cost about the same as a scalar copy (one reference-count
// increment); comparisons walk the content.
#include <benchmark/benchmark.h>

#include <string>

#include "exec/expr/compare.h"
#include "exec/expr/value_model.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::expr {
namespace {

Value sample(int kind) {
  switch (kind) {
    case 0: return Value::integer(42);
    case 1: return Value::string(std::string(40, 'x'));
    case 2: {
      ValueList l;
      for (int i = 0; i < 16; ++i) l.push_back(Value::integer(i));
      return Value::list(std::move(l));
    }
    default: {
      ValueMap m;
      for (int i = 0; i < 16; ++i) m.set("key" + std::to_string(i), Value::real(i + 0.5));
      return Value::map(std::move(m));
    }
  }
}

const char* kKindNames[] = {"scalar", "string", "list16", "map16"};

void BM_Copy(benchmark::State& state) {
  Value v = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kKindNames[state.range(0)]);
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy)->DenseRange(0, 3);

// Two equal values with separate storage, so nothing short-cuts on identity.
void BM_CompareEqual(benchmark::State& state) {
  Value a = sample(static_cast<int>(state.range(0)));
  Value b = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kKindNames[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(values_equal(a, b));
    benchmark::DoNotOptimize(order_values(a, b));
  }
}
BENCHMARK(BM_CompareEqual)->DenseRange(0, 3);

void BM_CompareMixedNumbers(benchmark::State& state) {
  Value a = Value::uint(9007199254740993u);
  Value b = Value::real(9007199254740992.0);
  for (auto _ : state) benchmark::DoNotOptimize(compare_values(a, b));
}
BENCHMARK(BM_CompareMixedNumbers);

void BM_GroupKey(benchmark::State& state) {
  Value v = sample(static_cast<int>(state.range(0)));
  state.SetLabel(kKindNames[state.range(0)]);
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_value_group_key(v, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GroupKey)->DenseRange(0, 3);

std::string document(int records = 1000) {
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"node \"number\" )" + std::to_string(i) +
            R"(","score":)" + std::to_string(i * 0.37) +
            R"(,"tags":["a","b\n",null,true],"nested":{"z":-1,"a":1e-7}})";
  }
  return text + "]";
}

void BM_JsonWrite(benchmark::State& state) {
  Value v = *json::parse(document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonWrite);

// Parsing includes dropping the parsed value, as every caller does.
void parse_bytes(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Argument: records in the document (about 110 bytes each).
void BM_JsonParse(benchmark::State& state) {
  parse_bytes(state, document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_JsonParse)->Arg(1000)->Arg(100000);

// Property maps of long plain strings, keys already in order.
void BM_JsonParseLongStrings(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i) text += ',';
    text += R"({"body":")" + std::string(400, 'a' + i % 26) + R"(","title":"title of document )" +
            std::to_string(i) + R"("})";
  }
  parse_bytes(state, text + "]");
}
BENCHMARK(BM_JsonParseLongStrings);

// Long lists of numbers, as embeddings arrive.
void BM_JsonParseNumbers(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += i % 2 ? std::to_string(i) : std::to_string(i * 0.001 - 17.5);
  }
  parse_bytes(state, text + "]");
}
BENCHMARK(BM_JsonParseNumbers);

}  // namespace
}  // namespace quilfen::expr

BENCHMARK_MAIN();
