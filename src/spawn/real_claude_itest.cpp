// A launch against the real Claude Code, up to the typed startup turn. It
// runs only when VOSTREL_REAL_CLAUDE names the real `claude` executable
// (scripts/try-real-claude sets it), never in the default run: Claude Code
// is not part of the build and changes on its own schedule. It runs offline
// in the sandbox's tmux server and temporary HOME, with a fake API key, so
// the turn it starts fails on the unreachable API; the launch only has to see
// it start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "spawn/launch.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

constexpr const char* kFakeKey = "sk-ant-fake";

// What a user who has run Claude Code once has: onboarding done, the key of
// the environment accepted, an agent definition for --agent.
void seedClaudeHome(const std::string& home) {
  const std::string key = kFakeKey;
  const std::string approved = key.size() > 20 ? key.substr(key.size() - 20) : key;
  std::ofstream(home + "/.claude.json") << R"({"hasCompletedOnboarding":true,"theme":"dark",)"
                                        << R"("customApiKeyResponses":{"approved":[")" << approved
                                        << R"("],"rejected":[]}})";
  base::MkdirAll(home + "/.claude/agents").value();
  std::ofstream(home + "/.claude/agents/ops.md")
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

TEST(RealClaude, LaunchTypesTheStartupTurnIntoTheInputBox) {
  const std::string claude = base::Getenv("VOSTREL_REAL_CLAUDE");
  if (claude.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-claude sets it)";
  ASSERT_EQ(::access(claude.c_str(), X_OK), 0) << claude << " is not executable";

  testing::TmuxSandbox sb;
  const std::string bin = sb.Root() + "/real-bin";
  base::MkdirAll(bin).value();
  ASSERT_EQ(::symlink(claude.c_str(), (bin + "/claude").c_str()), 0);
  // The panes' login shells read this after the sandbox's own PATH line.
  std::ofstream(sb.Home() + "/.profile", std::ios::app) << "export PATH='" << bin << "':\"$PATH\"\n";
  testing::ScopedEnv key("ANTHROPIC_API_KEY", kFakeKey);
  testing::ScopedEnv sandboxed("IS_SANDBOX", "1");
  seedClaudeHome(sb.Home());
  const std::string dir = sb.Root() + "/project";
  base::MkdirAll(dir).value();

  const SpawnOptions opts{.Agent = "ops", .Channel = "eu.west", .Dir = dir};
  auto [res, err] = Spawn(base::Context::Background(), opts);
  const std::string pane = sb.Capture(SessionName(opts.Agent, opts.Channel));
  std::fprintf(stderr, "launch: %s\n%s\npane:\n%s\n", OutcomeString(res.Outcome).c_str(), res.Message.c_str(),
               pane.c_str());
  EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  EXPECT_TRUE(transcriptHolds(sb.Home() + "/.claude/projects", "Call set_identity(handle: 'ops')"));
  auto settings = base::ReadFile(sb.Home() + "/.claude/settings.json");
  EXPECT_NE(settings.value_or("").find("\"skipDangerousModePermissionPrompt\": true"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::spawn
