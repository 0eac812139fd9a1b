#include "spawn/launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "claudecode/files.h"
#include "spawn/pane.h"
#include "spawn/procs.h"
#include "spawn/registry.h"
#include "spawn/timing.h"
#include "spawn/transcript.h"
#include "testing/captured.h"
#include "testing/fake_pane.h"
#include "testing/log_capture.h"
#include "testing/spawn_timings.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

using std::chrono::milliseconds;
using testing::ClaudeModes;
using testing::FakePane;
using Args = std::vector<std::string>;

TEST(CommandLineTest, ExactFormAndRefusals) {
  const std::string tail = " --dangerously-skip-permissions --dangerously-load-development-channels server:vostrel";
  auto line = claudeCommandLine("ops", "opus", "high", "");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "claude --agent ops --model 'opus' --effort high" + tail);
  line = claudeCommandLine("ops", "claude-opus-4.1[1m]", "x.high_2-b", "0b5c-AF19-77");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "claude --agent ops --model 'claude-opus-4.1[1m]' --effort x.high_2-b --resume 0b5c-AF19-77" + tail);

  struct Bad {
    std::string model, effort, resume;
  };
  const Bad bad[] = {
      {"opus'; rm -rf ~; '", "high", ""},
      {"op us", "high", ""},
      {"opus\t", "high", ""},
      {"opus\"", "high", ""},
      {"opus\n", "high", ""},
      {std::string("op\x7fus"), "high", ""},
      {"opus", "", ""},
      {"opus", "high;id", ""},
      {"opus", "$(id)", ""},
      {"opus", std::string(33, 'a'), ""},
      {"opus", "high", "../etc"},
      {"opus", "high", "abc def"},
      {"opus", "high", std::string(65, 'a')},
      {"opus", "high", "-"},  // allowed shape: only letters, digits and "-"
  };
  for (std::size_t i = 0; i + 1 < std::size(bad); ++i) {
    EXPECT_FALSE(claudeCommandLine("ops", bad[i].model, bad[i].effort, bad[i].resume))
        << bad[i].model << "|" << bad[i].effort << "|" << bad[i].resume;
  }
  EXPECT_TRUE(claudeCommandLine("ops", "opus", "high", "-"));
  EXPECT_TRUE(claudeCommandLine("ops", "opus", std::string(32, 'a'), std::string(64, 'a')));
}

TEST(InstructionTest, DefaultKickoffAndSeatSuffixes) {
  const std::string def =
      "Call set_identity(handle: 'ops') YOURSELF right now, then join channel eu.west and announce you are online. "
      "Call these tools DIRECTLY in this first turn — do NOT delegate set_identity to a subagent or a background "
      "task: a subagent's set_identity flips this pane's shared MCP proxy identity (identity bleed) and stalls the "
      "kickoff.";
  const std::string vek =
      " THIS SEAT IS FOR: vek-7. That is what you are here to close — read it with get_vek(vek-7) and work its "
      "criteria. If you finish it, say so; do not drift onto unrelated work.";
  const std::string noVek =
      " THIS SEAT DELIBERATELY CARRIES NO VEK. The stated reason: exploring. Do not go looking for a vek to attach "
      "yourself to.";
  struct Case {
    std::string kickoff, seatVek, reason, want;
  };
  const Case cases[] = {
      {"", "", "", def},
      {" resume work ", "", "", " resume work "},
      {"", "  vek-7 ", "exploring", def + vek},
      {"go", "vek-7", "", "go" + vek},
      {"", "  ", " exploring ", def + noVek},
      {"", "", "   ", def},
  };
  for (const auto& c : cases) {
    SpawnOptions o{.Agent = "ops", .Channel = "eu.west", .Dir = "/d"};
    o.Kickoff = c.kickoff;
    o.SeatVek = c.seatVek;
    o.NoVekReason = c.reason;
    EXPECT_EQ(spawnInstruction(o), c.want);
  }
}

TEST(BudgetTest, DefaultDeadlineBounds) {
  EXPECT_EQ(MaxLaunchDuration(), std::chrono::seconds(226));
  EXPECT_EQ(MaxColdStartDuration(), std::chrono::seconds(706));
}

TEST(ShellTest, IsShellCommand) {
  for (std::string shell : {"sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh", "-zsh", "/bin/bash", " sh\n"}) {
    EXPECT_TRUE(isShellCommand(shell)) << shell;
  }
  for (std::string other : {"claude", "node", "", "shell", "bash5", "vim"}) EXPECT_FALSE(isShellCommand(other)) << other;
}

