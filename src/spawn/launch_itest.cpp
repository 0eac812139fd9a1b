// Launches through a real, isolated tmux server with the `claude` stand-in
// (testing/fakes/claude.cpp) first on PATH.
#include "spawn/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/redact.h"
#include "spawn/registry.h"
#include "spawn/transcript.h"
#include "testing/claude_log.h"
#include "testing/pane_shells.h"
#include "testing/spawn_timings.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using std::chrono::milliseconds;

class LaunchTest : public ::testing::Test {
 protected:
  explicit LaunchTest(testing::PaneShell shell = testing::PlainShell())
      : shellModes_(shell.claudeModes), sb_(shell.sandbox) {
    base::MkdirAll(dir_).value();
    char buf[PATH_MAX];
    resolvedDir_ = ::realpath(dir_.c_str(), buf) ? buf : dir_;
    projectsDir = sb_.Home() + "/.claude/projects";
    registryFile = sb_.Home() + "/.spawn/registry.json";
    archiveFile = sb_.Home() + "/.spawn/registry.archive.jsonl";
  }
  ~LaunchTest() override {
    projectsDir = savedProjects_;
    registryFile = savedRegistry_;
    archiveFile = savedArchive_;
  }

  // Modes of the stand-in, read from its file in the temporary HOME (a
  // later line wins).
  void modes(const std::string& lines) const {
    std::ofstream(sb_.Home() + "/.fake-claude") << "FAKE_CLAUDE_START_MS=50\n" << shellModes_ << lines;
  }
  SpawnOptions opts() const { return {.Agent = "ops", .Channel = "eu.west", .Dir = dir_}; }
  // The stand-in's event log.
  std::vector<base::Json> events(const std::string& kind) const {
    return testing::FakeClaudeEvents(sb_.Home(), kind);
  }
  bool trusted() const {
    auto text = base::ReadFile(sb_.Home() + "/.claude.json");
    if (!text) return false;
    auto doc = base::ParseJson(*text);
    return doc && (*doc)["projects"][resolvedDir_]["hasTrustDialogAccepted"] == true;
  }

  std::string shellModes_;
  testing::TmuxSandbox sb_;
  std::string dir_ = sb_.Root() + "/project";
  std::string resolvedDir_;
  std::string savedProjects_ = projectsDir;
  std::string savedRegistry_ = registryFile;
  std::string savedArchive_ = archiveFile;
  // Prompt and dialog waits of 8 s: ample for the stand-in to start, never reached on success.
  void shorten(milliseconds waits) {
    timings_.reset();
    timings_.emplace(milliseconds(50), milliseconds(600), milliseconds(1500), waits);
  }
  std::optional<testing::ShortSpawnTimings> timings_{std::in_place, milliseconds(50), milliseconds(600),
                                                     milliseconds(1500), milliseconds(8000)};
  base::Context ctx_ = base::Context::Background();
  const std::string session_ = "spawn-ops@eu_west";
};

// The tests below run once per shell the pane may start: a plain one, one
// whose prompt is the glyph of Claude Code's input box, and ones whose
// prompt changes from one draw to the next (the last status; the time), the
// last three bash with Claude Code drawing below the shell's lines.
class ShellLaunchTest : public LaunchTest, public ::testing::WithParamInterface<testing::PaneShell> {
 protected:
  ShellLaunchTest() : LaunchTest(GetParam()) {}
  // bash, with its prompt and the typed line drawn before claude's lines.
  bool bashPrompt() const { return !GetParam().sandbox.prompt.empty(); }
  bool glyphPrompt() const { return GetParam().sandbox.prompt == "\u276F "; }
};

INSTANTIATE_TEST_SUITE_P(Shells, ShellLaunchTest,
                         ::testing::Values(testing::PlainShell(), testing::GlyphPromptShell(),
                                           testing::StatusPromptShell(), testing::ClockPromptShell()),
                         [](const auto& info) { return testing::PaneShellName(info.param); });

