// Launches against the real Claude Code: one up to the typed startup turn
// (binding its registry row on the way), a restart and a wake after the pane
// died at once, one where Claude Code cannot reach its service and exits,
// one whose tmux session is killed 2 s after Claude Code started, and one
// whose wrapper script has Claude Code exit at once (behind sh's prompt, and
// behind a bash prompt that shows the last status). They run only when
// VOSTREL_REAL_CLAUDE names the real `claude` executable
// (scripts/try-real-claude sets it), never in the default run: Claude Code
// is not part of the build and changes on its own schedule. They run offline
// in the sandbox's tmux server and temporary HOME, with a fake API key, so a
// turn fails on the unreachable API; a launch only has to see it start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "spawn/launch.h"
#include "spawn/registry.h"
#include "spawn/restart.h"
#include "spawn/transcript.h"
#include "spawn/wake.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

constexpr const char* kFakeKey = "sk-ant-fake";

// The agent definition --agent names.
void writeAgent(const std::string& home) {
  base::MkdirAll(home + "/.claude/agents").value();
  std::ofstream(home + "/.claude/agents/ops.md")
      << "---\nname: ops\ndescription: The agent of a launch check.\n---\nYou keep the lights on.\n";
}

// What a user who has run Claude Code once has: onboarding done, the key of
// the environment accepted, an agent definition for --agent.
void seedClaudeHome(const std::string& home) {
  const std::string key = kFakeKey;
  const std::string approved = key.size() > 20 ? key.substr(key.size() - 20) : key;
  std::ofstream(home + "/.claude.json") << R"({"hasCompletedOnboarding":true,"theme":"dark",)"
                                        << R"("customApiKeyResponses":{"approved":[")" << approved
                                        << R"("],"rejected":[]}})";
  writeAgent(home);
}

// The user record of the startup instruction, when Claude Code wrote one.
bool transcriptHolds(const std::string& projects, const std::string& text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(projects, ec)) {
    if (e.path().extension() != ".jsonl") continue;
    auto body = base::ReadFile(e.path().string());
    if (body && body->find(text) != std::string::npos) return true;
  }
  return false;
}

// The session ids Claude Code's session files name.
std::vector<std::string> sessionFileIDs(const std::string& home) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.claude/sessions", ec)) {
    if (e.path().extension() != ".json") continue;
    auto doc = base::ParseJson(base::ReadFile(e.path().string()).value_or(""));
    if (doc && doc->is_object() && doc->contains("sessionId") && (*doc)["sessionId"].is_string()) {
      ids.push_back((*doc)["sessionId"]);
    }
  }
  return ids;
}

// The real `claude` first on the panes' PATH, in a sandbox of its own.
class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = base::Getenv("VOSTREL_REAL_CLAUDE");
    if (claude_.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-claude sets it)";
    ASSERT_EQ(::access(claude_.c_str(), X_OK), 0) << claude_ << " is not executable";
    sb_.emplace(shell());
    bin_ = sb_->Root() + "/real-bin";
    base::MkdirAll(bin_).value();
    ASSERT_EQ(::symlink(claude_.c_str(), (bin_ + "/claude").c_str()), 0);
    // The panes' login shells read this after the sandbox's own PATH line.
    std::ofstream(sb_->Home() + "/.profile", std::ios::app) << "export PATH='" << bin_ << "':\"$PATH\"\n";
    key_.emplace("ANTHROPIC_API_KEY", kFakeKey);
    sandboxed_.emplace("IS_SANDBOX", "1");
    // A folder named as people name them: Claude Code writes its transcripts
    // under a folder name of its own rule, which "_" and " " put to the test.
    dir_ = sb_->Root() + "/my_app v2";
    base::MkdirAll(dir_).value();
  }

  // The panes' shell: /bin/sh unless a fixture asks for another prompt.
  virtual testing::TmuxSandbox::Options shell() const { return {}; }

  // Seconds since t, for the printed lines.
  static double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  SpawnReturn launch() {
    auto r = Spawn(base::Context::Background(), opts_);
    const std::string pane = sb_->Capture(SessionName(opts_.Agent, opts_.Channel));
    std::fprintf(stderr, "launch: %s\n%s\npane:\n%s\n", OutcomeString(r.result.Outcome).c_str(),
                 r.result.Message.c_str(), pane.c_str());
    return r;
  }

  // The `claude` on PATH is a wrapper that starts Claude Code with an option
  // it refuses, so Claude Code prints its error and exits before any look of
  // the launch saw it run: the launch passes on the lines within seconds.
  void wrapperExitsAtOnce() {
    seedClaudeHome(sb_->Home());
    opts_.Dir = dir_;
    ASSERT_EQ(::unlink((bin_ + "/claude").c_str()), 0);
    std::ofstream(bin_ + "/claude") << "#!/bin/sh\necho 'claude wrapper: starting Claude Code with the box settings'\n"
                                    << "exec '" << claude_ << "' \"$@\" --no-such-flag\n";
    ASSERT_EQ(::chmod((bin_ + "/claude").c_str(), 0755), 0);
    const auto begun = std::chrono::steady_clock::now();
    auto [res, err] = launch();
    std::fprintf(stderr, "the launch returned %.1fs after it began\n", since(begun));
    EXPECT_EQ(res.Outcome, Outcome::Failed);
    EXPECT_TRUE(res.Alive);
    EXPECT_TRUE(res.Message.starts_with("claude exited before it presented a prompt \u2014 the startup turn was NOT "
                                        "sent. Its last lines: "))
        << res.Message;
    EXPECT_NE(res.Message.find("unknown option '--no-such-flag'"), std::string::npos) << res.Message;
    // The prompt drawn after claude's lines is the shell's, whatever status it shows.
    EXPECT_EQ(res.Message.find("[1] $"), std::string::npos) << res.Message;
  }

  std::string claude_;
  std::string bin_;
  std::optional<testing::TmuxSandbox> sb_;
  std::optional<testing::ScopedEnv> key_, sandboxed_;
  std::string dir_;
  SpawnOptions opts_{.Agent = "ops", .Channel = "eu.west"};
};

