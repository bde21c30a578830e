// The process id kept by base::this_process: the caller's, and a child's own
// after fork(); the resets registered with on_fork_child run in the child
// only, in their order, after the id is forgotten.
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// What the resets saw, in the child: each appends its mark and the id it
// learnt.
std::string seen;
void first_reset() { seen += "1:" + std::to_string(base::this_process() == ::getpid()); }
void second_reset() { seen += " 2"; }

TEST(OnForkChild, ResetsRunInTheChildInOrderAfterTheIdIsForgotten) {
  ASSERT_EQ(base::this_process(), ::getpid());
  base::on_fork_child(first_reset);
  base::on_fork_child(second_reset);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(seen == "1:1 2" ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen, "");  // never in the parent
}

}  // namespace
}  // namespace quilfen