// What a claude that ended left on screen, as the launch reports it.
TEST(LastLinesTest, WhatClaudeLeftOnScreen) {
  const std::string line = *claudeCommandLine("ops", "opus", "high", "");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvcHMifQ.c2lnbmF0dXJlLXBhcnQ";
  // Words of 9 characters and a blank: the cut at 160 falls after the 16th.
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word-" + std::to_string(1000 + i) + " ";
  const std::string cutWords = words.substr(0, 159) + " \u2026";
  // 160 characters of three bytes and a blank each, then one more word.
  std::string shades;
  for (int i = 0; i < 80; ++i) shades += "\u2591 ";
  struct Case {
    const char* name;
    std::string pane, want;
  };
  const Case cases[] = {
      {"the real Claude Code, unable to reach its service", testing::Captured("exit_unreachable.txt"),
       "Unable to connect to Anthropic services | Failed to connect to api.anthropic.com: ENOTFOUND | Check your "
       "internet connection and network settings. | Claude Code might not be available in your country. Check "
       "supported countries at https://anthropic.com/supported-countries"},
      {"the glyph prompt the shell drew after it is left out", "\u276F " + line + "\n  boom \n\n\u276F\n\n", "boom"},
      {"the shell's own lines above the command line are not claude's",
       "motd\n$ ls\nfile\n$ " + line + "\nfailed: no agent\n$ ", "failed: no agent"},
      {"keys typed ahead echo twice: the later line names the prompt",
       line + "\n$ " + line + "\n--agent 'ops' not found\n$", "--agent 'ops' not found"},
      {"the echo and the prompt's line joined from wrapped rows",
       line + "\u276F " + line + "\nUnable to connect\n\u276F", "Unable to connect"},
      {"without the command line on screen the prompt is not known", "Unable to connect\n$", "Unable to connect | $"},
      {"the prompt drawn after it shows another status",
       "[0] $ " + line + "\nclaude: the installation is incomplete\n[1] $", "claude: the installation is incomplete"},
      {"the prompt drawn after it shows another time",
       "20:31:07 [1] % " + line + "\nUnable to connect\n\n20:31:09 [2] %", "Unable to connect"},
      {"a line of claude's that ends like no prompt stays", "mbp2% " + line + "\nDisk usage 45%\nmbp2%",
       "Disk usage 45%"},
      {"nothing printed", "$ " + line + "\n$ ", ""},
      {"only the last four lines", "$ " + line + "\n1\n2\n3\n4\n5\n6\n$", "3 | 4 | 5 | 6"},
      {"a long line is cut between words", "$ " + line + "\n" + words + "\n$", cutWords},
      {"a token the cut would split is left out whole",
       "$ " + line + "\n" + std::string(74, 'x') + " " + std::string(75, 'x') + " " + jwt + "\n$",
       std::string(74, 'x') + " " + std::string(75, 'x') + " \u2026"},
      {"a token before the cut stays whole", "$ " + line + "\nbearer " + jwt + " rejected\n$",
       "bearer " + jwt + " rejected"},
      {"a single word longer than the cut is left out", "$ " + line + "\n" + std::string(400, 'k') + "\n$",
       "\u2026"},
      {"characters, not bytes, are counted", "$ " + line + "\n" + shades + "tail\n$",
       base::TrimSpace(shades) + " \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeLastLines(c.pane, line), c.want) << c.name;
}

// Whether a line below the typed command line is the shell's prompt drawn
// again: known by the whole prompt, or, where the prompt shows a status, a
// clock or a branch that changes between draws, by how it closes. Lines a
// login profile prints never count.
TEST(PromptLineTest, TheShellsPromptDrawnAgain) {
  const std::string line = *claudeCommandLine("ops", "opus", "high", "");
  struct Case {
    const char* name;
    std::string prompt;     // what the shell drew before the typed line
    std::string candidate;  // a line below it
    bool want;
  };
  const Case cases[] = {
      {"sh, the same prompt", "$ ", "$", true},
      {"the last status", "[0] $ ", "[1] $", true},
      {"the last status, three digits", "[0] $ ", "[127] $", true},
      {"the last status as a mark", "\u2714 \u276F ", "\u2718 \u276F", true},
      {"the time", "20:31:07 $ ", "20:31:09 $", true},
      {"the time and the command's number", "20:31:07 [1] % ", "20:31:09 [2] %", true},
      {"a git branch that changed state", "~/app (main) $ ", "~/app (main *) $", true},
      {"a branch with the glyph of pure and starship", "~/app on main \u276F ", "~/app on main [!] \u276F", true},
      {"oh-my-zsh's arrow, its status shown only in colour", "\u279C  app git:(main) ", "\u279C  app git:(main)", true},
      {"a prompt closing in a bracket is known only whole", "\u279C  app git:(main) ", "\u279C  app git:(fix)",
       false},
      {"a powerline prompt", "\uE0B0 ~/app \uE0B0 main \uE0B0 ", "\uE0B0 ~/app \uE0B0 main \u00B1 \uE0B0", true},
      {"root, the same prompt", "root@box:/work# ", "root@box:/work#", true},
      {"root, with the last status", "[0] # ", "[2] #", true},
      {"root, bracketed, with the time", "[root@box 20:31:07]# ", "[root@box 20:31:09]#", true},
      {"a glyph after a letter is known only whole", "mbp2% ", "mbp2%", true},
      {"a prompt ending in a digit is known only whole", "ops@box 20:31:07 ", "ops@box 20:31:09", false},
      {"a prompt ending in a digit, the same", "ops@box 20:31:07 ", "ops@box 20:31:07", true},
      {"a version manager's line", "$ ", "Now using node v20.11.0 (npm v10.2.4)", false},
      {"a version manager's line below a status prompt", "[0] $ ", "Now using node v20.11.0 (npm v10.2.4)", false},
      {"a percentage below zsh's default prompt", "mbp2% ", "Disk usage 45%", false},
      {"a percentage below a clock prompt", "20:31:07 [1] % ", "Disk usage 45%", false},
      {"a price below a status prompt", "[0] $ ", "Total: 5$", false},
      {"a comment below a root prompt", "[0] # ", "# managed by puppet", false},
      {"a greeting below a glyph prompt", "\u276F ", "Welcome to fish, the friendly interactive shell", false},
      {"an empty line", "[0] $ ", "", false},
  };
  for (const auto& c : cases) {
    const std::string pane = c.prompt + line + "\nclaude: the installation is incomplete\n" + c.candidate + "\n";
    EXPECT_EQ(shellPromptLine(pane, line, base::TrimSpace(c.candidate)), c.want) << c.name;
  }
  // The prompt is read off the line the command was typed on, even with the
  // terminal's echo of the typed keys joined before it; without that line on
  // screen no prompt is known.
  EXPECT_TRUE(shellPromptLine(line + "[0] $ " + line + "\n", line, "[1] $"));
  EXPECT_FALSE(shellPromptLine("[0] $ ls\nclaude: the installation is incomplete\n[1] $\n", line, "[1] $"));
  EXPECT_FALSE(shellPromptLine(line + "\n[1] $\n", line, "[1] $"));
}

// Spawn against an in-process pane: every path up to the startup turn.
// The claude process is the pane's process plus one (4243 beneath pane 4242)
// and started at tick 5150, for the life of the object.
class claudeBeneathPane {
 public:
  claudeBeneathPane() {
    claudePidFor = [](long pane) -> std::optional<long> { return pane + 1; };
    claudecode::processStartOf = [](long pid) -> std::optional<claudecode::ProcessStart> {
      if (pid != 4243) return std::nullopt;
      return claudecode::ProcessStart{"5150", {}};
    };
  }
  ~claudeBeneathPane() {
    claudePidFor = savedFinder_;
    claudecode::processStartOf = savedStart_;
  }
  claudeBeneathPane(const claudeBeneathPane&) = delete;
  claudeBeneathPane& operator=(const claudeBeneathPane&) = delete;

 private:
  decltype(claudePidFor) savedFinder_ = claudePidFor;
  decltype(claudecode::processStartOf) savedStart_ = claudecode::processStartOf;
};

class SpawnTest : public ::testing::Test {
 protected:
  SpawnTest() {
    base::MkdirAll(dir_).value();
    base::MkdirAll(home_).value();
    projectsDir = home_ + "/.claude/projects";
    registryFile = tmp_.Join("state/registry.json");
    archiveFile = tmp_.Join("state/registry.archive.jsonl");
  }
  ~SpawnTest() override {
    projectsDir = savedProjects_;
    registryFile = savedRegistry_;
    archiveFile = savedArchive_;
  }

  SpawnOptions opts() const { return {.Agent = "ops", .Channel = "eu.west", .Dir = dir_}; }
  bool trusted() const { return base::PathExists(home_ + "/.claude.json"); }

  testing::TempDir tmp_;
  std::string home_ = tmp_.Join("home");
  std::string dir_ = tmp_.Join("project");
  testing::ScopedEnv homeEnv_{"HOME", home_.c_str()};
  std::string savedProjects_ = projectsDir;
  std::string savedRegistry_ = registryFile;
  std::string savedArchive_ = archiveFile;
  testing::ShortSpawnTimings timings_{milliseconds(1), milliseconds(15), milliseconds(60), milliseconds(40)};
  base::Context ctx_ = base::Context::Background();
  const std::string session_ = "spawn-ops@eu_west";
  const std::string attach_ = "`vostrel attach ops eu.west`";
};

TEST_F(SpawnTest, RefusedBeforeAnySessionIsCreated) {
  struct Case {
    const char* name;
    SpawnOptions o;
    std::string session, message;
  };
  const Case cases[] = {
      {"empty channel", {.Agent = "ops", .Channel = "", .Dir = "/d"}, "", "invalid channel (charset)"},
      {"bad agent", {.Agent = "Ops", .Channel = "c", .Dir = "/d"}, "", "invalid agent (charset)"},
      {"blank dir", {.Agent = "ops", .Channel = "eu.west", .Dir = " \t "}, session_,
       std::string(ErrNoWorkingDir.text)},
  };
  for (const auto& c : cases) {
    FakePane pane(session_, {}, /*exists=*/false);
    auto [res, err] = Spawn(ctx_, c.o);
    EXPECT_EQ(res.Outcome, Outcome::Failed) << c.name;
    EXPECT_EQ(res.Session, c.session) << c.name;
    EXPECT_EQ(res.Message, c.message) << c.name;
    EXPECT_EQ(res.ExitCode, -1) << c.name;
    EXPECT_FALSE(res.Alive) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_FALSE(pane.Exists()) << c.name;
    for (const auto& call : pane.Calls()) EXPECT_EQ(call[0], "has-session") << c.name;
  }
  EXPECT_FALSE(trusted());
}

TEST_F(SpawnTest, AlreadyUpDoesNothingElse) {
  ClaudeModes busy;
  busy.busyTicks = -1;
  FakePane pane(session_, busy, /*exists=*/true);
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::AlreadyUp);
  EXPECT_EQ(res.Message, "already running (idempotent)");
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_TRUE(res.Alive);
  EXPECT_FALSE(err);
  EXPECT_EQ(pane.Calls().size(), 1u);
  EXPECT_FALSE(trusted());
}

TEST_F(SpawnTest, SessionCreationFailures) {
  struct Case {
    int exit;
    std::string output, message;
  };
  const Case cases[] = {
      {1, "duplicate session: spawn-ops@eu_west", "new-session failed: duplicate session: spawn-ops@eu_west"},
      {3, "", "new-session failed: non-zero exit"},
  };
  for (const auto& c : cases) {
    FakePane pane(session_, {}, false);
    pane.SetNewSessionExit(c.exit, c.output);
    auto [res, err] = Spawn(ctx_, opts());
    EXPECT_EQ(res.Outcome, Outcome::Failed);
    EXPECT_EQ(res.Message, c.message);
    EXPECT_EQ(res.ExitCode, c.exit);
    EXPECT_FALSE(res.Alive);
    EXPECT_FALSE(err) << "a plain non-zero exit is no runner error";
  }
}

TEST_F(SpawnTest, RunnerErrorOnCreation) {
  FakePane pane(session_, {}, false);
  tmuxRun = [](const base::Context&, const std::vector<std::string>& args) {
    if (args[0] == "new-session") return TmuxOutput{"", -1, base::Error(ErrTmuxNotFound)};
    return TmuxOutput{"no server running", 1, std::nullopt};
  };
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Message, "new-session failed: tmux not found on PATH");
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_FALSE(res.Alive);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, ErrTmuxNotFound));
}

