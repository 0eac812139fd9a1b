// Wake against a scripted tmux and launch: the modes, the binding judgement,
// lease confirmation and the acknowledgement body.
#include "spawn/wake.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "spawn/recovery_fixture_test.h"

namespace vostrel::spawn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The background context for every call below; only CancellationEndsTheLeasePoll derives a
// cancellable one from it.
const base::Context bg = base::Context::Background();

// A lease check that answers live from the nth call on (never when 0), and counts.
struct CountingLease {
  int liveFrom = 0;
  // Shared, so every copy of the check that fn() hands out bumps one counter, which the test still
  // reads after Wake has taken its copy.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  LeaseCheck fn() const {
    // Captures by value, so the check stays valid after a temporary CountingLease is gone, as with
    // CountingLease{1}.fn() below.
    return [n = liveFrom, calls = calls](const base::Context&, const std::string&,
                                         const std::string&) -> base::Result<bool> {
      int call = ++*calls;
      // With liveFrom 0, every call fails with an error rather than answering false, so those rows
      // drive the wait through failing checks.
      if (n == 0) return base::Fail(base::Error("lease check HTTP 503"));
      // For liveFrom 3, calls one and two answer false, and the third and later answer true.
      return call >= n;
    };
  }
};

class WakeTest : public RecoveryFixture {
 protected:
  // The tmux name for ops on eu.west. alive and the kill-session check match it as written, so it
  // has to agree with what SessionName gives.
  const std::string session = "spawn-ops@eu_west";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";

  // A row for ops@eu.west bound to id, last observed seenAgo seconds before now.
  void boundRow(long seenAgo, const std::string& effort = "high") {
    // The model "opus[1m]" reaches the launch as "opus"; the effort parameter lets ColdStarts
    // plant a value unfit for a command line.
    addRows({Record{.Agent = "ops", .ChannelSpawned = "eu.west", .Dir = "/srv/row-dir", .Model = "opus[1m]",
                    .Effort = effort, .BootID = "boot-2", .Runner = "vostrel", .SessionUUID = id,
                    .SessionSeenAt = stampAt(fixtureNow - seenAgo)}});
  }
};

TEST_F(WakeTest, RefusalsTouchNothing) {
  struct Case {
    const char* agent;
    const char* channel;
    const char* kickoff;
    const char* reason;
  } cases[] = {
      {"ops", "eu.west", " \t\n", "kickoff is required \u2014 a wake exists to deliver a message; use spawn for a bare launch"},
      {"Ops", "eu.west", "hello", "invalid agent (charset)"},
      {"ops", "", "hello", "invalid channel (charset)"},
  };
  // A kickoff of only blanks counts as missing; an upper-case agent and an empty channel fail the
  // charset check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A refusal comes back as an error whose text is also the result's Reason; err converts to
    // false on failure and to true otherwise.
    auto [r, err] = Wake(bg, c.agent, c.channel, c.kickoff, nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().What(), c.reason);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Mode, "");
    EXPECT_FALSE(r.Woke);
    // Session is filled in even for a refusal, from the names as given.
    EXPECT_EQ(r.Session, SessionName(c.agent, c.channel));
    // With an empty ref and an empty mode, the ack holds only verb, woke and reason.
    EXPECT_EQ(EncodeWakeAck(r.Ack("")),
              std::string(R"({"verb":"wake","woke":false,"reason":")") + c.reason + "\"}");
  }
  // Checked once after all cases: no refusal reached tmux or launched anything.
  EXPECT_TRUE(tmuxCalls.empty());
  EXPECT_TRUE(launches.empty());
}

