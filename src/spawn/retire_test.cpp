// Retire against a scripted tmux: every path of the result table, the exact
// commands issued, and probes that could not run.
#include "spawn/retire.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Answers has-session from a script (exit statuses, the last one repeating)
// and records every command.
class RetireTest : public ::testing::Test {
 protected:
  // Exit statuses for has-session, taken from the front. The last one is never popped, so {0, 0,
  // 1} answers present, present, and then gone for every later probe. A test whose Retire reaches
  // a probe must fill this first.
  std::deque<int> probes;
  std::vector<Args> calls;
  // Runs on each command before the command is answered, so a test can cancel the context at a
  // chosen step.
  std::function<void(const Args&)> onCall;
  TmuxRunner savedRun = tmuxRun;
  std::chrono::milliseconds savedGap = settleGap, savedWait = retireExitWait;

  void SetUp() override {
    settleGap = 1ms;
    retireExitWait = 1ms;
    tmuxRun = [this](const base::Context& ctx, const Args& args) {
      calls.push_back(args);
      if (onCall) onCall(args);
      // What a run under a cancelled context looks like: killed, exit -1, no error.
      if (ctx.Done()) return TmuxOutput{"", -1, std::nullopt};
      if (args[0] != "has-session") return TmuxOutput{"", 0, std::nullopt};
      int exit = probes.front();
      if (probes.size() > 1) probes.pop_front();
      // A non-zero probe status comes with tmux's "can't find session" words, which judgeProbe
      // needs to read the session as gone instead of unknown.
      return TmuxOutput{exit ? "can't find session" : "", exit, std::nullopt};
    };
  }
  void TearDown() override {
    tmuxRun = savedRun;
    settleGap = savedGap;
    retireExitWait = savedWait;
  }
};

// In "gone on second settle probe" ({0, 0, 1}), the first probe finds the session, so /exit and
// the kill are sent. The next probe still sees it, and the probe after one settleGap finds it
// gone. In "survivor", every probe answers 0, so all three settle probes see the session: the
// result is failed with Alive set, yet the exit code is 0. "forced" skips the /exit keys.
TEST_F(RetireTest, ResultTable) {
  const Args probe = {"has-session", "-t", "=spawn-ops@eu_west"};
  const Args exitKeys = {"send-keys", "-t", "=spawn-ops@eu_west:", "/exit", "Enter"};
  const Args kill = {"kill-session", "-t", "=spawn-ops@eu_west"};
  struct Case {
    const char* name;
    std::deque<int> probes;
    bool force;
    Outcome outcome;
    std::string message;
    int exitCode;
    bool alive;
    std::vector<Args> calls;
  } cases[] = {
      {"absent", {1}, false, Outcome::AlreadyGone, "No tmux session for ops@eu.west", 1, false, {probe}},
      {"gone at once", {0, 1}, false, Outcome::Gone, "retired spawn-ops@eu_west", 0, false,
       {probe, exitKeys, kill, probe}},
      {"gone on second settle probe", {0, 0, 1}, false, Outcome::Gone, "retired spawn-ops@eu_west", 0, false,
       {probe, exitKeys, kill, probe, probe}},
      {"forced", {0, 1}, true, Outcome::Gone, "retired spawn-ops@eu_west", 0, false, {probe, kill, probe}},
      {"survivor", {0}, false, Outcome::Failed, "kill issued but session survives \u2014 spawn-ops@eu_west", 0, true,
       {probe, exitKeys, kill, probe, probe, probe}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    probes = c.probes;
    calls.clear();
    auto [res, err] = Retire(base::Context::Background(), "ops", "eu.west", c.force);
    EXPECT_TRUE(err);
    EXPECT_EQ(res.Outcome, c.outcome);
    EXPECT_EQ(res.Session, "spawn-ops@eu_west");
    EXPECT_EQ(res.Message, c.message);
    EXPECT_EQ(res.ExitCode, c.exitCode);
    EXPECT_EQ(res.Alive, c.alive);
    EXPECT_EQ(calls, c.calls);
  }
}

// Names are checked before any tmux run: "Ops" fails because of its capital letter, and an empty
// channel fails the channel pattern. Both give exit code -1 and an empty session name.
TEST_F(RetireTest, InvalidNamesAreRefusedBeforeTmux) {
  probes = {0};
  auto [res, err] = Retire(base::Context::Background(), "Ops", "eu", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "invalid agent (charset)");
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.Session, "");
  EXPECT_EQ(res.Message, "invalid agent (charset)");
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_TRUE(calls.empty());
  auto [res2, err2] = Retire(base::Context::Background(), "ops", "", false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(res2.Message, "invalid channel (charset)");
}

// A first probe that cannot run says nothing about the session, so the retire fails with the
// sentinel's words instead of reporting the session absent, and it sends no keys and no kill.
TEST_F(RetireTest, MissingTmuxIsAFailureNotAlreadyGone) {
  tmuxRun = [this](const base::Context&, const Args& args) {
    calls.push_back(args);
    return TmuxOutput{"", -1, base::Error(ErrTmuxNotFound)};
  };
  auto [res, err] = Retire(base::Context::Background(), "ops", "eu", false);
  EXPECT_TRUE(err);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_THAT(res.Message, ::testing::HasSubstr("tmux not found on PATH"));
  EXPECT_EQ(calls.size(), 1u);  // no keys, no kill
}

// A context cancelled before the call stops Retire before its first probe, even with force, and
// the message carries the context's error.
TEST_F(RetireTest, CancelledBeforehandRunsNothing) {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  probes = {1};
  auto [res, err] = Retire(ctx, "ops", "eu", true);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_THAT(res.Message, ::testing::HasSubstr("context canceled"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(RetireTest, CancelledDuringKillIsNotReportedGone) {
  auto ctx = base::Context::Background().WithCancel();
  probes = {0};
  // The kill is sent under a live context, and the settle probes then run cancelled. The result is
  // therefore failed, with Alive still set and exit code -1.
  onCall = [&](const Args& args) {
    if (args[0] == "kill-session") ctx.Cancel();
  };
  auto [res, err] = Retire(ctx, "ops", "eu", true);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_TRUE(res.Alive);
  EXPECT_THAT(res.Message, ::testing::StartsWith("kill issued but cannot confirm spawn-ops@eu is gone: "));
}

TEST_F(RetireTest, RunnerFailureAfterKillIsNotReportedGone) {
  tmuxRun = [this](const base::Context&, const Args& args) {
    calls.push_back(args);
    bool killed = false;
    // Probes succeed until a kill-session is in the log; after that, each probe fails with a
    // runner error whose words must reach the message.
    for (auto& c : calls) killed = killed || c[0] == "kill-session";
    if (args[0] == "has-session" && killed) return TmuxOutput{"fork failed", -1, base::Error("fork failed")};
    return TmuxOutput{"", 0, std::nullopt};
  };
  auto [res, err] = Retire(base::Context::Background(), "ops", "eu", true);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_THAT(res.Message, ::testing::HasSubstr("fork failed"));
}

TEST(MaxRetireDuration, SumsTheWaits) {
  // With the defaults, 1800 ms is the exit wait plus two settle gaps of 400 ms. With a 100 ms exit
  // wait the sum is 100 + 2 × 400 = 900 ms.
  EXPECT_EQ(MaxRetireDuration(), 1800ms);
  auto saved = retireExitWait;
  retireExitWait = 100ms;
  EXPECT_EQ(MaxRetireDuration(), 900ms);
  retireExitWait = saved;
}

}  // namespace
}  // namespace vostrel::spawn
