// The tmux runner and the existence probes against a real, isolated tmux
// server, and against a scripted tmux for the failure paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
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

// Against a real tmux: only its word that the session or the server is not
// there makes a session gone. A socket it cannot reach, or a socket folder it
// refuses, leaves the session unknown while the server still runs it.
TEST(SessionProbe, RealTmuxGoneOnlyWhenItSaysSo) {
  testing::TmuxSandbox sb;
  sb.NewSession("spawn-ops");
  auto ctx = base::Context::Background();
  EXPECT_EQ(probeSession(ctx, "spawn-ops").state, SessionProbe::Present);
  EXPECT_EQ(probeSession(ctx, "spawn-other").state, SessionProbe::Gone);
  EXPECT_TRUE(sessionGone(ctx, "spawn-other"));

  const std::string folder = sb.Root() + "/tmux/tmux-" + std::to_string(::getuid());
  const std::string socket = folder + "/default";
  ASSERT_TRUE(base::PathExists(socket));
  ASSERT_EQ(::rename(socket.c_str(), (socket + ".away").c_str()), 0);
  SessionProbe away = probeSession(ctx, "spawn-ops");
  bool goneAway = sessionGone(ctx, "spawn-ops");
  ::rename((socket + ".away").c_str(), socket.c_str());
  EXPECT_EQ(away.state, SessionProbe::Unknown);
  EXPECT_NE(away.words.find("error connecting to"), std::string::npos) << away.words;
  EXPECT_FALSE(goneAway);

  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  SessionProbe unsafe = probeSession(ctx, "spawn-ops");
  bool goneUnsafe = sessionGone(ctx, "spawn-ops");
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(unsafe.state, SessionProbe::Unknown);
  EXPECT_NE(unsafe.words.find("unsafe permissions"), std::string::npos) << unsafe.words;
  EXPECT_FALSE(goneUnsafe);

  // Reachable again, the session was there all along.
  EXPECT_EQ(probeSession(ctx, "spawn-ops").state, SessionProbe::Present);
  // While the killed server shuts down tmux may say "server exited
  // unexpectedly" (unknown); the next looks find no server.
  sb.Tmux({"kill-server"});
  SessionProbe ended = probeSession(ctx, "spawn-ops");
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       ended.state == SessionProbe::Unknown && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    ended = probeSession(ctx, "spawn-ops");
  }
  EXPECT_EQ(ended.state, SessionProbe::Gone) << ended.words;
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
