// Restart against a scripted tmux and launch: stop, restore, lease.
#include "spawn/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spawn/recovery_fixture_test.h"

namespace vostrel::spawn {
namespace {

const base::Context bg = base::Context::Background();
const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";

// Builds a lease check that gives the same answer on every poll, so a case can decide whether the
// lease lands.
LeaseCheck leaseAnswering(bool live) {
  return [live](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> { return live; };
}

// Each test starts from one recorded agent "ops" on channel "eu.west" and a transcript with id,
// written 10 before fixtureNow, that the restore can bind to.
class RestartTest : public RecoveryFixture {
 protected:
  void SetUp() override {
    RecoveryFixture::SetUp();
    addRows({Record{.Agent = "ops", .ChannelSpawned = "eu.west", .Dir = "/srv/ops", .BootID = "boot-2"}});
    transcript("ops", id, "/srv/ops", fixtureNow - 10);
  }
};

TEST_F(RestartTest, Outcomes) {
  // 400ms is the lease window these tests run under; the text after the dash is the hint given
  // when tmux raised no error.
  const std::string lease =
      "resumed on the bound session, but its presence lease never landed within 400ms \u2014 the agent may not have "
      "authenticated as itself (this box may need `vostrel update`); reported not-restored rather than falsely "
      "resumed";
  // up means the session exists before the restart, survives means kill-session leaves it in
  // place, and noTranscript deletes the transcripts so the restore has nothing to bind.
  struct Case {
    std::string name;
    bool up;
    bool survives;
    bool noTranscript;
    LeaseCheck check;
    bool killed, restored;
    std::string reason;
  } cases[] = {
      {"restored, lease confirmed", true, false, false, leaseAnswering(true), true, true, ""},
      {"restored, no lease rail", true, false, false, nullptr, true, true, ""},
      {"lease never lands", true, false, false, leaseAnswering(false), true, false, lease},
      {"already down, lease never lands", false, false, false, leaseAnswering(false), true, false,
       "the session was already down; " + lease},
      {"already down, nothing to restore", false, false, true, nullptr, true, false,
       "the session was already down; no transcript found for this agent \u2014 refusing to restore onto an "
       "unverified session"},
      {"session survives the kill", true, true, false, nullptr, false, false,
       "couldn't stop the session: kill issued but session survives \u2014 spawn-ops@eu_west"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so tmux state and recorded launches are reset before each case.
    alive.clear();
    survivors.clear();
    launches.clear();
    tmuxCalls.clear();
    if (c.up) alive.insert("spawn-ops@eu_west");
    if (c.survives) survivors.insert("spawn-ops@eu_west");
    // The removal is not undone, so any later case must fail before it needs a transcript; only
    // the survives case follows, and it stops at the kill.
    if (c.noTranscript) std::filesystem::remove_all(projectsDir);
    // force is true here, so Retire skips typing /exit and its exit wait.
    auto [r, err] = Restart(bg, "ops", "eu.west", true, c.check);
    ASSERT_TRUE(err);
    EXPECT_EQ(r.Session, "spawn-ops@eu_west");
    EXPECT_EQ(r.Killed, c.killed);
    EXPECT_EQ(r.Restored, c.restored);
    EXPECT_EQ(r.Restarted(), c.killed && c.restored);
    EXPECT_EQ(r.Reason, c.reason);
    // A restore that got past the kill resumes the transcript's id exactly once, with the kickoff
    // skipped and the binding taken from the newest transcript.
    if (c.killed && !c.noTranscript) {
      EXPECT_EQ(r.SessionUUID, id);
      EXPECT_EQ(r.BoundBy, "newest-transcript");
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].ResumeUUID, id);
      EXPECT_TRUE(launches[0].SkipKickoff);
    } else {
      EXPECT_TRUE(launches.empty());
    }
  }
}

// The restored agent's session ends while its lease is awaited: the restart
// says so at once instead of waiting out the window.
TEST_F(RestartTest, SessionThatEndsDuringTheLeaseWaitIsNotRestored) {
  alive = {"spawn-ops@eu_west"};
  // An hour-long window makes the test hang unless the ended session cuts the wait short.
  leaseConfirmWindow = std::chrono::hours(1);
  LeaseCheck check = [this](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
    // The first lease poll also ends the tmux session, so the wait must see SessionEnded.
    alive.clear();
    return false;
  };
  auto [r, err] = Restart(bg, "ops", "eu.west", true, check);
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Killed);
  EXPECT_FALSE(r.Restored);
  EXPECT_EQ(r.Reason,
            "resumed on the bound session, but its tmux session ended before its presence lease landed \u2014 the "
            "agent is not running; reported not-restored rather than falsely resumed");
  EXPECT_EQ(r.SessionUUID, id);
}

// tmux stops answering once the agent is restored: the lease is still
// asked to the end of its window, and the reason says tmux went silent.
TEST_F(RestartTest, TmuxThatCannotAnswerDuringTheLeaseWait) {
  const std::string words = "directory /tmp/tmux-1000 has unsafe permissions";
  alive = {"spawn-ops@eu_west"};
  // A 20 ms poll interval lets the 400ms window fit more than two lease polls.
  leaseConfirmInterval = std::chrono::milliseconds(20);
  int calls = 0;
  LeaseCheck check = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
    // From the first poll on, tmux fails with these words, so whether the session is alive cannot
    // be known.
    tmuxSilent = words;
    ++calls;
    return false;
  };
  auto [r, err] = Restart(bg, "ops", "eu.west", true, check);
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Killed);
  EXPECT_FALSE(r.Restored);
  EXPECT_EQ(r.Reason,
            "resumed on the bound session, but its presence lease never landed within 400ms, and tmux could not say "
            "whether its session still runs (tmux did not answer: " + words +
                "); reported not-restored rather than falsely resumed");
  // More than two calls shows that polling continued to the end of the window instead of stopping
  // when tmux went silent.
  EXPECT_GT(calls, 2);
}

