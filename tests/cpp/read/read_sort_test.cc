// Row sorting with and without a bound, and row projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "exec/expr/sort.h"
#include "exec/read/project_sort.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::read {
namespace {

using parser::Expr;

// Runs sort_rows, BoundedSorter and project_rows on rows built in memory, with no graph or plan
// behind them. The sort tests mostly turn a JSON list into rows through rows_of, sort them by x,
// and read the result back either as key texts or as input positions. Positions tell rows with
// equal keys apart, which the key texts can't do, so the randomized test uses them to check
// stability against std::stable_sort. The projection test builds its rows by hand and looks at
// which names survive. Text given to J must be valid JSON, since the parse result is dereferenced
// unchecked.
Value J(const char* text) { return *json::parse(text); }

std::shared_ptr<const binding::SlotLayout> layout_of(std::initializer_list<const char*> names) {
  auto layout = std::make_shared<binding::SlotLayout>();
  for (const char* n : names) layout->add(n);
  return layout;
}

// Rows binding x to each value and i to the row's input position.
std::vector<Row> rows_of(const std::vector<Value>& xs) {
  // All rows share this one layout, so x and i sit in the same slots in each of them.
  auto layout = layout_of({"x", "i"});
  std::vector<Row> rows;
  for (size_t i = 0; i < xs.size(); ++i) {
    Row r(layout);
    r.set("x", xs[i]);
    r.set("i", Value::uint(i));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<uint64_t> positions(const std::vector<Row>& rows) {
  std::vector<uint64_t> out;
  for (const Row& r : rows) out.push_back(r.get("i")->value()->as_uint());
  return out;
}

std::vector<parser::SortItem> by_x(bool ascending) {
  return {parser::SortItem{Expr::variable("x"), ascending}};
}

std::string x_texts(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += json::to_string(*r.get("x")->value()) + " ";
  return out;
}

TEST(SortRows, MixedTypesInTheTotalOrder) {
  auto xs = J("[1, null, \"a\", 2.5]").as_list();
  expr::EvalContext ctx;
  auto up = sort_rows(ctx, rows_of(xs), by_x(true), std::nullopt);
  ASSERT_TRUE(up);
  // Strings come before numbers and null comes last; 1 and 2.5 compare by value although one is an
  // integer. Descending order is the exact reverse, so null moves to the front.
  EXPECT_EQ(x_texts(*up), "\"a\" 1 2.5 null ");
  auto down = sort_rows(ctx, rows_of(xs), by_x(false), std::nullopt);
  ASSERT_TRUE(down);
  EXPECT_EQ(x_texts(*down), "null 2.5 1 \"a\" ");
}

TEST(SortRows, BoundOfZeroAndBoundBeyondTheInput) {
  auto xs = J("[3, 1, 2]").as_list();
  expr::EvalContext ctx;
  // A bound of 0 means no rows, unlike std::nullopt, which means no bound.
  auto none = sort_rows(ctx, rows_of(xs), by_x(true), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = sort_rows(ctx, rows_of(xs), by_x(true), 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(x_texts(*all), "1 2 3 ");
}

// A random value from a small pool, with many ties and every kind mixed in
// (maps, temporal-looking maps, NaN markers and lists included).
Value random_value(std::mt19937& rng) {
  static const std::vector<Value> pool =
      J("[0, 1, 1.0, -2, 2.5, 1e300, \"a\", \"b\", \"\", true, false, null, [], [1], [1, \"a\"],"
        " {}, {\"k\": 1}, {\"__type__\": \"__NaN__\"}, {\"__type__\": \"Date\", \"__sort_key__\": "
        "\"2020\"}, [{\"k\": 2}, 0]]")
          .as_list();
  return pool[rng() % pool.size()];
}

TEST(SortRows, BoundedSortEqualsThePrefixOfTheStableSort) {
  // The fixed seed makes each run repeat the same 200 rounds, so a failing round number can be
  // reproduced.
  std::mt19937 rng(20261213);
  expr::EvalContext ctx;
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 0 to 399 and bounds from 0 to 39, so empty input, a zero bound and a bound
    // above the row count can all come up.
    size_t n = rng() % 400;
    std::vector<Value> xs;
    for (size_t i = 0; i < n; ++i) xs.push_back(random_value(rng));
    bool ascending = rng() % 2 == 0;

    // Oracle: a stable sort of positions by the keys alone.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    expr::SortDirection dir[] = {ascending ? expr::SortDirection::Ascending
                                           : expr::SortDirection::Descending};
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      // Only a strict Less moves a row ahead, so equal keys count as ties and stable_sort leaves
      // them in input order.
      return expr::compare_sort_keys(std::span(&xs[a], 1), std::span(&xs[b], 1), dir) ==
             expr::Order::Less;
    });

    uint64_t bound = rng() % 40;
    BoundedSorter sorter(by_x(ascending), bound);
    // Rows go in one at a time in input order, the order that ties must keep in the result.
    for (Row& r : rows_of(xs)) ASSERT_TRUE(sorter.add(ctx, std::move(r)));
    // Memory must follow the bound and not the input: with bound 39 and 399 rows, at most 78
    // entries may be held, or kMinHeld if that is larger.
    EXPECT_LE(sorter.peak_entries(), std::max<uint64_t>(2 * bound, BoundedSorter::kMinHeld));
    std::vector<uint64_t> got = positions(sorter.finish());
    // The bound may exceed the input: with bound 30 and 12 rows, the expected prefix is all 12.
    std::vector<uint64_t> want(order.begin(), order.begin() + std::min<size_t>(bound, n));
    ASSERT_EQ(got, want) << "round " << round << " bound " << bound;

    // The unbounded sort is held to the same oracle over its whole length, so both ways of sorting
    // must agree on ties too.
    auto full = sort_rows(ctx, rows_of(xs), by_x(ascending), std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_EQ(positions(*full), std::vector<uint64_t>(order.begin(), order.end()));
  }
}

TEST(SortRows, KeyErrorsAreReturnedButOutOfScopeNamesReadTheirColumn) {
  expr::EvalContext ctx;
  // n is gone after a WITH that projected n.name: the column is read.
  auto layout = layout_of({"n.name"});
  std::vector<Row> rows;
  for (const char* name : {"b", "a"}) {
    Row r(layout);
    r.set("n.name", Value::string(name));
    rows.push_back(std::move(r));
  }
  // The key n.name is matched to the column by its text, since the layout has no n. The empty last
  // argument sets no bound.
  auto sorted = sort_rows(ctx, rows, {parser::SortItem{Expr::Prop{"n", "name"}, true}}, {});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->front().get("n.name")->value()->as_string(), "a");

  // A failing expression over bound names is an error, not a null key.
  auto xs = J("[1, \"a\"]").as_list();
  // 1 - 1 evaluates but "a" - "a" does not, and that one row is enough to fail the whole sort.
  Expr bad = Expr::BinaryOp{parser::BinOp::Sub, Expr::variable("x"), Expr::variable("x")};
  auto failed = sort_rows(ctx, rows_of(xs), {parser::SortItem{bad, true}}, {});
  ASSERT_FALSE(failed);
}

TEST(ProjectRows, BarrierAliasAndFallback) {
  expr::EvalContext ctx;
  auto layout = layout_of({"n", "x"});
  Row in(layout);
  in.set("n", row::RowSlot::node(7));

  std::vector<logical::ProjectionItem> items{{Expr::variable("n"), std::string("m")}};
  // Without a barrier the alias m is added and the input's own n stays readable; with one, below,
  // only the projected names remain.
  auto kept = project_rows(ctx, {in}, items, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->front().get("m")->node_id(), 7u);
  EXPECT_NE(kept->front().get("n"), nullptr);
  auto barrier = project_rows(ctx, {in}, items, true);
  ASSERT_TRUE(barrier);
  EXPECT_EQ(barrier->front().get("n"), nullptr);
  EXPECT_EQ(*barrier->front().get("m")->node_id(), 7u);

  // count(*) with no stored column gives null.
  auto counted = project_rows(ctx, {in}, {{Expr::CountStar{}, std::nullopt}}, true);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->front().get("count(*)")->value()->is_null());

  // An expression over an unbound name fails unless its column exists.
  logical::ProjectionItem plus{
      Expr::BinaryOp{parser::BinOp::Add, Expr::variable("y"),
                     Expr::Literal{parser::Literal(parser::Literal::Int{1})}},
      std::nullopt};
  // y is bound nowhere and no column carries the expression's text, so there is nothing to read.
  EXPECT_FALSE(project_rows(ctx, {in}, {plus}, true));
  Row with_column = in;
  // An item without an alias is named by its text, here "y + 1". The stored 5 comes back as it is,
  // with y still unbound.
  with_column.set("y + 1", Value::uint(5));
  auto fallback = project_rows(ctx, {with_column}, {plus}, true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front().get("y + 1")->value()->as_uint(), 5u);
}

}  // namespace
}  // namespace quilfen::read