TEST_F(WakeTest, LivePaneIsOnlyConfirmed) {
  struct Case {
    const char* name;
    bool withCheck;
    int liveFrom;
    bool woke;
    std::string reason;
  } cases[] = {
      {"no lease rail", false, 0, true,
       "the pane was already up (no lease rail wired to confirm delivery); nothing sent"},
      {"lease live", true, 1, true,
       "the agent was already live with a confirmed lease \u2014 the channel rail delivers; nothing to wake"},
      {"lease never lands", true, 0, false,
       "the pane is up but no live presence lease landed within 400ms \u2014 an alive-but-invisible runtime; "
       "`vostrel restart ops eu.west` to recover it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no reset() here, so the tmux log is cleared by hand; no case launches, so launches
    // stays empty throughout.
    tmuxCalls.clear();
    alive = {session};
    CountingLease lease{c.liveFrom};
    auto [r, err] = Wake(bg, "ops", "eu.west", "are you there?", c.withCheck ? lease.fn() : nullptr);
    // A pane that is up yields a result, not an error, even when it is reported not woken.
    EXPECT_TRUE(err);
    EXPECT_EQ(r.Mode, "already-live");
    EXPECT_EQ(r.Woke, c.woke);
    EXPECT_EQ(r.Reason, c.reason);
    // An existing pane is never typed into; the wake only confirms it.
    EXPECT_FALSE(typedInto(session));
    EXPECT_TRUE(launches.empty());
    // A check that keeps failing is polled again rather than abandoned after its first error.
    if (c.withCheck && c.liveFrom == 0) {
      EXPECT_GT(lease.calls->load(), 1);
    }
  }
}

TEST_F(WakeTest, CurrentBindingResumesTheConversation) {
  // Observed 10 seconds ago, with the transcript last written 60 seconds ago: nothing changed
  // after the observation, so the binding counts as current.
  boundRow(10);
  transcript("ops", id, "/srv/app", fixtureNow - 60);  // unchanged since the observation
  // Lands on the first check, so the resumed launch is confirmed by that check.
  CountingLease lease{1};
  auto [r, err] = Wake(bg, "ops", "eu.west", "status?", lease.fn());
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Woke);
  EXPECT_EQ(r.Mode, "resumed");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.SessionUUID, id);
  EXPECT_EQ(r.BoundBy, "observed-binding");
  ASSERT_EQ(launches.size(), 1u);
  const SpawnOptions& o = launches[0];
  EXPECT_EQ(o.ResumeUUID, id);
  EXPECT_EQ(o.Dir, "/srv/app");  // the transcript's directory wins over the row's
  EXPECT_EQ(o.Model, "opus");
  EXPECT_EQ(o.Effort, "high");
  EXPECT_FALSE(o.ColdWake);
  EXPECT_EQ(o.Kickoff, resumedWakePreamble("eu.west") + "status?");
  EXPECT_THAT(o.Kickoff, StartsWith("REPLY FIRST: answer the message below with post_channel to eu.west"));
  // A resumed ack carries the ref, the mode and the bound id as session, and no reason key when
  // Reason is empty.
  EXPECT_EQ(EncodeWakeAck(r.Ack("w-1")),
            R"({"verb":"wake","wake_ref":"w-1","woke":true,"mode":"resumed","session":")" + id + "\"}");
}

TEST_F(WakeTest, ColdStarts) {
  struct Case {
    const char* name;
    long seenAgo;         // -1: no row
    long transcriptAt;    // 0: no transcript
    std::string effort;
    std::string reason;
    std::string dir;
  } cases[] = {
      {"no row", -1, 0, "high", "", ""},
      {"written after the observation", 100, fixtureNow, "high",
       "binding not current (the bound session was written after the binding was last observed (" +
           stampAt(fixtureNow) + " > " + stampAt(fixtureNow - 100) +
           ") \u2014 the observation is out of date for that session)",
       "/srv/row-dir"},
      {"no transcript on disk", 10, 0, "high",
       "binding not current (bound session has no transcript on disk)", "/srv/row-dir"},
      {"effort unfit for the command line", 10, fixtureNow - 60, "high;reboot", "registry row skipped (", "/srv/row-dir"},
  };
  // The rows are: no row at all; a transcript written at now, after an observation 100 seconds
  // old; a row whose transcript is missing; and an effort holding ';', which gets the row skipped.
  // Every one still launches cold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the fixture's reset state, so rows and launches from the previous case
    // do not carry over.
    reset();
    if (c.seenAgo >= 0) boundRow(c.seenAgo, c.effort);
    if (c.transcriptAt) transcript("ops", id, "/srv/app", c.transcriptAt);
    // There is no lease check, so a launch that comes up is reported woken without confirmation.
    auto [r, err] = Wake(bg, "ops", "eu.west", "status?", nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(r.Woke);
    EXPECT_EQ(r.Mode, "cold");
    // Only the start of the reason is fixed, so the skipped-row case need not spell out its
    // parenthesised detail.
    EXPECT_THAT(r.Reason, StartsWith(c.reason));
    // A reason joined from several parts must not end on a dangling separator.
    EXPECT_FALSE(base::HasSuffix(r.Reason, "; "));
    EXPECT_EQ(r.SessionUUID, "");
    ASSERT_EQ(launches.size(), 1u);
    const SpawnOptions& o = launches[0];
    EXPECT_EQ(o.ResumeUUID, "");
    EXPECT_TRUE(o.ColdWake);
    // Where a row exists, its Dir is used even though its binding is not resumed; with no row, the
    // directory is empty.
    EXPECT_EQ(o.Dir, c.dir);
    EXPECT_EQ(o.Kickoff, coldWakePreamble("ops", "eu.west") + "status?");
    EXPECT_THAT(o.Kickoff, StartsWith("Call set_identity(handle: 'ops') YOURSELF right now"));
    // An effort that was refused is dropped from the launch, not passed through.
    if (c.effort != "high") {
      EXPECT_EQ(o.Effort, "");
    }
  }
}

