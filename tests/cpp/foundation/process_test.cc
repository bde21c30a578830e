// The process id kept by base::this_process: the caller's, and a child's own
// after fork().
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quilfen {
namespace {

TEST(ThisProcess, IsTheCallersAndAChildsOwnAfterFork) {
  ASSERT_EQ(base::this_process(), ::getpid());  // learnt, then kept
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(base::this_process() == ::getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(base::this_process(), ::getpid());
}

}  // namespace
}  // namespace quilfen
