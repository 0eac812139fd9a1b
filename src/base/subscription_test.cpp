#include "base/subscription.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(IdleWatchdog, FiresOnceWhenIdle) {
  std::mutex mu;
  std::condition_variable cv;
  int fires = 0;
  IdleWatchdog wd(5ms, [&] {
    std::lock_guard<std::mutex> g(mu);
    ++fires;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return fires > 0; }));
  l.unlock();
  wd.Reset();  // too late: stays fired, never fires again
  wd.Stop();
  EXPECT_TRUE(wd.Fired());
  EXPECT_EQ(fires, 1);
}

TEST(IdleWatchdog, StopDisarms) {
  std::atomic<int> fires{0};
  {
    IdleWatchdog wd(1h, [&] { ++fires; });
    wd.Reset();
    wd.Stop();
    EXPECT_FALSE(wd.Fired());
  }
  EXPECT_EQ(fires.load(), 0);
}

TEST(IdleWatchdog, EachResetPostponesTheFiring) {
  std::atomic<bool> fired{false};
  IdleWatchdog wd(1s, [&] { fired = true; });
  // Lines keep coming for far longer than the idle limit...
  auto until = SteadyClock::now() + 3s;
  while (SteadyClock::now() < until) {
    wd.Reset();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fired.load());
  EXPECT_FALSE(wd.Fired());
  // ...then none: it fires.
  auto give_up = SteadyClock::now() + 30s;
  while (!wd.Fired() && SteadyClock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(wd.Fired());
}

TEST(IdleWatchdog, StopWaitsForAFiringInProgressAndOnFireMayStopItsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool stored = false, entered = false, leave = false, returned = false;
  std::unique_ptr<IdleWatchdog> wd;
  wd = std::make_unique<IdleWatchdog>(1ms, [&] {
    // The timer may fire before make_unique's result is stored in wd.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return stored; });
    IdleWatchdog* self = wd.get();
    l.unlock();
    self->Stop();  // from onFire itself: must not wait for itself
    l.lock();
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return leave; });
    returned = true;
  });
  {
    std::unique_lock<std::mutex> l(mu);
    stored = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(mu);
    leave = true;
    cv.notify_all();
  });
  wd->Stop();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(returned);  // Stop returned only after onFire did
  }
  releaser.join();
}

#ifdef __linux__
std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(IdleWatchdog, ManyWatchdogsShareOneTimerThread) {
  // The timer may not have started yet in this process: one watchdog starts it.
  IdleWatchdog first(1h, [] {});
  std::size_t before = threadCount();
  ASSERT_GT(before, 0u);
  std::vector<std::unique_ptr<IdleWatchdog>> many;
  for (int i = 0; i < 64; ++i) many.push_back(std::make_unique<IdleWatchdog>(1h, [] {}));
  EXPECT_EQ(threadCount(), before);
}
#endif

}  // namespace
}  // namespace vostrel::base
