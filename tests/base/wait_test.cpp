// The loops' one bounded wait: a deadline, or less when stopped.
#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The result tells how the wait ended: true when the pause ran out, false when a stop was
// requested.
TEST(WaitFor, ZeroPauseReturnsAtOnceAndAStopEndsALongPause) {
  std::stop_source running;
  EXPECT_TRUE(WaitFor(0ms, running.get_token()));
  EXPECT_TRUE(WaitFor(1ms, running.get_token()));

  std::stop_source stopped;
  stopped.request_stop();
  // A stop counts even when there is nothing to wait for.
  EXPECT_FALSE(WaitFor(0ms, stopped.get_token()));
  auto early = std::async(std::launch::async, [&] { return WaitFor(1h, stopped.get_token()); });
  // The 10 s bound tells an early return from the full hour.
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(early.get());

  std::stop_source later;
  std::atomic<bool> started{false};
  auto waiting = std::async(std::launch::async, [&] {
    // Set just before the wait, so the stop may arrive before or during it; both must give false.
    started = true;
    return WaitFor(1h, later.get_token());
  });
  while (!started) std::this_thread::yield();
  later.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(WaitUntil, APassedDeadlineReturnsAtOnceUnlessStopped) {
  std::stop_source running;
  EXPECT_TRUE(WaitUntil(Clock::now() - 1s, running.get_token()));
  // Subtracting the current time from the earliest time point could overflow, so this extreme is
  // tried as well.
  EXPECT_TRUE(WaitUntil(Clock::time_point::min(), running.get_token()));
  running.request_stop();
  EXPECT_FALSE(WaitUntil(Clock::now() - 1s, running.get_token()));
}

}  // namespace
}  // namespace base