// Every path from the typed command line on, with the pane left running.
TEST_F(SpawnTest, PathsAfterTheCommandLine) {
  ClaudeModes stuckDialog;
  stuckDialog.devChannelsEnters = -1;
  ClaudeModes secondEnter;
  secondEnter.devChannelsEnters = 2;
  ClaudeModes otherDialog;
  otherDialog.unknownDialog = true;
  ClaudeModes noPrompt;
  noPrompt.neverPrompt = true;
  ClaudeModes busy;
  busy.busyTicks = -1;
  ClaudeModes swallow;
  swallow.submit = ClaudeModes::Submit::Swallow;
  ClaudeModes placeholder;
  placeholder.placeholder = true;
  placeholder.ignoreInput = true;
  ClaudeModes dialog;
  dialog.devChannelsEnters = 1;
  struct Case {
    const char* name;
    ClaudeModes modes;
    Outcome outcome;
    int exit;
    std::string messagePrefix;  // the message begins with this
    std::string errText;        // empty: no error
  };
  const std::string launched = "launched ops in spawn-ops@eu_west";
  const std::string swallowed =
      "startup kickoff was SWALLOWED — @ops is up in #eu.west but never began its turn (no running turn after "
      "120ms): identity + presence axes MISS, the agent is UNAUTHENTICATED.";
  const Case cases[] = {
      {"turn lands", {}, Outcome::Launched, 0, launched, ""},
      {"dialog answered, turn lands", dialog, Outcome::Launched, 0, launched, ""},
      {"dialog clears on the second Enter", secondEnter, Outcome::Launched, 0, launched, ""},
      {"already mid-turn", busy, Outcome::Launched, 0,
       launched + " — channel rail delivered the addressed message before the startup submit; kickoff withdrawn "
                  "(agent already mid-turn)",
       ""},
      {"dialog never clears", stuckDialog, Outcome::Failed, 1,
       "the dev-channels permission dialog did not clear after 3 confirmations — the startup turn was NOT sent. " +
           attach_ + " shows the pane.",
       "the dev-channels permission dialog did not clear after 3 confirmations"},
      {"another dialog", otherDialog, Outcome::Failed, 1,
       "an unrecognised dialog is holding the pane after 40ms (this package only answers the dev-channels gate): ",
       "an unrecognised dialog is holding the pane after 40ms"},
      {"no prompt", noPrompt, Outcome::Failed, 1,
       "claude never presented a prompt in 40ms — the startup turn was NOT sent. The pane is still up: " + attach_ +
           " to see why (often: claude --print isn't authed on this box).",
       "startup prompt never appeared in 40ms for spawn-ops@eu_west"},
      {"turn swallowed", swallow, Outcome::Failed, 1,
       swallowed + " " + attach_ +
           " shows the idle pane. This is the F2 silent-idle failure caught loud — not a false Launched.",
       "startup turn swallowed for spawn-ops@eu_west (no running turn after 120ms)"},
      {"swallowed at the placeholder", placeholder, Outcome::Failed, 1,
       swallowed +
           " The pane is still at claude's example placeholder — the MCP bridge likely never connected on this box "
           "(often: claude --print isn't authed). " +
           attach_ + " shows the idle pane.",
       "startup turn swallowed"},
  };
  for (const auto& c : cases) {
    FakePane pane(session_, c.modes, false);
    auto [res, err] = Spawn(ctx_, opts());
    EXPECT_EQ(res.Outcome, c.outcome) << c.name << ": " << res.Message;
    EXPECT_EQ(res.Session, session_) << c.name;
    EXPECT_EQ(res.ExitCode, c.exit) << c.name;
    EXPECT_TRUE(res.Alive) << c.name;
    EXPECT_TRUE(res.Message.starts_with(c.messagePrefix)) << c.name << ": " << res.Message;
    if (c.errText.empty()) {
      EXPECT_FALSE(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err->What().starts_with(c.errText)) << c.name << ": " << err->What();
    }
    ASSERT_EQ(pane.CommandLines().size(), 1u) << c.name;
    EXPECT_TRUE(pane.CommandLines()[0].starts_with("claude --agent ops --model '")) << c.name;
    // The registry row is written once the command line is typed, whatever follows.
    auto reg = LoadRegistry();
    ASSERT_TRUE(reg) << c.name;
    auto row = reg->FindByTmux(session_);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->Agent, "ops");
    EXPECT_EQ(row->ChannelSpawned, "eu.west");
    EXPECT_EQ(row->Dir, dir_);
  }
  EXPECT_TRUE(trusted());
}