TEST_P(ShellLaunchTest, StartupTurnLands) {
  modes("FAKE_CLAUDE_TURN_MS=3000\n");
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_EQ(res.Message, "launched ops in spawn-ops@eu_west");
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_TRUE(res.Alive);
  EXPECT_FALSE(err);
  EXPECT_TRUE(sb_.HasSession(session_));
  EXPECT_EQ(sb_.Tmux({"display-message", "-p", "-t", "=" + session_ + ":", "#{pane_current_command}"}), "claude");
  EXPECT_TRUE(trusted());

  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  auto row = reg->FindByTmux(session_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Agent, "ops");
  EXPECT_EQ(row->ChannelSpawned, "eu.west");
  EXPECT_EQ(row->Dir, dir_);
  EXPECT_EQ(row->Runner, "vostrel");
  ASSERT_FALSE(row->Model.empty());
  ASSERT_FALSE(row->Effort.empty());

  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  std::vector<std::string> want = {"claude", "--agent", "ops", "--model", row->Model, "--effort", row->Effort,
                                   "--dangerously-skip-permissions", "--dangerously-load-development-channels",
                                   "server:vostrel"};
  EXPECT_EQ(argv, want);
  EXPECT_EQ(starts[0]["cwd"], resolvedDir_);
  auto submits = events("submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["text"], spawnInstruction(opts()));
  EXPECT_EQ(submits[0]["turn"], true);
  // The agent has a transcript now: a relaunch would take the shorter budget.
  EXPECT_TRUE(ResolveTranscript("ops", dir_));
  if (glyphPrompt()) {
    // The shell's prompt and command line are still on screen above Claude
    // Code's own lines. On a slow start the terminal may echo the typed-ahead
    // keys once more before the shell draws its prompt, so the prompt's line
    // need not be the first.
    std::string screen = sb_.Capture(session_);
    auto shellLine = screen.find("\u276F claude --agent ops --model '");
    auto banner = screen.find("Claude Code (test stand-in)");
    ASSERT_NE(shellLine, std::string::npos) << screen;
    EXPECT_LT(shellLine, banner) << screen;
  }
}

// A restore stops once Claude Code's input prompt shows, without a startup
// turn: by then the development-channels dialog must have been answered.
TEST_P(ShellLaunchTest, ResumeReportsResumedOnlyAtClaudeCodesPrompt) {
  modes("");
  auto o = opts();
  o.ResumeUUID = "0b5c2d1e-1111-2222-3333-444455556666";
  o.SkipKickoff = true;
  auto [res, err] = Spawn(ctx_, o);
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_EQ(res.Message, "resumed");
  EXPECT_FALSE(err);
  std::string screen = sb_.Capture(session_);
  EXPECT_EQ(screen.find("enter to confirm"), std::string::npos) << screen;
  EXPECT_NE(screen.find("? for shortcuts"), std::string::npos) << screen;
  EXPECT_TRUE(events("submit").empty());
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), o.ResumeUUID), argv.end());
}

TEST_P(ShellLaunchTest, AgentAlreadyMidTurnWithdrawsTheKickoff) {
  modes("FAKE_CLAUDE_BUSY_MS=forever\n");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Launched);
  EXPECT_EQ(res.Message,
            "launched ops in spawn-ops@eu_west — channel rail delivered the addressed message before the startup "
            "submit; kickoff withdrawn (agent already mid-turn)");
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_TRUE(res.Alive);
  EXPECT_FALSE(err);
  EXPECT_TRUE(events("submit").empty());
  // The instruction was taken back out of the box.
  EXPECT_EQ(sb_.Capture(session_).find("set_identity"), std::string::npos);
}

TEST_F(LaunchTest, SwallowedTurnFailsWithThePaneUp) {
  modes("FAKE_CLAUDE_SUBMIT=swallow\n");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  EXPECT_TRUE(sb_.HasSession(session_));
  // No transcript before the first submit: the land budget is doubled.
  EXPECT_EQ(res.Message,
            "startup kickoff was SWALLOWED — @ops is up in #eu.west but never began its turn (no running turn after "
            "3s): identity + presence axes MISS, the agent is UNAUTHENTICATED. `vostrel attach ops eu.west` shows the "
            "idle pane. This is the F2 silent-idle failure caught loud — not a false Launched.");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "startup turn swallowed for spawn-ops@eu_west (no running turn after 3s)");
  auto submits = events("submit");
  ASSERT_GE(submits.size(), 1u);
  for (const auto& s : submits) EXPECT_EQ(s["turn"], false);
  ASSERT_TRUE(LoadRegistry()->FindByTmux(session_));
}

