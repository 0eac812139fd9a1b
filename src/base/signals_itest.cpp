#include "base/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

// The body of the test, run in a forked child where the stop signals are
// blocked for the whole process; its exit status names what went wrong.
[[noreturn]] void stopAndWait() {
  BlockStopSignals();
  Context root = Context::Background().WithCancel();
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  auto slow = root.OnCancel([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ran = true;
  });
  WatchStopSignals(root);
  ::kill(::getpid(), SIGTERM);
  while (!root.Done()) std::this_thread::sleep_for(1ms);
  int status = 0;
  if (WaitStopHandled(50ms)) status |= 1;  // a callback is still held up
  release = true;
  if (!WaitStopHandled(60s)) status |= 2;
  if (!ran.load()) status |= 4;
  ::kill(::getpid(), SIGINT);  // a second signal is swallowed
  std::this_thread::sleep_for(10ms);
  std::_Exit(status);
}

// The stop signal cancels the root context on the watcher's thread; the main
// thread sees the context done at once, but the cancel callbacks (which kill
// children) run after that. WaitStopHandled is what lets main wait for them.
TEST(StopSignalsDeathTest, WaitStopHandledReturnsOnlyOnceEveryCancelCallbackRan) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(stopAndWait(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vostrel::base
