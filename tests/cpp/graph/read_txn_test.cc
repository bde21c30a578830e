// Read transactions: LMDB allows one per thread and environment, so a
// second begin on the same thread fails rather than handing out the first;
// values derived from a transaction's state stay with the transaction.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "graph/test_util.h"
#include "lmdb/txn.h"

namespace quilfen {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ASecondReadOnTheSameThreadFailsInsteadOfJoiningTheFirst) {
  auto first = store().begin_read();
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = store().begin_read();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("MDB_BAD_RSLOT"), std::string::npos)
      << second.error().to_string();
  // Another thread begins a transaction of its own beside it.
  std::thread([&] {
    auto other = store().begin_read();
    EXPECT_TRUE(other);
  }).join();
}

TEST_F(StoreTest, AttachedValuesStayWithTheTransactionObject) {
  const int key = 0;
  {
    auto txn = store().begin_read();
    ASSERT_TRUE(txn);
    txn->attach(&key, std::make_shared<const int>(7));
    txn->attach(&key, std::make_shared<const int>(8));  // replaces
    // Seen through the object wherever it is used, not only by the thread
    // that began it.
    std::thread([&] {
      auto v = std::static_pointer_cast<const int>(txn->attached(&key));
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, 8);
    }).join();
  }
  // A later transaction starts with nothing attached.
  auto later = store().begin_read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->attached(&key), nullptr);
}

}  // namespace
}  // namespace quilfen
