#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testing/log_capture.h"

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;
using vostrel::testing::LogCapture;

const Logger daemonLog{"[vostreld] ", true};

TEST(RunGuarded, WhatEscapesATaskIsLoggedAndNeverEndsTheDaemon) {
  auto saved = taskRestartDelay;
  taskRestartDelay = 1ms;
  struct Case {
    const char* what;
    bool untilStop;
    int throws;  // how many runs throw before one returns
    int wantRuns;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"a task that runs until the stop starts again", true, 2, 3,
       {"liveness: unexpected failure: \"type must be string, but is number\" — starting again in 1ms",
        "liveness: unexpected failure: \"type must be string, but is number\" — starting again in 1ms"}},
      {"a one-shot task is not run again", false, 1, 1,
       {"rehydrate: stopped by an unexpected failure: \"type must be string, but is number\""}},
      {"a task that returns is done", true, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    int runs = 0;
    std::string name = c.untilStop ? "liveness" : "rehydrate";
    RunGuarded(Context::Background(), daemonLog, name, c.untilStop, [&] {
      if (runs++ < c.throws) throw std::invalid_argument("type must be string, but is number");
    });
    EXPECT_EQ(runs, c.wantRuns);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << log.All();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    }
  }
  taskRestartDelay = saved;
}

TEST(RunGuarded, AnythingThrownIsCaughtAndTheStopEndsTheRetries) {
  LogCapture log;
  auto root = Context::Background().WithCancel();
  int runs = 0;
  RunGuarded(root, daemonLog, "heartbeat", true, [&] {
    ++runs;
    root.Cancel();  // the stop comes while the task fails
    throw 42;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST(TaskSet, TheRootsCancelStopsEveryTaskAndTheSetWaitsForThem) {
  auto root = Context::Background().WithCancel();
  std::atomic<int> ended = 0;
  {
    TaskSet tasks(root, Logger("[test] ", false));
    for (int i = 0; i < 3; ++i) {
      tasks.Spawn("waiter", [&](const Context& ctx) {
        ctx.SleepFor(std::chrono::hours(1));
        ++ended;
      });
    }
    tasks.SpawnUntilStop("loop", [&](const Context& ctx) {
      ctx.SleepFor(std::chrono::hours(1));
      ++ended;
    });
    root.Cancel();
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskSet, EndingTheSetStopsItsTasksButNotTheRoot) {
  auto root = Context::Background().WithCancel();
  std::atomic<bool> stopped = false;
  {
    TaskSet tasks(root, Logger("[test] ", false));
    tasks.Spawn("waiter", [&](const Context& ctx) { stopped = !ctx.SleepFor(std::chrono::hours(1)); });
  }
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(root.Done());
}

TEST(TaskSet, WhatEscapesATaskIsLoggedUnderItsNameOrByItsOwnReport) {
  LogCapture log;
  std::string own;
  {
    TaskSet tasks(Context::Background(), Logger("[vostrel-proxy] ", false));
    tasks.Spawn("dm-inbox", [](const Context&) { throw std::runtime_error("bad\nsecond line"); });
    tasks.Spawn(
        "feed", [](const Context&) { throw std::runtime_error("gone"); },
        [&](std::exception_ptr ex) { own = ThrownText(ex); });
    ASSERT_TRUE(log.WaitFor("dm-inbox: stopped by an unexpected failure: \"bad\""));
  }
  EXPECT_EQ(own, "gone");
  EXPECT_EQ(log.Lines().size(), 1u) << log.All();
}

TEST(CallLogged, WhatEscapesIsLoggedAndGoesNoFurther) {
  LogCapture log;
  Logger l("[vostrel-proxy] ", false);
  EXPECT_TRUE(CallLogged(l, "lease: channel source", [] {}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(CallLogged(l, "lease: channel source", [] { throw 7; }));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("[vostrel-proxy] lease: channel source: unexpected failure: \"unknown exception\""),
            std::string::npos)
      << log.All();
}

}  // namespace
}  // namespace vostrel::base