TEST_F(RealClaude, LaunchTypesTheStartupTurnIntoTheInputBox) {
  seedClaudeHome(sb_->Home());
  opts_.Dir = dir_;
  auto [res, err] = launch();
  EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_TRUE(transcriptHolds(sb_->Home() + "/.claude/projects", "Call set_identity(handle: 'ops')"));
  auto settings = base::ReadFile(sb_->Home() + "/.claude/settings.json");
  EXPECT_NE(settings.value_or("").find("\"skipDangerousModePermissionPrompt\": true"), std::string::npos);
  // The launch bound its row to the session Claude Code's session file names.
  auto row = LoadRegistry().value_or(SessionRegistry{}).FindByTmux(SessionName(opts_.Agent, opts_.Channel));
  ASSERT_TRUE(row);
  std::fprintf(stderr, "row bound to %s at %s\n", row->SessionUUID.c_str(), row->SessionSeenAt.c_str());
  EXPECT_THAT(sessionFileIDs(sb_->Home()), ::testing::Contains(row->SessionUUID));
}

// A restart resumes the conversation, and a pane that dies at once after it
// is still woken on that conversation: the restart bound its row.
TEST_F(RealClaude, RestartThenAnImmediateDeathThenWakeResumes) {
  seedClaudeHome(sb_->Home());
  opts_.Dir = dir_;
  auto [res, err] = launch();
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  const std::string session = SessionName(opts_.Agent, opts_.Channel);
  const std::string id = LoadRegistry().value_or(SessionRegistry{}).FindByTmux(session).value_or(Record{}).SessionUUID;
  ASSERT_FALSE(id.empty());

  auto [restarted, restartErr] = Restart(base::Context::Background(), opts_.Agent, opts_.Channel, true, nullptr);
  std::fprintf(stderr, "restart: %s\n", EncodeRestartAck(restarted.Ack()).c_str());
  ASSERT_TRUE(restarted.Restarted()) << restarted.Reason;
  EXPECT_EQ(restarted.SessionUUID, id);
  sb_->Tmux({"kill-session", "-t", "=" + session});

  auto [woke, wakeErr] = Wake(base::Context::Background(), opts_.Agent, opts_.Channel, "status?", nullptr);
  std::fprintf(stderr, "wake: %s\n%s\n", EncodeWakeAck(woke.Ack("")).c_str(), sb_->Capture(session).c_str());
  EXPECT_TRUE(woke.Woke) << woke.Reason;
  EXPECT_EQ(woke.Mode, "resumed") << woke.Reason;
  EXPECT_EQ(woke.SessionUUID, id);
}

// Where Claude Code has never run (no onboarding) it first checks that its
// service is reachable; offline it says it is not and exits to the shell.
TEST_F(RealClaude, LaunchWhereClaudeCannotReachItsServiceFailsWithItsWords) {
  writeAgent(sb_->Home());
  opts_.Dir = dir_;
  auto [res, err] = launch();
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(res.Alive);
  EXPECT_TRUE(res.Message.starts_with("claude exited before it presented a prompt — the startup turn was NOT sent. "
                                      "Its last lines: "))
      << res.Message;
  EXPECT_NE(res.Message.find("Unable to connect to Anthropic services"), std::string::npos) << res.Message;
}