TEST_F(RestartTest, PoliteUnlessForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    alive = {"spawn-ops@eu_west"};
    tmuxCalls.clear();
    Restart(bg, "ops", "eu.west", force, nullptr);
    bool typedExit = false;
    // A polite restart is recognised by a send-keys call that carries /exit.
    for (const auto& c : tmuxCalls) typedExit |= c[0] == "send-keys" && std::find(c.begin(), c.end(), "/exit") != c.end();
    EXPECT_EQ(typedExit, !force);
  }
}

TEST_F(RestartTest, InvalidNamesAreRefusedBeforeTmux) {
  // The uppercase channel fails the charset check, the only case where the returned Status fails.
  auto [r, err] = Restart(bg, "ops", "EU", false, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Reason, "invalid channel (charset)");
  EXPECT_FALSE(r.Killed);
  EXPECT_TRUE(tmuxCalls.empty());
}

TEST(RestartAckTest, Encoding) {
  RestartResult ok{.Agent = "ops", .Channel = "c", .Session = "spawn-ops@c", .Killed = true, .Restored = true};
  EXPECT_EQ(EncodeRestartAck(ok.Ack()), R"({"verb":"restart","killed":true,"restored":true,"session":"spawn-ops@c"})");
  // The '<' in the reason must come out escaped, and the empty Session key is left out.
  RestartResult down{.Killed = true, .Restored = false, .Reason = "no <transcript>"};
  EXPECT_EQ(EncodeRestartAck(down.Ack()),
            R"({"verb":"restart","killed":true,"restored":false,"reason":"no \u003ctranscript\u003e"})");
}

TEST(RestartBudgetTest, RetireLaunchAndLeaseWindow) {
  EXPECT_EQ(base::FormatDuration(MaxRestartDuration()), "4m22.8s");
}

}  // namespace
}  // namespace vostrel::spawn
