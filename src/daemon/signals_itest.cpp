#include "daemon/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;

// The body of the test, run in a forked child where the stop signals are
// blocked for the whole process; its exit status names what went wrong.
[[noreturn]] void stopAndWait() {
  blockStopSignals();
  base::Context root = base::Context::Background().WithCancel();
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  auto slow = root.OnCancel([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ran = true;
  });
  watchStopSignals(root);
  ::kill(::getpid(), SIGTERM);
  while (!root.Done()) std::this_thread::sleep_for(1ms);
  int status = 0;
  if (waitStopHandled(50ms)) status |= 1;  // a callback is still held up
  release = true;
  if (!waitStopHandled(60s)) status |= 2;
  if (!ran.load()) status |= 4;
  ::kill(::getpid(), SIGINT);  // a second signal is swallowed
  std::this_thread::sleep_for(10ms);
  std::_Exit(status);
}

// The stop signal cancels the root context on the watcher's thread; the main
// thread sees the context done at once, but the cancel callbacks (which kill
// children) run after that. waitStopHandled is what lets main wait for them.
TEST(StopSignalsDeathTest, WaitStopHandledReturnsOnlyOnceEveryCancelCallbackRan) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(stopAndWait(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vostrel::daemon