TEST_F(WakeTest, DirectoryFromAnotherChannelsRow) {
  // The eu.west row has no Dir, so the directory comes from the same agent's us.east row.
  addRows({Record{.Agent = "ops", .ChannelSpawned = "eu.west", .BootID = "boot-2"},
           Record{.Agent = "ops", .ChannelSpawned = "us.east", .Dir = "/srv/other",
                  .SpawnedAt = stampAt(fixtureNow - 60), .BootID = "boot-2"}});
  auto [r, err] = Wake(bg, "ops", "eu.west", "status?", nullptr);
  ASSERT_TRUE(err);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Dir, "/srv/other");
}

TEST_F(WakeTest, FailedResumeIsWithdrawnAndDeliveredCold) {
  struct Case {
    const char* name;
    bool coldFails;
    bool woke;
    std::string reason;
  } cases[] = {
      {"cold lands", false, true, ""},
      {"cold fails too", true, false,
       "resumed pane never accepted the submit (startup kickoff was SWALLOWED); withdrew it and delivered cold; "
       "launch failed: claude never presented a prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    boundRow(10);
    transcript("ops", id, "/srv/app", fixtureNow - 60);
    // The first launch, the resume, fails with padded detail and an error; the expected reason
    // shows that detail trimmed.
    launchScript.push_back({Result{Outcome::Failed, session, "  startup kickoff was SWALLOWED \n", 1, true},
                            base::Error("startup turn swallowed")});
    // Only this row scripts the cold launch to fail; the other leaves it to the fixture and
    // expects it to wake.
    if (c.coldFails) {
      launchScript.push_back({Result{Outcome::Failed, session, "claude never presented a prompt", 1, true}, {}});
    }
    // The lease would land on the first check, so any failure here comes from the launches, not
    // from the confirmation.
    auto [r, err] = Wake(bg, "ops", "eu.west", "status?", CountingLease{1}.fn());
    ASSERT_TRUE(err);
    EXPECT_EQ(r.Mode, "resumed-then-cold");
    EXPECT_EQ(r.Woke, c.woke);
    EXPECT_EQ(r.Reason, c.reason);
    // Even after falling back to cold, the result still names the resumed session and how it was
    // bound, and the ack carries that session.
    EXPECT_EQ(r.SessionUUID, id);
    EXPECT_EQ(r.BoundBy, "observed-binding");
    // The resumed pane was killed with force (no /exit typed) before the cold launch.
    EXPECT_THAT(tmuxCalls, ::testing::Contains(Args{"kill-session", "-t", "=" + session}));
    EXPECT_FALSE(typedInto(session));
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].ResumeUUID, "");
    EXPECT_TRUE(launches[1].ColdWake);
    // The cold retry keeps the transcript's directory, which the resume had chosen.
    EXPECT_EQ(launches[1].Dir, "/srv/app");
    EXPECT_EQ(launches[1].Kickoff, coldWakePreamble("ops", "eu.west") + "status?");
    EXPECT_THAT(EncodeWakeAck(r.Ack("w")), HasSubstr("\"session\":\"" + id + "\""));
  }
}

