// Variable sets of expressions: scoping of comprehensions, quantifiers,
// REDUCE and pattern comprehensions.
#include <gtest/gtest.h>

#include <set>

#include "binding/variables.h"
#include "parser/expr_text_util.h"

namespace quilfen::binding {
namespace {

// Parses the text and collects into a set that starts empty, so the result holds just what this
// one call added. Copying into a sorted std::set makes the comparison independent of the order in
// which VariableSet iterates.
std::set<std::string> vars(std::string_view text) {
  VariableSet out;
  collect_variables(expr_testing::expr_of(text), out);
  return {out.begin(), out.end()};
}

TEST(CollectVariables, Table) {
  using S = std::set<std::string>;
  // A bound name is hidden in the body of its construct but not in the part evaluated before the
  // binding. In "[x IN x | x]" the list is read outside the scope, so x counts, and the initial
  // value in "acc = acc" counts for the same reason. In "percentileCont(n.x, m.p)" the second
  // argument adds nothing, so m is missing from the expected set.
  const std::pair<const char*, S> cases[] = {
      {"n.name", {"n"}},
      {"n", {"n"}},
      {"n:Person", {"n"}},
      {"$p", {}},
      {"count(*)", {}},
      {"42", {}},
      {"size(coalesce(a.x, b.y))", {"a", "b"}},
      {"[x IN xs WHERE x > y | x + z]", {"xs", "y", "z"}},
      {"[x IN x | x]", {"x"}},
      {"any(v IN list WHERE v.age > min)", {"list", "min"}},
      {"reduce(acc = 0, x IN xs | acc + x * k)", {"xs", "k"}},
      {"reduce(acc = acc, x IN xs | acc + x)", {"acc", "xs"}},
      {"[(a)-[r]->(b) WHERE b.age > k | b.name]", {"a", "k"}},
      {"[p = (a)-->(b) | length(p)]", {"a"}},
      {"[()-[r]->(b) | b]", {}},
      {"percentileCont(n.x, m.p)", {"n"}},
      {"count(DISTINCT n.x)", {"n"}},
      {"[x IN xs | [y IN x.items | y + x + w]]", {"xs", "w"}},
      // A bound name still counts where it also occurs outside the scope.
      {"[x IN xs | x] + x", {"xs", "x"}},
      {"CASE s WHEN a THEN b ELSE c END", {"s", "a", "b", "c"}},
      {"l[i..j][k]", {"l", "i", "j", "k"}},
      {"NOT a IS NULL AND b IS NOT NULL", {"a", "b"}},
      {"{k: v, j: $p}", {"v"}},
      // Property maps inside a pattern comprehension read variables too.
      {"[(a)-[r {w: q}]->(b {x: c.y}) | b]", {"a", "q", "c"}},
      {"[(a {x: a.y})-->(b {x: b.z}) | 1]", {"a"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vars(text), want) << text;
}

// The call must merge into its output rather than clear it: z is unrelated to the expression and
// stays, n is found again without harm, and m is new.
TEST(CollectVariables, AddsToWhatIsThere) {
  VariableSet out{"z", "n"};
  collect_variables(expr_testing::expr_of("n.x + m"), out);
  EXPECT_EQ(out, (VariableSet{"z", "n", "m"}));
}

}  // namespace
}  // namespace quilfen::binding