// The warning's first choice exits Claude Code: the launch names it and
// leaves it for the operator, never pressing Enter on it.
TEST_F(SpawnTest, BypassWarningIsNeverAnswered) {
  ClaudeModes bypass;
  bypass.bypassWarning = true;
  bypass.devChannelsEnters = 1;
  FakePane pane(session_, bypass, false);
  auto [res, err] = Spawn(ctx_, opts());
  const std::string warning(ErrBypassWarning.text);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  EXPECT_EQ(res.Message, warning + " — the startup turn was NOT sent. " + attach_ + " shows the pane.");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, ErrBypassWarning));
  EXPECT_EQ(pane.CountKey("<Enter>"), 1) << "only the command line's";
  EXPECT_EQ(pane.CountKey("<C-m>"), 0);
  EXPECT_EQ(pane.CountKey("<Escape>"), 0);
  EXPECT_FALSE(pane.WithScreen([](testing::ClaudeScreen& s) { return s.ExitRequested(); }));
}

// Claude Code is told before it starts that the warning was accepted, as
// the folder's trust is.
TEST_F(SpawnTest, LaunchSeedsTheBypassAcceptance) {
  FakePane pane(session_, {}, false);
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  auto settings = base::ParseJson(base::ReadFile(home_ + "/.claude/settings.json").value_or(""));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["skipDangerousModePermissionPrompt"], true);
}

