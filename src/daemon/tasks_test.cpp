/*
 * Checks runGuarded: an exception escaping a run-until-stop task is logged and the task starts
 * again after taskRestartDelay, a one-shot task is logged once and not rerun, and a cancel during
 * a failing run ends it with no log line.
 */
#include "daemon/tasks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "daemon/test_helpers.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RunGuarded, WhatEscapesATaskIsLoggedAndNeverEndsTheDaemon) {
  auto saved = taskRestartDelay;
  // The delay is process-wide; 1ms keeps the restarts quick, and it is restored at the end.
  taskRestartDelay = 1ms;
  struct Case {
    const char* what;
    bool untilStop;
    int throws;  // how many runs throw before one returns
    int wantRuns;
    std::vector<std::string> lines;
  };
  // First case: runs 1 and 2 throw, run 3 returns, so three runs and two restart lines.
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
    testhelp::LogCapture log;
    config cfg;
    int runs = 0;
    std::string name = c.untilStop ? "liveness" : "rehydrate";
    // Runs counted right after the call, so runGuarded returns only once the task is done.
    runGuarded(base::Context::Background(), cfg, name, c.untilStop, [&] {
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
  testhelp::LogCapture log;
  config cfg;
  auto root = base::Context::Background().WithCancel();
  int runs = 0;
  runGuarded(root, cfg, "heartbeat", true, [&] {
    ++runs;
    root.Cancel();  // the stop comes while the task fails
    // An int, not a std::exception, is thrown, and root is already cancelled, so there is no
    // restart and no line.
    throw 42;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

}  // namespace
}  // namespace vostrel::daemon
