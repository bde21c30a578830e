// The worker-thread rule: the setting, then the environment, then the
// processors online, capped at 64.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quilfen {
namespace {

TEST(WorkerThreads, SettingThenEnvironmentThenProcessors) {
  struct Case {
    uint32_t setting;
    const char* quilfen;
    const char* omp;
    uint32_t expect;  // 0: the processor count
  } cases[] = {
      {3, "9", "9", 3},
      {1000, nullptr, nullptr, 64},
      {0, " 8 ", nullptr, 8},
      {0, "200", nullptr, 64},
      {0, "x", "5", 5},
      {0, "0", "+6", 6},
      {0, "-3", "7x", 0},
      {0, nullptr, nullptr, 0},
      {uint32_t(-1), "4", nullptr, 4},
      {0, "99999999999999999999999", "2", 2},
  };
  const uint32_t processors =
      base::worker_threads(0, [](const char*) -> const char* { return nullptr; });
  EXPECT_GE(processors, 1u);
  EXPECT_LE(processors, 64u);
  for (const Case& c : cases) {
    static const Case* current;
    current = &c;
    uint32_t got = base::worker_threads(c.setting, [](const char* name) -> const char* {
      return std::strcmp(name, "QUILFEN_NUM_THREADS") == 0 ? current->quilfen : current->omp;
    });
    EXPECT_EQ(got, c.expect ? c.expect : processors)
        << c.setting << " " << (c.quilfen ? c.quilfen : "-");
  }
}

}  // namespace
}  // namespace quilfen