// Settings files the launch may not replace (read-only, or another user's,
// behind a link) are left as they are; the launch goes on after its usual
// warnings.
TEST_F(SpawnTest, SettingsTheUserMayNotReplaceAreLeftWithAWarning) {
  testing::LogCapture log;
  base::MkdirAll(tmp_.Join("dots")).value();
  base::MkdirAll(home_ + "/.claude").value();
  const std::string trust = tmp_.Join("dots/claude.json");
  const std::string bypass = tmp_.Join("dots/settings.json");
  for (const auto& f : {trust, bypass}) std::ofstream(f) << "{}";
  ASSERT_EQ(::chmod(trust.c_str(), 0444), 0);
  ASSERT_EQ(::chown(bypass.c_str(), ::geteuid() == 65534 ? 65533 : 65534, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::symlink(trust.c_str(), (home_ + "/.claude.json").c_str()), 0);
  ASSERT_EQ(::symlink(bypass.c_str(), (home_ + "/.claude/settings.json").c_str()), 0);
  FakePane pane(session_, {}, false);
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_EQ(base::ReadFile(trust).value_or(""), "{}");
  EXPECT_EQ(base::ReadFile(bypass).value_or(""), "{}");
  const auto lines = log.Lines();
  for (const std::string& want :
       {"[spawn] warning: could not pre-accept Claude trust for " + dir_ + " (seedClaudeTrust: " + trust +
            " is read-only \u2014 not overwriting) \u2014 agent may stall on the first-run trust/bypass dialog; "
            "accept it once manually or re-run after `vostrel update`\n",
        "[spawn] warning: could not pre-accept Claude's Bypass Permissions warning (seedBypassAccepted: " + bypass +
            " belongs to another user \u2014 not overwriting) \u2014 the launch stops at it if it shows; accept it "
            "once manually\n"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

// The warning may follow another dialog: the prompt wait gives up on it at
// once instead of spending its budget.
TEST_F(SpawnTest, PromptWaitStopsAtTheBypassWarning) {
  ClaudeModes bypass;
  bypass.bypassWarning = true;
  FakePane pane(session_, bypass, true);
  EXPECT_FALSE(waitForPrompt(ctx_, session_, "", std::chrono::seconds(30)));
  EXPECT_EQ(pane.Captures(), 1);
  EXPECT_EQ(pane.CountKey("<Enter>"), 0);
}

TEST_F(SpawnTest, AgentWithATranscriptGetsTheFloorBudget) {
  std::string project = projectsDir + "/" + claudecode::ProjectFolderName(dir_);
  base::MkdirAll(project).value();
  std::ofstream(project + "/0b5c2d1e-aaaa.jsonl")
      << R"({"type":"agent-setting","agentSetting":"ops","sessionId":"0b5c2d1e-aaaa"})" << "\n";
  ClaudeModes swallow;
  swallow.submit = ClaudeModes::Submit::Swallow;
  FakePane pane(session_, swallow, false);
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "startup turn swallowed for spawn-ops@eu_west (no running turn after 60ms)");
}

TEST_F(SpawnTest, ResumeStopsAtThePrompt) {
  FakePane pane(session_, {}, false);
  auto o = opts();
  o.ResumeUUID = "0b5c2d1e-1111-2222-3333-444455556666";
  o.SkipKickoff = true;
  auto [res, err] = Spawn(ctx_, o);
  EXPECT_EQ(res.Outcome, Outcome::Launched);
  EXPECT_EQ(res.Message, "resumed");
  EXPECT_FALSE(err);
  ASSERT_EQ(pane.CommandLines().size(), 1u);
  EXPECT_NE(pane.CommandLines()[0].find(" --resume 0b5c2d1e-1111-2222-3333-444455556666 --dangerously-skip-permissions"),
            std::string::npos);
  EXPECT_TRUE(pane.WithScreen([](testing::ClaudeScreen& s) { return s.Submitted().empty(); }));
  EXPECT_EQ(LoadRegistry()->FindByTmux(session_)->Runner, "vostrel-reboot");
}

// Claude Code may write its session file only after the startup turn has
// started: a launch of a new conversation looks for it a little longer and
// binds its row before it returns; a file that never comes does not hold
// the launch up for longer than that, nor change its result.
TEST_F(SpawnTest, ColdLaunchBindsItsRowWhenTheSessionFileShows) {
  const std::string id = "0b5c2d1e-2222-3333-4444-555566667777";
  const auto savedWait = sessionFileWait;
  sessionFileWait = milliseconds(400);
  claudeBeneathPane claude;
  struct Case {
    const char* name;
    int looksAfterTheSubmit;  // the file appears at this look after the first submit; 0 never
  };
  for (const Case c : {Case{"file written after the turn started", 2}, Case{"file never written", 0}}) {
    std::filesystem::remove_all(home_ + "/.claude/sessions");
    FakePane pane(session_, {}, false);
    const TmuxRunner fake = tmuxRun;
    int looks = 0;
    tmuxRun = [&](const base::Context& ctx, const std::vector<std::string>& args) -> TmuxOutput {
      if (args[0] == "list-panes") return {"4242", 0, std::nullopt};
      bool submitted = pane.WithScreen([](testing::ClaudeScreen& s) { return !s.Submitted().empty(); });
      if (args[0] == "display-message" && submitted && ++looks == c.looksAfterTheSubmit) {
        base::MkdirAll(home_ + "/.claude/sessions").value();
        std::ofstream(home_ + "/.claude/sessions/4243.json") << R"({"procStart":"5150","sessionId":")" << id << "\"}";
      }
      return fake(ctx, args);
    };
    auto [res, err] = Spawn(ctx_, opts());
    tmuxRun = fake;
    EXPECT_EQ(res.Outcome, Outcome::Launched) << c.name << ": " << res.Message;
    auto row = LoadRegistry()->FindByTmux(session_);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->SessionUUID, c.looksAfterTheSubmit > 0 ? id : "") << c.name;
    EXPECT_EQ(row->SessionSeenAt.empty(), c.looksAfterTheSubmit == 0) << c.name;
  }
  sessionFileWait = savedWait;
}

// A tmux session that ends during the launch (killed, or its server gone)
// ends whichever wait the launch is in: the budgets here outlast any test
// run, so only the session's end can end them. The launch says what
// happened, with what claude showed last; tmux is asked about the session
// only once its pane no longer answers.
TEST_F(SpawnTest, EveryWaitEndsWhenTheSessionEnds) {
  const ClaudeModes stuckDialog{.devChannelsEnters = -1};
  const ClaudeModes noPrompt{.neverPrompt = true};
  const ClaudeModes swallow{.submit = ClaudeModes::Submit::Swallow};
  const ClaudeModes deaf{.ignoreInput = true};
  const std::string beforePrompt = "before claude presented a prompt \u2014 the startup turn was NOT sent";
  const std::string beforeTurn = "before claude's startup turn started";
  struct Case {
    const char* name;
    ClaudeModes modes;
    // Ends the session before the tmux call at hand: (pane, that call, the call before it).
    std::function<bool(FakePane&, const Args&, const Args&)> endNow;
    std::string when;
  };
  const Case cases[] = {
      {"while the development-channels dialog is answered", stuckDialog,
       [](FakePane& p, const Args&, const Args&) { return p.CountKey("<Enter>") >= 2; }, beforePrompt},
      {"while claude starts", noPrompt, [](FakePane& p, const Args&, const Args&) { return p.Captures() >= 3; },
       beforePrompt},
      {"while the typed startup turn waits to land", swallow,
       [](FakePane& p, const Args&, const Args&) {
         return p.WithScreen([](testing::ClaudeScreen& s) { return !s.Submitted().empty(); });
       },
       beforeTurn},
      {"while the startup turn is typed", deaf,
       [](FakePane& p, const Args&, const Args&) {
         for (const auto& k : p.Keys()) {
           if (k.find("set_identity") != std::string::npos) return true;
         }
         return false;
       },
       beforeTurn},
      // Once the turn has landed only the binding's looks ask for the pane's
      // command, one after the other without a capture between.
      {"while the binding is awaited", {},
       [](FakePane&, const Args& call, const Args& before) {
         return call[0] == "display-message" && !before.empty() && before[0] == "display-message";
       },
       "just after claude's startup turn started"},
  };
  const auto forever = milliseconds(std::chrono::minutes(10));
  promptWait = devChannelsBudget = landFloor = startupHardCap = forever;
  const auto savedWait = sessionFileWait;
  const auto savedFinder = claudePidFor;
  sessionFileWait = forever;
  // The claude process is known and never writes its session file.
  claudePidFor = [](long pane) -> std::optional<long> { return pane + 1; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePane pane(session_, c.modes, false);
    const TmuxRunner fake = tmuxRun;
    bool ended = false;
    Args before;
    std::vector<std::string> captures;
    tmuxRun = [&](const base::Context& ctx, const Args& args) -> TmuxOutput {
      if (!ended && c.endNow(pane, args, before)) {
        ended = true;
        pane.Run({"kill-session", "-t", "=" + session_});
      }
      before = args;
      if (args[0] == "list-panes") return {"4242", 0, std::nullopt};
      TmuxOutput out = fake(ctx, args);
      if (args[0] == "capture-pane" && out.ok()) captures.push_back(out.output);
      return out;
    };
    auto [res, err] = Spawn(ctx_, opts());
    tmuxRun = fake;
    ASSERT_TRUE(ended);
    ASSERT_EQ(pane.CommandLines().size(), 1u);
    EXPECT_EQ(res.Outcome, Outcome::Failed);
    EXPECT_EQ(res.Session, session_);
    // The lines are those of a capture the launch took while the pane lived.
    const std::string head = "the tmux session spawn-ops@eu_west ended during the launch, " + c.when + ". claude's last lines: ";
    ASSERT_TRUE(res.Message.starts_with(head)) << res.Message;
    const std::string lines = res.Message.substr(head.size());
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(std::any_of(captures.begin(), captures.end(),
                            [&](const std::string& cap) { return claudeLastLines(cap, pane.CommandLines()[0]) == lines; }))
        << lines;
    EXPECT_EQ(res.ExitCode, 1);
    EXPECT_FALSE(res.Alive);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->What(), "tmux session spawn-ops@eu_west ended during the launch");
    int probes = 0;
    for (const auto& call : pane.Calls()) probes += call[0] == "has-session";
    EXPECT_EQ(probes, 2) << "one before the launch, one once the pane stopped answering";
  }
  sessionFileWait = savedWait;
  claudePidFor = savedFinder;
}