TEST_P(ShellLaunchTest, DevChannelsDialogThatNeverClears) {
  modes("FAKE_CLAUDE_DEV_CHANNELS=never\n");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.Message,
            "the dev-channels permission dialog did not clear after 3 confirmations — the startup turn was NOT sent. "
            "`vostrel attach ops eu.west` shows the pane.");
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  ASSERT_TRUE(err);
  EXPECT_TRUE(events("submit").empty());
  EXPECT_TRUE(trusted());
}

TEST_P(ShellLaunchTest, UnseededTrustDialogHoldsThePane) {
  // A settings file that is not an object is left alone, so Claude Code
  // asks about trust and the launch names the dialog it cannot answer.
  std::ofstream(sb_.Home() + "/.claude.json") << "[]";
  modes("");
  shorten(milliseconds(4000));
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_TRUE(res.Message.starts_with("an unrecognised dialog is holding the pane after 4s (this package only "
                                      "answers the dev-channels gate): "))
      << res.Message;
  EXPECT_NE(res.Message.find("Do you trust the files in this folder?"), std::string::npos) << res.Message;
  EXPECT_NE(res.Message.find("enter to confirm · esc to cancel — the startup turn was NOT sent."), std::string::npos)
      << res.Message;
  EXPECT_TRUE(res.Alive);
  EXPECT_EQ(base::ReadFile(sb_.Home() + "/.claude.json").value_or(""), "[]");
}

TEST_P(ShellLaunchTest, SeededBypassAcceptanceKeepsTheWarningAway) {
  base::MkdirAll(sb_.Home() + "/.claude").value();
  std::ofstream(sb_.Home() + "/.claude/settings.json") << R"({"theme":"dark"})";
  modes("");
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  auto settings = base::ParseJson(base::ReadFile(sb_.Home() + "/.claude/settings.json").value_or(""));
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, base::ParseJson(R"({"theme":"dark","skipDangerousModePermissionPrompt":true})").value());
}

TEST_P(ShellLaunchTest, UnseededBypassWarningIsLeftForTheOperator) {
  // A settings file that is not an object is left alone, so Claude Code
  // shows its warning; Enter on it would end Claude Code.
  base::MkdirAll(sb_.Home() + "/.claude").value();
  std::ofstream(sb_.Home() + "/.claude/settings.json") << "[]";
  modes("");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.Message, std::string(ErrBypassWarning.text) +
                             " — the startup turn was NOT sent. `vostrel attach ops eu.west` shows the pane.");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, ErrBypassWarning));
  EXPECT_TRUE(res.Alive);
  std::string screen = sb_.Capture(session_);
  EXPECT_NE(screen.find("WARNING: Claude Code running in Bypass Permissions mode"), std::string::npos) << screen;
  EXPECT_EQ(sb_.Tmux({"display-message", "-p", "-t", "=" + session_ + ":", "#{pane_current_command}"}), "claude");
  EXPECT_TRUE(events("exit").empty());
  EXPECT_EQ(base::ReadFile(sb_.Home() + "/.claude/settings.json").value_or(""), "[]");
}

// On a box where it cannot reach its service Claude Code says so and exits
// to the shell: the launch stops waiting at once and passes on its words.
TEST_P(ShellLaunchTest, ClaudeThatExitsDuringStartUpFailsWithItsLastLine) {
  modes("FAKE_CLAUDE_EXIT_AT_START=Unable to connect to Anthropic services: ENOTFOUND\n");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  const std::string head =
      "claude exited before it presented a prompt — the startup turn was NOT sent. Its last lines: Unable to "
      "connect to Anthropic services: ENOTFOUND";
  const std::string foot = " — `vostrel attach ops eu.west` shows the pane, back at its shell.";
  EXPECT_TRUE(res.Message.starts_with(head)) << res.Message;
  EXPECT_TRUE(res.Message.ends_with(foot)) << res.Message;
  if (bashPrompt()) {
    // The command line is still on screen, so the shell's prompt drawn after
    // claude's words is known and left out, whatever status it shows now.
    EXPECT_EQ(res.Message, head + foot);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "claude exited in spawn-ops@eu_west during the launch");
  EXPECT_EQ(events("exit").size(), 1u);
  EXPECT_TRUE(events("submit").empty());
  EXPECT_TRUE(sb_.HasSession(session_));
}

