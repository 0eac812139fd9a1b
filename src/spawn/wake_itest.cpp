// Wake, restart and crash recovery through a real, isolated tmux server with
// the `claude` stand-in (testing/fakes/claude.cpp) first on PATH: a stopped
// agent comes back on the very conversation it was running.
#include "spawn/wake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "spawn/bindings.h"
#include "spawn/reboot.h"
#include "spawn/registry.h"
#include "spawn/restart.h"
#include "spawn/transcript.h"
#include "testing/claude_log.h"
#include "testing/pane_shells.h"
#include "testing/spawn_timings.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;

LeaseCheck alwaysLive() {
  return [](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> { return true; };
}

// Every test runs once per shell the pane may start: a plain one, and one
// whose prompt is the glyph of Claude Code's input box, with Claude Code
// drawing below the shell's lines.
class RecoveryTest : public ::testing::TestWithParam<testing::PaneShell> {
 protected:
  RecoveryTest() {
    base::MkdirAll(dir_).value();
    projectsDir = sb_.Home() + "/.claude/projects";
    registryFile = sb_.Home() + "/.spawn/registry.json";
    archiveFile = sb_.Home() + "/.spawn/registry.archive.jsonl";
    bootID = [this] { return std::optional<std::string>(boot_); };
    leaseConfirmWindow = milliseconds(50);
    leaseConfirmInterval = milliseconds(10);
    std::ofstream(sb_.Home() + "/.fake-claude")
        << "FAKE_CLAUDE_START_MS=50\nFAKE_CLAUDE_TURN_MS=1000\n" << GetParam().claudeModes;
  }
  ~RecoveryTest() override {
    projectsDir = saved_.projects;
    registryFile = saved_.registry;
    archiveFile = saved_.archive;
    bootID = saved_.boot;
    leaseConfirmWindow = saved_.window;
    leaseConfirmInterval = saved_.interval;
  }

  // The stand-in's events of one kind, in order.
  std::vector<base::Json> events(const std::string& kind) const {
    return testing::FakeClaudeEvents(sb_.Home(), kind);
  }
  std::vector<std::string> lastArgv() const {
    auto starts = events("start");
    if (starts.empty()) return {};
    return starts.back()["argv"].get<std::vector<std::string>>();
  }

  // Launches ops@eu.west, lets its first turn create the transcript, and
  // observes the binding as the daemon's liveness pass would. Returns the
  // Claude Code session id.
  std::string launchAndObserve() {
    auto [res, err] = Spawn(ctx_, {.Agent = "ops", .Channel = "eu.west", .Dir = dir_});
    EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
    auto starts = events("start");
    EXPECT_EQ(starts.size(), 1u);
    if (starts.empty()) return "";
    std::string id = starts[0]["session_id"];
    RefreshBindings(ctx_);
    auto reg = LoadRegistry();
    EXPECT_TRUE(reg);
    if (reg) {
      auto row = reg->FindByTmux(session_);
      EXPECT_TRUE(row);
      if (row) {
        EXPECT_EQ(row->SessionUUID, id);
      }
    }
    return id;
  }

  // A wake of the stopped agent resumes conversation id, and its row stays
  // bound to it.
  void expectWakeResumes(const std::string& id) {
    ASSERT_FALSE(sb_.HasSession(session_));
    auto [r, err] = Wake(ctx_, "ops", "eu.west", "what is the build status?", alwaysLive());
    ASSERT_TRUE(err);
    EXPECT_TRUE(r.Woke) << r.Reason;
    EXPECT_EQ(r.Mode, "resumed") << r.Reason;
    EXPECT_EQ(r.SessionUUID, id);
    EXPECT_THAT(lastArgv(), Contains(id));
    auto reg = LoadRegistry();
    ASSERT_TRUE(reg);
    auto row = reg->FindByTmux(session_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->SessionUUID, id);
  }

  // The agent's pane shows Claude Code's own input box, not a dialog.
  void expectAtClaudeCodesPrompt() const {
    std::string screen = sb_.Capture(session_);
    EXPECT_EQ(screen.find("enter to confirm"), std::string::npos) << screen;
    EXPECT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
  }

  testing::TmuxSandbox sb_{GetParam().sandbox};
  std::string dir_ = sb_.Root() + "/project";
  std::string boot_ = "boot-1";
  // Every launch here succeeds, so the budgets only bound a wait that ends
  // when the turn shows: a resumed launch has just one land budget (no
  // doubling for a missing transcript), and a loaded machine can take more
  // than a second or two to draw the stand-in's turn.
  testing::ShortSpawnTimings timings_{milliseconds(50), milliseconds(600), milliseconds(10000), milliseconds(8000)};
  base::Context ctx_ = base::Context::Background();
  const std::string session_ = "spawn-ops@eu_west";
  struct {
    std::string projects = projectsDir, registry = registryFile, archive = archiveFile;
    std::function<std::optional<std::string>()> boot = bootID;
    milliseconds window = leaseConfirmWindow, interval = leaseConfirmInterval;
  } saved_;
};

INSTANTIATE_TEST_SUITE_P(Shells, RecoveryTest, ::testing::Values(testing::PlainShell(), testing::GlyphPromptShell()),
                         [](const auto& info) { return testing::PaneShellName(info.param); });

TEST_P(RecoveryTest, WakeResumesAStoppedAgentOnItsConversation) {
  std::string id = launchAndObserve();
  ASSERT_FALSE(id.empty());
  sb_.Tmux({"kill-session", "-t", "=" + session_});
  ASSERT_FALSE(sb_.HasSession(session_));

  auto [r, err] = Wake(ctx_, "ops", "eu.west", "what is the build status?", alwaysLive());
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Woke) << r.Reason;
  EXPECT_EQ(r.Mode, "resumed") << r.Reason;
  EXPECT_EQ(r.SessionUUID, id);
  EXPECT_EQ(r.BoundBy, "observed-binding");
  EXPECT_TRUE(sb_.HasSession(session_));
  EXPECT_THAT(lastArgv(), Contains("--resume"));
  EXPECT_THAT(lastArgv(), Contains(id));
  auto submits = events("submit");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[1]["text"], resumedWakePreamble("eu.west") + "what is the build status?");
  EXPECT_EQ(submits[1]["turn"], true);
  EXPECT_EQ(EncodeWakeAck(r.Ack("w-7")),
            R"({"verb":"wake","wake_ref":"w-7","woke":true,"mode":"resumed","session":")" + id + "\"}");
}

