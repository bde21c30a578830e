// The background rebuild's thread as the snapshot state alone sees it: the
// handle closes a database through csr/state.h, without the floor above.
#include <gtest/gtest.h>

#include "csr/state.h"

namespace quilfen::csr {
namespace {

TEST(SnapshotStateThread, StopAndWaitNeedOnlyTheState) {
  SnapshotState state;
  wait_for_rebuild(state);  // no thread was started: returns at once
  stop_rebuild(state);
  EXPECT_TRUE(state.closing.load());
  EXPECT_FALSE(state.worker.has_value());
  // Stopping again is harmless.
  stop_rebuild(state);
  EXPECT_EQ(state.rebuild_threads_alive.load(), 0);
}

}  // namespace
}  // namespace quilfen::csr
