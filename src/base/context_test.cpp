#include "base/context.h"

#include <atomic>
#include <future>
#include <stdexcept>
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

TEST(Context, ThrowingCallbackStopsNoOtherAndReachesTheCanceller) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<int> after{0}, childAfter{0};
  // Callbacks run in the order they were registered: the throwing one first,
  // the child's end (itself throwing) last.
  auto boom = ctx.OnCancel([] { throw std::runtime_error("boom"); });
  auto next = ctx.OnCancel([&] { ++after; });
  auto child = ctx.WithCancel();
  auto childBoom = child.OnCancel([] { throw std::runtime_error("child boom"); });
  auto childNext = child.OnCancel([&] { ++childAfter; });
  try {
    ctx.Cancel();
    ADD_FAILURE() << "Cancel() returned without the callback's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(after, 1);
  EXPECT_EQ(childAfter, 1);
  EXPECT_TRUE(child.Done());
}

TEST(Context, ReleaseOnAnotherThreadReturnsAfterACallbackThrew) {
  auto ctx = Context::Background().WithCancel();
  auto reg = std::make_shared<Context::Registration>(ctx.OnCancel([] { throw std::runtime_error("boom"); }));
  EXPECT_THROW(ctx.Cancel(), std::runtime_error);
  // Release() waits while its callback runs; a callback that threw has
  // stopped running. Detached, so that a hang fails the test instead of it.
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  std::thread([reg, released] {
    reg->Release();
    released->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "Release() still waiting for a callback that threw";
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