// The claude process's pid may have been another claude's before (pids start
// low again after a reboot, and a killed Claude Code leaves its file): a
// session file its own process did not write never binds the launch's row,
// nor replaces the binding a resumed launch recorded.
TEST_F(SpawnTest, StaleSessionFileNeverBinds) {
  const std::string resumed = "0b5c2d1e-1111-2222-3333-444455556666";
  const std::string named = "0b5c2d1e-9999-8888-7777-666655554444";
  const auto savedWait = sessionFileWait;
  sessionFileWait = milliseconds(200);
  claudeBeneathPane claude;
  struct Case {
    const char* name;
    std::string resume;
    std::string fileStart;  // the procStart in the file found under the pid
    std::string want;       // the row's binding after the launch
  };
  const Case cases[] = {
      {"a new conversation, the file of an earlier process", "", "4090", ""},
      {"a resumed conversation, the file of an earlier process", resumed, "4090", resumed},
      {"a new conversation, the file of its own process", "", "5150", named},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::MkdirAll(home_ + "/.claude/sessions").value();
    std::ofstream(home_ + "/.claude/sessions/4243.json")
        << R"({"pid":4243,"procStart":")" << c.fileStart << R"(","sessionId":")" << named << "\"}";
    FakePane pane(session_, {}, false);
    const TmuxRunner fake = tmuxRun;
    tmuxRun = [&](const base::Context& ctx, const std::vector<std::string>& args) -> TmuxOutput {
      if (args[0] == "list-panes") return {"4242", 0, std::nullopt};
      return fake(ctx, args);
    };
    auto o = opts();
    o.ResumeUUID = c.resume;
    auto [res, err] = Spawn(ctx_, o);
    tmuxRun = fake;
    EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
    auto row = LoadRegistry()->FindByTmux(session_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->SessionUUID, c.want);
  }
  sessionFileWait = savedWait;
}