TEST_F(WakeTest, LaunchAndLeaseFailures) {
  struct Case {
    const char* name;
    SpawnReturn launch;
    int liveFrom;
    bool woke;
    std::string reason;
  } cases[] = {
      {"launch refused without a message", {Result{Outcome::Failed, session, "", -1, false}, base::Error("no dir")},
       1, false, "launch failed: no dir"},
      {"lease never lands", {Result{Outcome::Launched, session, "launched", 0, true}, {}}, 0, false,
       "the agent came up but its presence lease never landed within 400ms \u2014 it may not have authenticated as "
       "itself (this box may need `vostrel update`); reported not-woken rather than falsely awake"},
      {"lease lands on the third check", {Result{Outcome::Launched, session, "launched", 0, true}, {}}, 3, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A landing lease never needs the whole window: give it one no loaded
    // machine outlasts, so the row counts checks, not time.
    leaseConfirmWindow = c.woke ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(400);
    // One scripted launch per case; when it fails with an error, that error's text follows "launch
    // failed: " in the reason.
    launchScript = {c.launch};
    CountingLease lease{c.liveFrom};
    auto [r, err] = Wake(bg, "ops", "eu.west", "status?", lease.fn());
    ASSERT_TRUE(err);
    // No row binds a session here, so every case launches cold.
    EXPECT_EQ(r.Mode, "cold");
    EXPECT_EQ(r.Woke, c.woke);
    EXPECT_EQ(r.Reason, c.reason);
    // Polling stops at the check that lands: exactly three calls, no more.
    if (c.liveFrom == 3) {
      EXPECT_EQ(lease.calls->load(), 3);
    }
  }
}

TEST_F(WakeTest, UnfitResumeIdIsNotTyped) {
  // A transcript head can carry any text as its session id.
  const std::string bad = "0a1b2c3d;touch-x";
  addRows({Record{.Agent = "ops", .ChannelSpawned = "eu.west", .Dir = "/srv/app", .BootID = "boot-2",
                  .SessionUUID = bad, .SessionSeenAt = stampAt(fixtureNow - 10)}});
  // The transcript is older than the observation, so only the id itself keeps the binding from
  // being resumed.
  transcript("ops", bad, "/srv/app", fixtureNow - 60);
  auto [r, err] = Wake(bg, "ops", "eu.west", "status?", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(r.Mode, "cold");
  EXPECT_THAT(r.Reason, StartsWith("bound session cannot be resumed ("));
  ASSERT_EQ(launches.size(), 1u);
  // The refused id is not passed on as ResumeUUID.
  EXPECT_EQ(launches[0].ResumeUUID, "");
}

TEST_F(WakeTest, LeasePollChecksOnceMoreWhenTheWindowEnds) {
  // The session is up, so its end cannot be what stops the wait.
  alive = {session};
  // An interval longer than the window: the second check is the one at the
  // window's end, and a lease that landed by then counts.
  CountingLease lease{2};
  // With a 50ms window and an hour-long interval, the first check answers false and the
  // end-of-window check lands on call 2.
  EXPECT_EQ(confirmLeaseLanded(bg, lease.fn(), "ops", "eu.west", std::chrono::milliseconds(50), std::chrono::hours(1)),
            LeaseWait::Landed);
  EXPECT_EQ(lease.calls->load(), 2);
  CountingLease never{0};
  // A check that fails every time still gets exactly those two calls, and the wait then reports
  // NotLanded.
  EXPECT_EQ(confirmLeaseLanded(bg, never.fn(), "ops", "eu.west", std::chrono::milliseconds(50), std::chrono::hours(1)),
            LeaseWait::NotLanded);
  EXPECT_EQ(never.calls->load(), 2);
}

// Nothing can land for an agent whose tmux session has ended: the wait ends
// at the first poll after, however long its window, and asks tmux once per
// poll.
TEST_F(WakeTest, LeasePollEndsWhenTheSessionEnds) {
  alive = {session};
  std::atomic<int> calls = 0;
  LeaseCheck check = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
    // The second check takes the session down, and the wait must notice this at its next tmux
    // query.
    if (++calls == 2) alive.clear();
    return false;
  };
  // Cleared first, so that only the wait's own tmux queries are counted.
  tmuxCalls.clear();
  EXPECT_EQ(confirmLeaseLanded(bg, check, "ops", "eu.west", std::chrono::hours(1), std::chrono::milliseconds(1)),
            LeaseWait::SessionEnded);
  EXPECT_EQ(calls.load(), 2);
  // Three has-session queries for two checks, and no other tmux command; with an hour-long window,
  // the session's end, not time, ended the wait.
  ASSERT_EQ(tmuxCalls.size(), 3u);
  for (const auto& call : tmuxCalls) EXPECT_EQ(call, (Args{"has-session", "-t", "=" + session}));
}

// A wake whose agent's session ends while its lease is awaited says so at
// once, whether the pane was up already or the wake brought it up.
TEST_F(WakeTest, SessionThatEndsDuringTheLeaseWaitIsNotWoken) {
  struct Case {
    const char* name;
    bool up;
    std::string mode, reason;
  } cases[] = {
      {"the pane was up", true, "already-live",
       "the pane was up, but its tmux session ended before a live presence lease landed \u2014 the agent is not "
       "running; nothing sent"},
      {"the wake brought it up", false, "cold",
       "the agent came up, but its tmux session ended before its presence lease landed \u2014 the agent is not "
       "running; reported not-woken rather than falsely awake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.up) alive = {session};
    // An hour-long window, so a wait that ignored the session's end would outlast the test.
    leaseConfirmWindow = std::chrono::hours(1);
    // The first check takes the session down, whether it was up before the wake or brought up by
    // the launch.
    LeaseCheck check = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
      alive.clear();
      return false;
    };
    auto [r, err] = Wake(bg, "ops", "eu.west", "status?", check);
    ASSERT_TRUE(err);
    EXPECT_FALSE(r.Woke);
    EXPECT_EQ(r.Mode, c.mode);
    EXPECT_EQ(r.Reason, c.reason);
  }
}

// A tmux that cannot be reached says nothing about the agent's session: the
// lease is still asked, and a wait that ends with tmux silent says so.
TEST_F(WakeTest, TmuxThatCannotAnswerLeavesTheLeaseToDecide) {
  // The text tmux reports when it cannot be reached; the reason quotes it inside the note.
  const std::string words = "error connecting to /tmp/tmux-1000/default (No such file or directory)";
  const std::string note =
      ", and tmux could not say whether its session still runs (tmux did not answer: " + words + ")";
  struct Case {
    const char* name;
    bool up;
    int landsOnCall;  // 0: never
    bool woke;
    std::string mode, reason;
  } cases[] = {
      {"the pane was up, the lease lands", true, 3, true, "already-live",
       "the agent was already live with a confirmed lease \u2014 the channel rail delivers; nothing to wake"},
      {"the pane was up, no lease", true, 0, false, "already-live",
       "the pane was up, but no live presence lease landed within 400ms" + note + "; nothing sent"},
      {"the wake brought it up, no lease", false, 0, false, "cold",
       "the agent came up but its presence lease never landed within 400ms" + note +
           "; reported not-woken rather than falsely awake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.up) alive = {session};
    // The reasons quote the 400ms window; the 20ms interval gives the lease many checks within it.
    leaseConfirmWindow = std::chrono::milliseconds(400);
    leaseConfirmInterval = std::chrono::milliseconds(20);
    int calls = 0;
    LeaseCheck check = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
      // tmux goes silent only once the lease wait's first check runs, so the pane check and the
      // launch before it still get answers.
      tmuxSilent = words;
      return ++calls == c.landsOnCall;
    };
    auto [r, err] = Wake(bg, "ops", "eu.west", "status?", check);
    ASSERT_TRUE(err);
    EXPECT_EQ(r.Woke, c.woke);
    EXPECT_EQ(r.Mode, c.mode);
    EXPECT_EQ(r.Reason, c.reason);
    // A silent tmux does not stop the polling early: the lease lands on exactly the call it was
    // set for.
    if (c.landsOnCall) {
      EXPECT_EQ(calls, c.landsOnCall);
    }
  }
}

TEST_F(WakeTest, CancellationEndsTheLeasePoll) {
  base::Context ctx = bg.WithCancel();
  std::atomic<int> calls = 0;
  LeaseCheck check = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
    ++calls;
    return false;
  };
  std::thread canceller([&] {
    while (calls.load() == 0) std::this_thread::yield();
    ctx.Cancel();
  });
  // A window and interval far beyond the test's time limit: only the
  // cancellation can end this call.
  alive = {session};
  LeaseWait landed = confirmLeaseLanded(ctx, check, "ops", "eu.west", std::chrono::hours(1), std::chrono::hours(1));
  canceller.join();
  // A cancelled wait reports NotLanded after a single check.
  EXPECT_EQ(landed, LeaseWait::NotLanded);
  EXPECT_EQ(calls.load(), 1);
}

TEST(WakeAckTest, EncodingKeepsKeyOrderAndEscapesAsTheService) {
  // SessionUUID and BoundBy are empty, so no session key appears in the ack.
  WakeResult r{.Agent = "ops", .Channel = "c", .Session = "spawn-ops@c", .Woke = false, .Mode = "cold",
               .Reason = "binding not current (b > a & <c>)", .SessionUUID = "", .BoundBy = ""};
  EXPECT_EQ(EncodeWakeAck(r.Ack("ref")),
            R"({"verb":"wake","wake_ref":"ref","woke":false,"mode":"cold",)"
            R"x("reason":"binding not current (b \u003e a \u0026 \u003cc\u003e)"})x");
}

TEST(WakeBudgetTest, TwoLaunchesAndTheLeaseWindow) {
  // 8m7s is 487 seconds. Less the 35 seconds for the lease window, that leaves 452, so each
  // launch's budget is 226 seconds, or 3m46s.
  EXPECT_EQ(MaxWakeDuration(), 2 * MaxLaunchDuration() + std::chrono::seconds(35));
  EXPECT_EQ(base::FormatDuration(MaxWakeDuration()), "8m7s");
}

}  // namespace
}  // namespace vostrel::spawn
