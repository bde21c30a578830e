// Readers beside a writer: catalog caches stay exact while names are being
// interned, committed and aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graph/node.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

class ThreadsTest : public testing::StoreTest {};

TEST_F(ThreadsTest, ReadersSeeOnlyCommittedNames) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> committed{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      auto t = store().begin_write();
      // Every other transaction is aborted after interning a decoy name.
      std::vector<std::string> labels = {i % 2 ? "Decoy" + std::to_string(i)
                                               : "L" + std::to_string(i / 2)};
      auto id = txn::create_node(store(), *t, labels, testing::J("{\"k\":1}"));
      ASSERT_TRUE(id);
      (void)node::node_labels(store(), *id);  // an own-transaction read while writing
      if (i % 2 == 0) {
        ASSERT_TRUE(t->commit());
        committed.store(*id + 1);
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        uint64_t n = committed.load();
        for (uint64_t id = 0; id < n; ++id) {
          auto labels = node::node_labels(store(), id);
          if (!labels || labels->size() != 1 || (*labels)[0] != "L" + std::to_string(id)) ++bad;
          auto name = store().label_name(static_cast<uint32_t>(id));
          if (!name || !*name || **name != "L" + std::to_string(id)) ++bad;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quilfen