TEST_P(RecoveryTest, WakeWithoutABindingStartsCold) {
  launchAndObserve();
  sb_.Tmux({"kill-session", "-t", "=" + session_});
  // The row keeps its directory but no longer names a conversation.
  ASSERT_TRUE(UpdateRegistry([](SessionRegistry& reg) {
    for (auto& row : reg.Records) row.SessionUUID.clear();
    return true;
  }));

  auto [r, err] = Wake(ctx_, "ops", "eu.west", "what is the build status?", alwaysLive());
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Woke) << r.Reason;
  EXPECT_EQ(r.Mode, "cold");
  EXPECT_THAT(lastArgv(), ::testing::Not(Contains("--resume")));
  auto submits = events("submit");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[1]["text"], coldWakePreamble("ops", "eu.west") + "what is the build status?");
  EXPECT_EQ(submits[1]["turn"], true);
}

TEST_P(RecoveryTest, WakeOfALivePaneTypesNothing) {
  launchAndObserve();
  auto [r, err] = Wake(ctx_, "ops", "eu.west", "ping", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Woke);
  EXPECT_EQ(r.Mode, "already-live");
  EXPECT_EQ(events("submit").size(), 1u);  // the startup turn only
  EXPECT_EQ(events("start").size(), 1u);
}

TEST_P(RecoveryTest, RestartResumesTheSameConversation) {
  std::string id = launchAndObserve();
  ASSERT_FALSE(id.empty());
  auto [r, err] = Restart(ctx_, "ops", "eu.west", false, alwaysLive());
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Restarted()) << r.Reason;
  EXPECT_EQ(r.SessionUUID, id);
  EXPECT_EQ(r.BoundBy, "observed-binding");
  EXPECT_EQ(events("start").size(), 2u);
  EXPECT_THAT(lastArgv(), Contains(id));
  EXPECT_EQ(events("submit").size(), 1u);  // a restore types no startup turn
  expectAtClaudeCodesPrompt();
  EXPECT_EQ(EncodeRestartAck(r.Ack()),
            R"({"verb":"restart","killed":true,"restored":true,"session":"spawn-ops@eu_west"})");
  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  auto row = reg->FindByTmux(session_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Runner, "vostrel-reboot");
}

TEST_P(RecoveryTest, RebootRestoresTheCrashedFleet) {
  std::string id = launchAndObserve();
  ASSERT_FALSE(id.empty());
  // The machine reboots: every pane is gone and the boot identity changes.
  sb_.Tmux({"kill-server"});
  boot_ = "boot-2";

  auto results = RebootAllCrashed(ctx_, false);
  ASSERT_TRUE(results) << results.error().What();
  ASSERT_EQ(results->size(), 1u);
  const RebootResult& r = (*results)[0];
  EXPECT_TRUE(r.Restored) << r.Skipped;
  EXPECT_EQ(r.SessionUUID, id);
  EXPECT_EQ(r.BoundBy, "observed-binding");
  EXPECT_TRUE(sb_.HasSession(session_));
  EXPECT_THAT(lastArgv(), Contains(id));
  expectAtClaudeCodesPrompt();

  // The new row carries the current boot: a second sweep finds nothing.
  auto again = RebootAllCrashed(ctx_, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// A pane that dies before any liveness pass has looked at it: the launch
// recorded its binding itself, so the wake resumes that conversation.
TEST_P(RecoveryTest, SpawnThenAnImmediateDeathThenWakeResumes) {
  auto [res, err] = Spawn(ctx_, {.Agent = "ops", .Channel = "eu.west", .Dir = dir_});
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string id = starts[0]["session_id"];
  sb_.Tmux({"kill-session", "-t", "=" + session_});

  expectWakeResumes(id);
}

TEST_P(RecoveryTest, RestartThenAnImmediateDeathThenWakeResumes) {
  std::string id = launchAndObserve();
  ASSERT_FALSE(id.empty());
  auto [r, err] = Restart(ctx_, "ops", "eu.west", false, alwaysLive());
  ASSERT_TRUE(err);
  ASSERT_TRUE(r.Restarted()) << r.Reason;
  sb_.Tmux({"kill-session", "-t", "=" + session_});

  expectWakeResumes(id);
}

// The machine reboots right after a launch: the restore takes the launch's
// own binding, not a guess among the agent's transcripts.
TEST_P(RecoveryTest, SpawnThenARebootRestoresTheBoundConversation) {
  auto [res, err] = Spawn(ctx_, {.Agent = "ops", .Channel = "eu.west", .Dir = dir_});
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string id = starts[0]["session_id"];
  sb_.Tmux({"kill-server"});
  boot_ = "boot-2";

  auto results = RebootAllCrashed(ctx_, false);
  ASSERT_TRUE(results) << results.error().What();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].Restored) << (*results)[0].Skipped;
  EXPECT_EQ((*results)[0].SessionUUID, id);
  EXPECT_EQ((*results)[0].BoundBy, "observed-binding");
}

}  // namespace
}  // namespace vostrel::spawn
