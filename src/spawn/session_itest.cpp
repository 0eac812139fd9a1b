// The tmux runner and the existence probes against a real, isolated tmux
// server, and against a scripted tmux for the failure paths.
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "spawn/session.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;

TEST(TmuxRunner, ExactNameProbeIgnoresPrefixMatches) {
  testing::TmuxSandbox sb;
  sb.NewSession("spawn-ops@eu_west");
  auto ctx = base::Context::Background();
  EXPECT_TRUE(sessionExists(ctx, "spawn-ops@eu_west"));
  // tmux alone would match this prefix to the session above.
  EXPECT_FALSE(sessionExists(ctx, "spawn-ops@eu"));
  EXPECT_FALSE(sessionExists(ctx, "spawn-ops"));
  auto out = tmuxRun(ctx, {"display-message", "-p", "-t", paneTarget("spawn-ops@eu_west"), "#{session_name}"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.output, "spawn-ops@eu_west");
}

TEST(TmuxRunner, NonZeroExitIsAResultNotAnError) {
  testing::TmuxSandbox sb;
  auto out = tmuxRun(base::Context::Background(), {"has-session", "-t", "=nothing"});
  EXPECT_FALSE(out.err);
  EXPECT_NE(out.exit, 0);
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(out.output.empty());  // "no server running ..." or "error connecting ..."
}

TEST(SettledAlive, ReportsSurvivorAndAbsentee) {
  testing::TmuxSandbox sb;
  auto saved = settleGap;
  settleGap = 10ms;
  sb.NewSession("spawn-keep");
  auto ctx = base::Context::Background();
  EXPECT_TRUE(settledAlive(ctx, "spawn-keep"));
  EXPECT_FALSE(settledAlive(ctx, "spawn-none"));
  settleGap = saved;
}

TEST(SettledAlive, AbsentSessionIsJudgedAfterOneProbe) {
  int calls = 0;
  auto saved = tmuxRun;
  tmuxRun = [&](const base::Context&, const std::vector<std::string>& args) {
    ++calls;
    EXPECT_EQ(args, probeArgs("spawn-x"));
    return TmuxOutput{"can't find session", 1, std::nullopt};
  };
  EXPECT_FALSE(settledAlive(base::Context::Background(), "spawn-x"));
  EXPECT_EQ(calls, 1);
  tmuxRun = saved;
}

// A scripted tmux: VOSTREL_TMUX points at a shell script that behaves as the test asks.
class ScriptedTmux : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<testing::ScopedEnv> env;
  void script(const std::string& body) {
    std::string p = dir.Join("tmux");
    ASSERT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body + "\n", 0755));
    env = std::make_unique<testing::ScopedEnv>("VOSTREL_TMUX", p.c_str());
  }
};

TEST_F(ScriptedTmux, OutputTrimmedAndExitPassedThrough) {
  script("echo '  hello'; echo ' err ' >&2; exit 4");
  auto out = realTmuxRun(base::Context::Background(), {"x"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.exit, 4);
  EXPECT_EQ(out.output, "hello\n err");
}

TEST_F(ScriptedTmux, ArgumentsReachTmuxUnchanged) {
  script("printf '%s|' \"$@\"");
  auto out = realTmuxRun(base::Context::Background(), {"send-keys", "-l", "--", "-x $(rm) ;"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.output, "send-keys|-l|--|-x $(rm) ;|");
}

TEST_F(ScriptedTmux, KilledBySignalIsMinusOneWithoutError) {
  script("kill -KILL $$");
  auto out = realTmuxRun(base::Context::Background(), {"x"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.exit, -1);
}

TEST_F(ScriptedTmux, StartFailureGivesTheErrorText) {
  std::string p = dir.Join("tmux");
  ASSERT_TRUE(base::WriteFileAtomic(p, "#!/nonexistent/interpreter\n", 0755));
  testing::ScopedEnv e("VOSTREL_TMUX", p.c_str());
  auto out = realTmuxRun(base::Context::Background(), {"x"});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.exit, -1);
  EXPECT_EQ(out.output, out.err->What());
  EXPECT_FALSE(out.output.empty());
}

TEST_F(ScriptedTmux, CancellationKillsTheRun) {
  script("sleep 30");
  auto ctx = base::Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto out = realTmuxRun(ctx, {"x"});
  t.join();
  EXPECT_EQ(out.exit, -1);
  EXPECT_FALSE(sessionExists(ctx, "anything"));
}

}  // namespace
}  // namespace vostrel::spawn
