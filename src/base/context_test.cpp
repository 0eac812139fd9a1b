#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithCancel();
  auto grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
}

TEST(Context, DeadlineIsEarlierOfParentAndOwn) {
  // Deadlines far apart, so that a slow machine cannot bring them together.
  auto parent = Context::Background().WithTimeout(1h);
  auto child = parent.WithTimeout(2h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto tighter = parent.WithTimeout(1min);
  ASSERT_TRUE(tighter.Deadline());
  EXPECT_LT(*tighter.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Context::Background().WithCancel().Deadline());
}

TEST(Context, DeadlineFiresOnItsOwnAndWakesBlockedWait) {
  auto ctx = Context::Background().WithTimeout(30ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  // Nobody ever notifies cv: only the deadline can end this wait.
  bool got = ctx.Wait(l, cv, [] { return false; });
  EXPECT_FALSE(got);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child of an expired parent reports the parent's reason.
  auto child = ctx.WithCancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  t.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<int> runs{0}, released{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  {
    auto reg2 = ctx.OnCancel([&] { ++released; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(released, 0);
  // Registering on a cancelled context runs at once.
  auto late = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, WaitSeesPredicateBeforeCancel) {
  auto ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard<std::mutex> g(mu);
      ready = true;
    }
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(ctx.Wait(l, cv, [&] { return ready; }));
  l.unlock();
  t.join();
}

}  // namespace
}  // namespace vostrel::base
