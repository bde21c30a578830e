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

// A named count (setting, then environment) is taken as it is; the default
// team leaves out the processors other processes' runnable threads hold,
// down to one.
TEST(WorkerThreads, SpinningTeamTakesTheProcessorsIdleUnlessACountIsNamed) {
  static const char* quilfen_env;
  auto env = [](const char* name) -> const char* {
    return std::strcmp(name, "QUILFEN_NUM_THREADS") == 0 ? quilfen_env : nullptr;
  };
  quilfen_env = nullptr;
  const uint32_t online = base::worker_threads(0, env);
  struct Case {
    uint32_t setting;
    const char* quilfen;
    uint32_t elsewhere;
    uint32_t expect;
  } cases[] = {
      {3, nullptr, online + 8, 3},         // a setting is kept on a busy machine
      {0, "5", online + 8, 5},             // so is the environment's count
      {0, nullptr, online + 8, 1},         // every processor busy: one thread
      {0, nullptr, online, 1},             // as many others as processors
      {0, nullptr, 0, online},             // nothing else runs: all of them
      {uint32_t(-1), nullptr, 0, online},  // a negative setting is the default
  };
  for (const Case& c : cases) {
    quilfen_env = c.quilfen;
    EXPECT_EQ(base::spinning_team(c.setting, env, c.elsewhere), c.expect)
        << c.setting << " " << c.elsewhere;
  }
  quilfen_env = nullptr;
  if (online >= 4) {
    EXPECT_EQ(base::spinning_team(0, env, 2), online - 2);
  }
}

}  // namespace
}  // namespace quilfen