// A claude that prints why it cannot start and exits before any look saw it
// running (a broken install, a wrapper that fails at once): the shell has
// the pane again below its lines, and the launch passes them on within a
// few seconds instead of spending its budgets, which here outlast the test.
TEST_P(ShellLaunchTest, ClaudeThatExitsAtOnceFailsWithItsLines) {
  modes("FAKE_CLAUDE_EXIT_AT_ONCE=Error: Cannot find module './cli-core.js'\\nclaude: the installation is incomplete\n");
  shorten(milliseconds(std::chrono::minutes(10)));
  spawn::shellPromptGrace = milliseconds(1000);
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  const std::string head = "claude exited before it presented a prompt — the startup turn was NOT sent. Its last lines: ";
  const std::string lines = "Error: Cannot find module './cli-core.js' | claude: the installation is incomplete";
  const std::string foot = " — `vostrel attach ops eu.west` shows the pane, back at its shell.";
  EXPECT_TRUE(res.Message.starts_with(head)) << res.Message;
  EXPECT_NE(res.Message.find(lines), std::string::npos) << res.Message;
  EXPECT_TRUE(res.Message.ends_with(foot)) << res.Message;
  if (bashPrompt()) {
    // bash draws the typed-ahead line again after its prompt: the prompt's
    // line is known, and the prompt drawn after claude's lines left out, with
    // another status or time in it or not.
    EXPECT_EQ(res.Message, head + lines + foot);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "claude exited in spawn-ops@eu_west during the launch");
  EXPECT_EQ(events("exit").size(), 1u);
  EXPECT_TRUE(sb_.HasSession(session_));
}

// claude printed lines wider than the pane, each with a secret across the
// pane's edge, and its session ended during the launch: the words passed on
// are read with the wrapped rows joined, so each secret is carried whole
// (for the daemon's redaction to take) or left out whole, never a piece of
// it on a row of its own.
TEST_F(LaunchTest, WordsWiderThanThePaneNeverCarryAPieceOfASecret) {
  const std::string key =
      "sk-ant-api03-Z8qWm4TcX7bN2vL9kP3sR6yH1jD5fG0aQeUu7Ii2Oo9Pp4Aa1Ss6Dd3Ff8Gg5Hh0Jj7Kk2Ll9Zz4Xx1Cc6Vv3Bb8Nn5"
      "Mm0Qq-AA";
  const std::string token = "Rk9PX0JBUl9CQVpfUVVYX1RPS0VOX1dJVEhfRU5PVUdIX0xFTkdUSF9UT19DT1VOVA";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvcHMiLCJleHAiOjE4MDAwMDAwMDB9.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  auto pad = [](std::size_t n) {
    std::string out;
    while (out.size() < n) out += "lorem ";
    return out.substr(0, n);
  };
  // The pane is 220 columns wide: the token and the key cross its edge.
  const std::string lines[] = {
      "session " + jwt + " " + pad(140),
      pad(180) + "Authorization: Bearer " + token,
      pad(170) + "key " + key,
  };
  for (const auto& line : lines) ASSERT_GT(line.size(), 220u);
  modes("FAKE_CLAUDE_HANG_AT_ONCE=" + lines[0] + "\\n" + lines[1] + "\\n" + lines[2] + "\n");
  shorten(milliseconds(std::chrono::minutes(10)));
  // The session ends once the launch has looked at a screen showing all of
  // it: before the look that follows such a capture.
  const TmuxRunner real = tmuxRun;
  const std::string keyTail = key.substr(key.size() - 16);
  bool shown = false, ended = false;
  tmuxRun = [&](const base::Context& ctx, const std::vector<std::string>& args) -> TmuxOutput {
    if (shown && !ended && args[0] == "display-message") {
      ended = true;
      sb_.Tmux({"kill-session", "-t", "=" + session_});
    }
    TmuxOutput out = real(ctx, args);
    if (args[0] == "capture-pane" && out.ok() && out.output.find(keyTail) != std::string::npos) shown = true;
    return out;
  };
  auto [res, err] = Spawn(ctx_, opts());
  tmuxRun = real;
  ASSERT_TRUE(ended);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_FALSE(res.Alive);
  const std::string head =
      "the tmux session spawn-ops@eu_west ended during the launch, before claude presented a prompt \u2014 the "
      "startup turn was NOT sent. claude's last lines: ";
  ASSERT_TRUE(res.Message.starts_with(head)) << res.Message;
  EXPECT_NE(res.Message.find("session " + jwt), std::string::npos) << res.Message;
  const std::string acked = daemon::redact(res.Message);
  EXPECT_NE(acked.find("session [REDACTED-JWT]"), std::string::npos) << acked;
  for (const std::string& secret : {key, token, jwt}) {
    const bool whole = res.Message.find(secret) != std::string::npos;
    for (std::size_t i = 0; i + 12 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 12);
      if (!whole) {
        EXPECT_EQ(res.Message.find(piece), std::string::npos) << "a piece of a secret: " << piece;
      }
      EXPECT_EQ(acked.find(piece), std::string::npos) << "acknowledged: " << piece << " in " << acked;
    }
  }
}

