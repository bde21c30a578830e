// Rows read and written through a remembered slot behave as by name: the
// memo is not used for another layout or after its layout changed, the
// overlay still comes first, and the reuse of a row (clear, copy_widened)
// leaves the same bindings a fresh row would hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exec/row/row.h"

namespace quilfen::row {
namespace {

std::shared_ptr<SlotLayout> layout_of(const std::vector<std::string>& names) {
  auto layout = std::make_shared<SlotLayout>();
  for (const std::string& n : names) layout->add(n);
  return layout;
}

// A value slot made out of line, where GCC sees no half-built variant.
[[gnu::noinline]] RowSlot iv(int64_t i) { return RowSlot(Value::integer(i)); }

int64_t int_of(const RowSlot* s) {
  const Value* v = s ? s->value() : nullptr;
  return v ? *v->as_i64() : -1;
}

TEST(RowMemo, AnswersOnlyForTheLayoutItLearnedOn) {
  auto ab = layout_of({"a", "b"});
  auto ba = layout_of({"b", "a"});
  base::SlotMemo memo;
  Row r1(ab), r2(ba);
  r1.set("a", iv(1));
  r2.set("a", iv(2));
  EXPECT_EQ(int_of(r1.get("a", memo)), 1);
  const uint64_t found = ab->lookups.value();
  EXPECT_EQ(int_of(r1.get("a", memo)), 1);
  EXPECT_EQ(ab->lookups.value(), found);    // answered by the memo
  EXPECT_EQ(int_of(r2.get("a", memo)), 2);  // another layout: looked up again
  // A name the layout lacks is remembered as absent, yet the overlay wins.
  base::SlotMemo z;
  EXPECT_EQ(r1.get("z", z), nullptr);
  r1.set("z", z, iv(9));
  EXPECT_EQ(int_of(r1.get("z", z)), 9);
  EXPECT_EQ(int_of(r1.get("z")), 9);
  // Once the layout grows, what a memo learned before is not used: "c"
  // was absent and now has a slot.
  base::SlotMemo c;
  Row grown(ab);
  grown.set("a", iv(3));
  EXPECT_EQ(grown.get("c", c), nullptr);
  ab->add("c");
  grown.set("c", c, iv(4));
  EXPECT_TRUE(grown.overlay().empty());  // bound in the new slot
  EXPECT_EQ(int_of(grown.get("c")), 4);
  EXPECT_EQ(int_of(grown.get("a", memo)), 3);
}

TEST(RowMemo, CopiesOfAMemoOrALayoutStartAfresh) {
  auto ab = layout_of({"a", "b"});
  base::SlotMemo memo;
  Row r(ab);
  r.set("b", memo, iv(5));
  base::SlotMemo copied = memo;
  EXPECT_EQ(copied.recall(ab->serial.value()), base::SlotMemo::kUnknown);
  EXPECT_EQ(memo.recall(ab->serial.value()), 1u);
  // A copied layout that then grows differently is not confused with its
  // original.
  auto other = std::make_shared<SlotLayout>(*ab);
  EXPECT_NE(other->serial.value(), ab->serial.value());
}

TEST(RowMemo, TheWidestSerialALayoutDrawsFitsAMemo) {
  base::SlotMemo memo;
  memo.learn(base::SlotMemo::kSerialMask, 7);
  EXPECT_EQ(memo.recall(base::SlotMemo::kSerialMask), 7u);
  EXPECT_EQ(memo.recall(base::SlotMemo::kSerialMask - 1), base::SlotMemo::kUnknown);
  auto layout = layout_of({"a"});
  EXPECT_GE(layout->serial.value(), 1u);
  EXPECT_LE(layout->serial.value(), base::SlotMemo::kSerialMask);
}

TEST(RowMemo, ReusedRowsHoldWhatAFreshRowWould) {
  auto layout = layout_of({"a", "b", "c", "d"});
  struct Case {
    std::vector<std::string> bound;  // bound before the copy, each to its position
    std::string added;
  };
  const Case cases[] = {
      {{}, "b"}, {{"b"}, "b"}, {{"b"}, "d"}, {{"c"}, "a"}, {{"b", "c"}, "a"}, {{"a", "b"}, "d"},
  };
  for (const Case& c : cases) {
    Row source(layout);
    for (const std::string& n : c.bound) source.set(n, iv(n[0]));
    source.set("x", iv(100));  // an overlay entry travels too
    const size_t at = *layout->find(c.added);
    Row widened = source.copy_widened(at);
    widened.set_slot(at, iv(0));
    Row plain = source;
    plain.set(c.added, iv(0));
    for (const char* n : {"a", "b", "c", "d", "x"}) {
      EXPECT_EQ(int_of(widened.get(n)), int_of(plain.get(n))) << n << " after " << c.added;
    }
    // Cleared, a row binds nothing until set again.
    widened.clear();
    for (const char* n : {"a", "b", "c", "d", "x"}) EXPECT_EQ(widened.get(n), nullptr) << n;
    widened.set("c", iv(7));
    EXPECT_EQ(int_of(widened.get("c")), 7);
    EXPECT_EQ(widened.slot_count() - widened.first_slot(), 1u);
  }
}

}  // namespace
}  // namespace quilfen::row
