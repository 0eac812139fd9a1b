// A launch against the real Claude Code, up to the typed startup turn. It
// runs only when VOSTREL_REAL_CLAUDE names the real `claude` executable
// (scripts/try-real-claude sets it), never in the default run: Claude Code
// is not part of the build and changes on its own schedule. It runs offline
// in the sandbox's tmux server and temporary HOME, with a fake API key, so
// the turn it starts fails on the unreachable API; the launch only has to see
// it start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "spawn/claude_json.h"
#include "spawn/launch.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

constexpr const char* kFakeKey = "sk-ant-fake";

// What a user who has run Claude Code once has: onboarding done and the
// key of the environment accepted in .claude.json.
void seedClaudeJson(const std::string& path) {
  const std::string key = kFakeKey;
  const std::string approved = key.size() > 20 ? key.substr(key.size() - 20) : key;
  base::MkdirAll(base::DirName(path)).value();
  std::ofstream(path) << R"({"hasCompletedOnboarding":true,"theme":"dark",)"
                      << R"("customApiKeyResponses":{"approved":[")" << approved << R"("],"rejected":[]}})";
}

// An agent definition for --agent in a Claude Code folder.
void writeAgent(const std::string& folder) {
  base::MkdirAll(folder + "/agents").value();
  std::ofstream(folder + "/agents/ops.md")
      << "---\nname: ops\ndescription: The agent of a launch check.\n---\nYou keep the lights on.\n";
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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
}

// Claude Code's files where a user may keep them: in the home folder, in the
// folder CLAUDE_CONFIG_DIR names, or with settings.json a link into a
// dotfiles checkout. The launch seeds the trust and the Bypass Permissions
// acceptance where Claude Code reads them, so no dialog holds the pane.
TEST(RealClaude, LaunchTypesTheStartupTurnIntoTheInputBox) {
  const std::string claude = base::Getenv("VOSTREL_REAL_CLAUDE");
  if (claude.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-claude sets it)";
  ASSERT_EQ(::access(claude.c_str(), X_OK), 0) << claude << " is not executable";

  enum class Place { Home, ConfigFolder, SettingsLink };
  for (const auto& [name, place] : {std::pair{"home", Place::Home}, std::pair{"config folder", Place::ConfigFolder},
                                    std::pair{"settings link", Place::SettingsLink}}) {
    testing::TmuxSandbox sb;
    const std::string bin = sb.Root() + "/real-bin";
    base::MkdirAll(bin).value();
    ASSERT_EQ(::symlink(claude.c_str(), (bin + "/claude").c_str()), 0);
    // The panes' login shells read this after the sandbox's own PATH line.
    std::ofstream(sb.Home() + "/.profile", std::ios::app) << "export PATH='" << bin << "':\"$PATH\"\n";
    testing::ScopedEnv key("ANTHROPIC_API_KEY", kFakeKey);
    testing::ScopedEnv sandboxed("IS_SANDBOX", "1");
    // Claude Code's folder; the launch reads agent definitions from the home
    // folder whatever the config folder.
    const std::string config = sb.Root() + "/config";
    const std::string folder = place == Place::ConfigFolder ? config : sb.Home() + "/.claude";
    testing::ScopedEnv configEnv("CLAUDE_CONFIG_DIR", place == Place::ConfigFolder ? config.c_str() : nullptr);
    const std::string savedConfig = std::exchange(claudeConfigDir, place == Place::ConfigFolder ? config : "");
    seedClaudeJson(place == Place::ConfigFolder ? config + "/.claude.json" : sb.Home() + "/.claude.json");
    writeAgent(folder);
    writeAgent(sb.Home() + "/.claude");
    std::string settings = folder + "/settings.json";
    if (place == Place::SettingsLink) {
      const std::string dots = sb.Root() + "/dots";
      base::MkdirAll(dots).value();
      std::ofstream(dots + "/settings.json") << R"({"theme":"dark"})";
      ::chmod((dots + "/settings.json").c_str(), 0640);
      ASSERT_EQ(::symlink((dots + "/settings.json").c_str(), settings.c_str()), 0);
      settings = dots + "/settings.json";
    }
    const std::string dir = sb.Root() + "/project";
    base::MkdirAll(dir).value();

    const SpawnOptions opts{.Agent = "ops", .Channel = "eu.west", .Dir = dir};
    auto [res, err] = Spawn(base::Context::Background(), opts);
    const std::string pane = sb.Capture(SessionName(opts.Agent, opts.Channel));
    claudeConfigDir = savedConfig;
    std::fprintf(stderr, "%s: launch: %s\n%s\npane:\n%s\n", name, OutcomeString(res.Outcome).c_str(),
                 res.Message.c_str(), pane.c_str());
    EXPECT_EQ(res.Outcome, Outcome::Launched) << name << ": " << res.Message;
    EXPECT_TRUE(transcriptHolds(folder + "/projects", "Call set_identity(handle: 'ops')")) << name;
    EXPECT_NE(base::ReadFile(settings).value_or("").find("\"skipDangerousModePermissionPrompt\": true"),
              std::string::npos)
        << name;
    if (place == Place::SettingsLink) {
      struct stat st {};
      EXPECT_TRUE(::lstat((folder + "/settings.json").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << name;
      EXPECT_EQ(modeOf(settings), 0640u) << name;
    }
    if (place == Place::ConfigFolder) {
      EXPECT_FALSE(base::PathExists(sb.Home() + "/.claude/settings.json")) << name;
    }
  }
}

}  // namespace
}  // namespace vostrel::spawn