// A login profile that prints a line after the command line was typed and
// then keeps the shell busy: the line below the typed one is the profile's,
// not the words of a claude that exited, and the launch waits for the shell
// to run claude.
class SlowProfileLaunchTest : public LaunchTest {
 protected:
  SlowProfileLaunchTest() : LaunchTest(testing::SlowProfileShell()) {}
};

TEST_F(SlowProfileLaunchTest, TalkativeSlowProfileIsNotAClaudeThatExited) {
  modes("FAKE_CLAUDE_TURN_MS=3000\n");
  shorten(milliseconds(60000));
  spawn::shellPromptGrace = milliseconds(1000);
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_EQ(res.Message, "launched ops in spawn-ops@eu_west");
  EXPECT_FALSE(err);
  EXPECT_EQ(events("start").size(), 1u);
  EXPECT_EQ(events("submit").size(), 1u);
  EXPECT_TRUE(events("exit").empty());
}

// sh draws nothing until its quiet profile is done: the command line is
// typed once its prompt is there, so a claude that exits at once is still
// known by that prompt coming back below the typed line, not by the waits
// running out.
class QuietSlowProfileLaunchTest : public LaunchTest {
 protected:
  QuietSlowProfileLaunchTest() : LaunchTest(testing::QuietSlowProfileShell()) {}
};

TEST_F(QuietSlowProfileLaunchTest, ClaudeThatExitsAtOnceIsStillKnownByThePromptComingBack) {
  modes("FAKE_CLAUDE_EXIT_AT_ONCE=claude: the installation is incomplete\n");
  shorten(milliseconds(60000));
  spawn::shellPromptGrace = milliseconds(1000);
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_TRUE(res.Message.starts_with("claude exited before it presented a prompt — the startup turn was NOT sent. "
                                      "Its last lines: claude: the installation is incomplete"))
      << res.Message;
  EXPECT_EQ(events("exit").size(), 1u);
}

TEST_F(LaunchTest, AlreadyUpTouchesNothing) {
  sb_.NewSession(session_);
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::AlreadyUp);
  EXPECT_EQ(res.Message, "already running (idempotent)");
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_TRUE(res.Alive);
  EXPECT_FALSE(err);
  EXPECT_FALSE(base::PathExists(sb_.Home() + "/.claude.json"));
  EXPECT_TRUE(events("start").empty());
  EXPECT_FALSE(LoadRegistry().value_or(SessionRegistry{}).FindByTmux(session_));
}

TEST_F(LaunchTest, PrefixOfAnotherSessionIsNotAlreadyUp) {
  // Only spawn-ops@eu_west_2 is alive: the launch of spawn-ops@eu_west must
  // neither take it for its own nor type into it.
  sb_.NewSession("spawn-ops@eu_west_2", "sleep 600");
  modes("");
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_EQ(sb_.Capture("spawn-ops@eu_west_2"), "");
}

}  // namespace
}  // namespace vostrel::spawn