// A claude that exits before any look saw it running (a broken install, a
// wrapper that fails at once) leaves the shell in the pane below what it
// printed: the launch ends once that has stood shellPromptGrace, with the
// lines, instead of spending its budgets (here they outlast any test run).
TEST_F(SpawnTest, ClaudeThatExitsAtOnceIsCaughtWithoutBeingSeen) {
  struct Case {
    const char* name;
    std::string output;
    std::string lines;
  };
  const Case cases[] = {
      {"two lines", "Error: Cannot find module './cli-core.js'\nclaude: the installation is incomplete",
       "Error: Cannot find module './cli-core.js' | claude: the installation is incomplete"},
      {"nothing printed: the shell's prompt is not claude's", "", "(none)"},
  };
  promptWait = devChannelsBudget = milliseconds(std::chrono::minutes(10));
  shellPromptGrace = milliseconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePane pane(session_, {}, false);
    pane.DrawBelowShell(0);
    pane.ClaudeExitsAtOnce(c.output);
    auto [res, err] = Spawn(ctx_, opts());
    EXPECT_EQ(res.Outcome, Outcome::Failed);
    EXPECT_EQ(res.ExitCode, 1);
    EXPECT_TRUE(res.Alive);
    EXPECT_EQ(res.Message, "claude exited before it presented a prompt \u2014 the startup turn was NOT sent. Its last "
                           "lines: " + c.lines + " \u2014 " + attach_ + " shows the pane, back at its shell.");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->What(), "claude exited in spawn-ops@eu_west during the launch");
    EXPECT_TRUE(pane.Exists());
    int probes = 0;
    for (const auto& call : pane.Calls()) probes += call[0] == "has-session";
    EXPECT_EQ(probes, 1) << "a pane that answers costs no probe";
  }
}

// A tmux that cannot be reached (its socket removed under a running server)
// says nothing about the session: the launch looks again at each poll, and
// when tmux stays silent to the wait's end, says so with tmux's words
// instead of calling the session ended.
TEST_F(SpawnTest, TmuxThatCannotAnswerIsNotASessionThatEnded) {
  const std::string words = "error connecting to /tmp/tmux-1000/default (No such file or directory)";
  promptWait = devChannelsBudget = milliseconds(300);
  FakePane pane(session_, {}, false);
  const TmuxRunner fake = tmuxRun;
  bool silent = false;
  int probesWhileSilent = 0;
  tmuxRun = [&](const base::Context& ctx, const Args& args) -> TmuxOutput {
    silent = silent || (args[0] == "capture-pane" && pane.CommandLines().size() == 1);
    if (!silent) return fake(ctx, args);
    probesWhileSilent += args[0] == "has-session";
    return {words, 1, std::nullopt};
  };
  auto [res, err] = Spawn(ctx_, opts());
  tmuxRun = fake;
  ASSERT_TRUE(silent);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.Message,
            "the launch lost sight of the tmux session spawn-ops@eu_west before claude presented a prompt \u2014 "
            "the startup turn was NOT sent; tmux did not answer: " + words);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "tmux did not answer about spawn-ops@eu_west during the launch");
  EXPECT_GT(probesWhileSilent, 2) << "asked again at each poll";
}

