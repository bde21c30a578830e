// The kinds an expression over one property gives without failing, against
// the evaluator: random expressions of concatenations, text functions,
// toString, arithmetic and tests over a.x, each asked with the kinds of a
// random pool of values a.x may hold; wherever no failure is claimed, every
// value of the pool must evaluate without error to a value of a claimed kind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exec/expr/never_fails.h"
#include "exec/expr/var_map.h"
#include "expr/eval_test_util.h"

namespace quilfen::expr {
namespace {

using testing::J;
using testing::parse_expr;
using testing::show;

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string expr(int depth) {
    if (depth == 0 || pick(10) < 3) return leaf();
    auto sub = [&] { return expr(depth - 1); };
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: return "(" + sub() + " + " + sub() + ")";
      case 3: {
        static const char* fns[] = {"toUpper", "toLower", "trim", "ltrim", "rtrim", "toString"};
        return std::string(fns[pick(6)]) + "(" + sub() + ")";
      }
      case 4: {
        static const char* ops[] = {"-", "*", "/", "="};
        return "(" + sub() + " " + ops[pick(4)] + " " + sub() + ")";
      }
      case 5: return "(" + sub() + " IS NULL)";
      case 6: return "size(" + sub() + ")";
      default: return "[" + sub() + "]";
    }
  }

 private:
  std::string leaf() {
    static const char* literals[] = {"'!'", "''", "1", "2.5", "null", "true", "[1]"};
    if (pick(2) == 0) return literals[pick(7)];
    return "a.x";
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
};

TEST(KindsNeverFailing, NoClaimedFailureOnAnyValueOfTheKinds) {
  const std::vector<std::string> pool = {"\"s\"", "\"\"", "1",    "-1",     "9223372036854775807",
                                         "2.5",   "true", "null", "[1, 2]", "{\"k\": 1}"};
  std::mt19937 rng(3);
  Generator gen(9);
  EvalContext ctx;
  size_t claimed = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = gen.expr(3);
    const parser::Expr e = parse_expr(text);
    // A random part of the pool: the values a.x holds.
    std::vector<Value> values;
    KindSet kinds = 0;
    for (const std::string& v : pool) {
      if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) continue;
      values.push_back(J(v));
      kinds |= kind_bit(values.back().kind());
    }
    const std::optional<KindSet> out = kinds_never_failing(e, kinds);
    if (!out) continue;
    ++claimed;
    for (const Value& v : values) {
      VarMap vars;
      ValueMap m;
      m.set("x", v);
      vars.bind("a", RowSlot(Value::map(std::move(m))));
      const EvalResult r = eval(ctx, vars, e);
      ASSERT_TRUE(r.has_value()) << text << " with a.x = " << json::to_string(v) << ": " << show(r);
      EXPECT_NE(*out & kind_bit(r->kind()), 0) << text << " with a.x = " << json::to_string(v);
    }
  }
  // The claims are many: the rule is exercised, not only refused.
  EXPECT_GT(claimed, 500u);
}

}  // namespace
}  // namespace quilfen::expr
