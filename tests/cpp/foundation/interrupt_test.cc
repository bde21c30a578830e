// The two ways of asking an interrupt: every kItemsPerAsk-th item of a loop,
// and between the steps of a wait.
#include "base/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quilfen::base {
namespace {

// A loop asks at its first item and then at every `every`-th (kItemsPerAsk
// by default); the items between cost no ask, and no interrupt never stops.
TEST(InterruptedAt, AStopIsHeardOnlyAtTheItemsThatAsk) {
  Interrupt interrupt;
  interrupt.request();
  EXPECT_TRUE(interrupted_at(&interrupt, 0));
  EXPECT_FALSE(interrupted_at(&interrupt, 1));
  EXPECT_FALSE(interrupted_at(&interrupt, kItemsPerAsk - 1));
  EXPECT_TRUE(interrupted_at(&interrupt, kItemsPerAsk));
  EXPECT_TRUE(interrupted_at(&interrupt, 7, 7));
  EXPECT_FALSE(interrupted_at(&interrupt, 8, 7));
  EXPECT_FALSE(interrupted_at(nullptr, 0));
  EXPECT_EQ(interrupted_error().error(), std::string(kInterruptedMessage));
}

TEST(WaitInSteps, EndsWhenTheStepSaysSoAndAsksBetweenSteps) {
  int steps = 0, asks = 0;
  EXPECT_TRUE(wait_in_steps(
      [&](std::chrono::milliseconds step) {
        EXPECT_EQ(step, kWaitStep);
        return ++steps == 3;
      },
      [&] {
        ++asks;
        return false;
      }));
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(asks, 2);

  // Done at once: no ask.
  asks = 0;
  EXPECT_TRUE(wait_in_steps([](auto) { return true; }, [&] { return ++asks, false; }));
  EXPECT_EQ(asks, 0);
}

TEST(WaitInSteps, GivesUpWhenAsked) {
  int steps = 0;
  EXPECT_FALSE(wait_in_steps([&](auto) { return ++steps, false; }, [&] { return steps == 4; }));
  EXPECT_EQ(steps, 4);
}

// Over a condition variable: a notification ends the wait within its step,
// and a stop asked of the interrupt by another thread ends it unfinished.
TEST(WaitInSteps, OverAConditionVariable) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  Interrupt interrupt;
  auto wait = [&] {
    std::unique_lock<std::mutex> lock(mu);
    return wait_in_steps([&](auto step) { return cv.wait_for(lock, step, [&] { return ready; }); },
                         [&] { return interrupted(&interrupt); });
  };
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_one();
  });
  EXPECT_TRUE(wait());
  notifier.join();

  ready = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    interrupt.request();
  });
  EXPECT_FALSE(wait());
  stopper.join();
}

}  // namespace
}  // namespace quilfen::base
