// The id map of IMPORT against a hash map: dense numbers, numbers far apart,
// repeated numbers, and numbers that could otherwise grow its slots without
// bound.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "exec/copy/row_reader.h"

namespace quilfen::copy {
namespace {

TEST(ImportIdMapTest, AgreesWithAHashMap) {
  struct Case {
    const char* name;
    uint64_t span;     // numbers are drawn below this
    uint64_t far_one;  // ... and one in `far_one` is a huge one
  };
  for (Case c : {Case{"dense from 0", 5000, 0}, Case{"dense with far ones", 5000, 10},
                 Case{"sparse", ~uint64_t{0}, 0}, Case{"small span", 40, 3}}) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    ImportIdMap ids;
    std::unordered_map<uint64_t, uint64_t> oracle;
    for (int i = 0; i < 20000; ++i) {
      uint64_t number = rng() % c.span;
      if (c.far_one && rng() % c.far_one == 0) number = rng() | (uint64_t{1} << 62);
      uint64_t node = rng() % 100 == 0 ? ~uint64_t{0} : static_cast<uint64_t>(i);
      ids.set(number, node);
      oracle[number] = node;
      uint64_t probe =
          rng() % 3 == 0 ? number : rng() % (c.span == ~uint64_t{0} ? 100 : c.span + 5);
      const uint64_t* got = ids.find(probe);
      auto want = oracle.find(probe);
      ASSERT_EQ(got != nullptr, want != oracle.end()) << probe;
      if (got) {
        ASSERT_EQ(*got, want->second) << probe;
      }
    }
    EXPECT_EQ(ids.size(), oracle.size());
    for (const auto& [number, node] : oracle) {
      const uint64_t* got = ids.find(number);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, node);
    }
  }
}

}  // namespace
}  // namespace quilfen::copy