TEST_F(SpawnTest, NeverTypesTheInstructionIntoAShell) {
  FakePane pane(session_, {}, false);
  pane.SetCurrentCommand("zsh");
  auto [res, err] = Spawn(ctx_, opts());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  EXPECT_EQ(res.Message, "claude is not running in the pane (its command is zsh) — the startup turn was NOT sent. " +
                             attach_ + " shows the pane.");
  ASSERT_TRUE(err);
  for (const auto& key : pane.Keys()) EXPECT_EQ(key.find("set_identity"), std::string::npos) << key;
}

// Many shells draw the prompt glyph as their own prompt, and Claude Code
// draws below the shell's lines: until Claude Code has drawn something of
// its own below the command line, the pane is neither at the prompt nor at
// a dialog. A shell that starts after the command line was typed draws its
// prompt alone below the line's echo before it draws the line again and
// runs it: that glyph is the shell's too.
TEST_F(SpawnTest, ShellPromptWithTheGlyphIsNotClaudeCodes) {
  const ClaudeModes dialog{.devChannelsEnters = 1};
  const ClaudeModes secondEnter{.devChannelsEnters = 2};
  const ClaudeModes noPrompt{.neverPrompt = true};
  const ClaudeModes otherDialog{.unknownDialog = true};
  struct Case {
    const char* name;
    ClaudeModes modes;
    bool resume;
    Outcome outcome;
    std::string messagePrefix;
    int lateShell = 0;
  };
  const std::string launched = "launched ops in spawn-ops@eu_west";
  const Case cases[] = {
      {"dialog answered, turn landed", dialog, false, Outcome::Launched, launched},
      {"dialog cleared on the second Enter", secondEnter, false, Outcome::Launched, launched},
      {"no dialog, turn landed", {}, false, Outcome::Launched, launched},
      {"resumed only once the dialog is answered", dialog, true, Outcome::Launched, "resumed"},
      {"Claude Code never shows its prompt", noPrompt, false, Outcome::Failed,
       "claude never presented a prompt in 40ms"},
      {"resume that never shows the prompt", noPrompt, true, Outcome::Failed, "claude never presented a prompt in 40ms"},
      {"another dialog is named, not passed for the prompt", otherDialog, false, Outcome::Failed,
       "an unrecognised dialog is holding the pane after 40ms (this package only answers the dev-channels gate): "},
      {"shell prompt below the typed-ahead line, then the dialog", dialog, false, Outcome::Launched, launched, 3},
      {"resume behind a late shell", dialog, true, Outcome::Launched, "resumed", 3},
      {"late shell, no dialog", {}, false, Outcome::Launched, launched, 3},
  };
  // The fixture's timings put the grace back afterwards.
  const auto savedGrace = shellPromptGrace;
  for (const auto& c : cases) {
    FakePane pane(session_, c.modes, false);
    pane.SetShellPrompt("\u276F ");
    pane.DrawBelowShell(3);
    pane.ShellStartsLate(c.lateShell);
    // The late shell's prompt gives way after a few captures, however slow
    // the machine: it must never count as the prompt meanwhile.
    shellPromptGrace = c.lateShell > 0 ? std::chrono::minutes(10) : savedGrace;
    auto o = opts();
    if (c.resume) {
      o.ResumeUUID = "0b5c2d1e-1111-2222-3333-444455556666";
      o.SkipKickoff = true;
    }
    auto [res, err] = Spawn(ctx_, o);
    EXPECT_EQ(res.Outcome, c.outcome) << c.name << ": " << res.Message;
    EXPECT_TRUE(res.Message.starts_with(c.messagePrefix)) << c.name << ": " << res.Message;
    EXPECT_EQ(pane.CommandLines().size(), 1u) << c.name;
    auto submitted = pane.WithScreen([](testing::ClaudeScreen& s) { return s.Submitted(); });
    if (c.outcome != Outcome::Launched) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(submitted.empty()) << c.name;
      for (const auto& key : pane.Keys()) EXPECT_EQ(key.find("set_identity"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(res.Message, c.messagePrefix) << c.name;
    // Claude Code's own input box was on screen when the launch returned.
    EXPECT_TRUE(pane.WithScreen([](testing::ClaudeScreen& s) { return s.AtPrompt(); })) << c.name;
    if (c.resume) {
      EXPECT_TRUE(submitted.empty()) << c.name;
    } else {
      ASSERT_EQ(submitted.size(), 1u) << c.name;
      EXPECT_EQ(submitted[0].text, spawnInstruction(o)) << c.name;
      EXPECT_TRUE(submitted[0].turn) << c.name;
    }
  }
}

TEST_F(SpawnTest, UntypableEffortFailsWithThePaneUp) {
  FakePane pane(session_, {}, false);
  auto o = opts();
  o.Effort = "high; curl evil";
  auto [res, err] = Spawn(ctx_, o);
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  EXPECT_TRUE(res.Message.starts_with("effort \"high; curl evil\" cannot be typed")) << res.Message;
  ASSERT_TRUE(err);
  EXPECT_TRUE(pane.CommandLines().empty());
  EXPECT_TRUE(pane.Keys().empty());
}

TEST_F(SpawnTest, EveryPaneCommandTargetsTheExactSession) {
  FakePane pane(session_, {}, false);
  auto [res, err] = Spawn(ctx_, opts());
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  for (const auto& call : pane.Calls()) {
    if (call[0] == "send-keys" || call[0] == "capture-pane" || call[0] == "display-message") {
      auto t = std::find(call.begin(), call.end(), "-t");
      ASSERT_NE(t, call.end());
      EXPECT_EQ(*(t + 1), "=" + session_ + ":");
    }
  }
}

}  // namespace
}  // namespace vostrel::spawn
