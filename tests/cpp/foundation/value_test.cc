/*
 * Checks how a Value tells its number kinds apart, how a ValueMap orders and merges its keys, and
 * that copying a Value shares its content.
 */
#include "json/value.h"

#include <gtest/gtest.h>

namespace quilfen {
namespace {

TEST(ValueTest, IntegersAreStoredBySign) {
  EXPECT_TRUE(Value::integer(0).is_uint());
  EXPECT_TRUE(Value::integer(-1).is_negative_int());
  EXPECT_EQ(Value::integer(-1).as_i64(), -1);
  EXPECT_FALSE(Value::uint(UINT64_MAX).as_i64().has_value());
  EXPECT_FALSE(Value::real(1.0).as_i64().has_value());
}

TEST(ValueTest, MapKeepsKeysSortedAndLastDuplicateWins) {
  auto m = ValueMap::from_entries(
      {{"b", Value::integer(1)}, {"a", Value::integer(2)}, {"b", Value::integer(3)}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "a");
  EXPECT_EQ(*m.find("b"), Value::integer(3));
  m.set("10", Value::null());
  // The digit 1 sorts before the letter a, so a key set later still lands in front.
  EXPECT_EQ(m.entries()[0].first, "10");
}

TEST(ValueTest, CopiesShareContent) {
  Value a = Value::list({Value::string("x"), Value::real(1.5)});
  Value b = a;
  EXPECT_EQ(&a.as_list(), &b.as_list());
  EXPECT_EQ(a, b);
  // Equality minds the number's kind too.
  EXPECT_NE(Value::integer(1), Value::real(1.0));
}

}  // namespace
}  // namespace quilfen