// With CLAUDE_CONFIG_DIR set (in the daemon's environment, which its panes
// inherit), Claude Code keeps all its files in that folder: the launch binds
// its row from the session file there, and a wake after the pane crashed
// resumes that conversation from its transcript there.
TEST_F(RealClaude, ConfigDirLaunchThenACrashThenWakeResumes) {
  const std::string home = sb_->Home();
  const std::string config = sb_->Root() + "/claude config";
  base::MkdirAll(config).value();
  // What the user has, in the folder the variable names.
  seedClaudeHome(home);
  std::filesystem::rename(home + "/.claude.json", config + "/.claude.json");
  std::filesystem::rename(home + "/.claude/agents", config + "/agents");
  std::filesystem::remove_all(home + "/.claude");
  // Before the first launch starts the tmux server, whose panes inherit it.
  testing::ScopedEnv configEnv("CLAUDE_CONFIG_DIR", config.c_str());
  claudecode::configDirSetting() = config;
  projectsDir = defaultProjectsDir();

  opts_.Dir = dir_;
  auto [res, err] = launch();
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  const std::string session = SessionName(opts_.Agent, opts_.Channel);
  const std::string id = LoadRegistry().value_or(SessionRegistry{}).FindByTmux(session).value_or(Record{}).SessionUUID;
  std::fprintf(stderr, "row bound to %s\n", id.c_str());
  ASSERT_FALSE(id.empty()) << "the launch did not bind its row";
  EXPECT_TRUE(base::PathExists(config + "/projects/" + claudecode::ProjectFolderName(dir_) + "/" + id + ".jsonl"));
  sb_->Tmux({"kill-session", "-t", "=" + session});

  auto [woke, wakeErr] = Wake(base::Context::Background(), opts_.Agent, opts_.Channel, "status?", nullptr);
  std::fprintf(stderr, "wake: %s\n%s\n", EncodeWakeAck(woke.Ack("")).c_str(), sb_->Capture(session).c_str());
  EXPECT_TRUE(woke.Woke) << woke.Reason;
  EXPECT_EQ(woke.Mode, "resumed") << woke.Reason;
  EXPECT_EQ(woke.SessionUUID, id);
  EXPECT_FALSE(base::PathExists(home + "/.claude/sessions"));
}

// The agent's tmux session is killed 2 s after Claude Code started: the
// launch ends with what happened instead of waiting out its prompt budget.
TEST_F(RealClaude, LaunchWhoseSessionIsKilledEndsAtOnce) {
  seedClaudeHome(sb_->Home());
  opts_.Dir = dir_;
  const std::string session = SessionName(opts_.Agent, opts_.Channel);
  std::optional<SpawnReturn> got;
  const auto begun = std::chrono::steady_clock::now();
  std::thread launcher([&] { got = Spawn(base::Context::Background(), opts_); });
  // Claude Code has started once it runs in the pane or has written its
  // session file.
  bool started = false;
  while (!started && since(begun) < 60) {
    std::error_code ec;
    const std::string sessions = sb_->Home() + "/.claude/sessions";
    started = sb_->Tmux({"display-message", "-p", "-t", "=" + session + ":", "#{pane_current_command}"}) == "claude" ||
              (std::filesystem::is_directory(sessions, ec) && !std::filesystem::is_empty(sessions, ec));
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "claude started %.1fs after the launch began\n", since(begun));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fprintf(stderr, "pane at the kill:\n%s\n", sb_->Capture(session).c_str());
  const auto killed = std::chrono::steady_clock::now();
  sb_->Tmux({"kill-session", "-t", "=" + session});
  launcher.join();
  ASSERT_TRUE(started) << "claude never started";
  ASSERT_TRUE(got);
  const Result& res = got->result;
  std::fprintf(stderr, "launch: %s, %.1fs after the kill\n%s\n", OutcomeString(res.Outcome).c_str(), since(killed),
               res.Message.c_str());
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  EXPECT_FALSE(res.Alive);
  EXPECT_TRUE(res.Message.starts_with("the tmux session spawn-ops@eu_west ended during the launch, ")) << res.Message;
}

TEST_F(RealClaude, LaunchWhoseWrapperExitsAtOnceFailsWithItsLines) { wrapperExitsAtOnce(); }

// The same behind a bash prompt that shows the last status: the prompt back
// below claude's lines reads "[1] $", not the "[0] $" the line was typed
// after.
class RealClaudeStatusPrompt : public RealClaude {
 protected:
  testing::TmuxSandbox::Options shell() const override { return {.prompt = "[$?] $ ", .profile = ""}; }
};
TEST_F(RealClaudeStatusPrompt, LaunchWhoseWrapperExitsAtOnceFailsWithItsLines) { wrapperExitsAtOnce(); }

}  // namespace
}  // namespace vostrel::spawn
