// The binding observed end to end: a real isolated tmux, the Claude Code
// stand-in started from the pane's shell, the real process walk over ps,
// then a polite retire.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "spawn/bindings.h"
#include "spawn/list.h"
#include "spawn/procs.h"
#include "spawn/retire.h"
#include "spawn/transcript.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for something the stand-in does in its own time.
bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class LiveBinding : public ::testing::Test {
 protected:
  testing::TmuxSandbox sb;
  testing::ScopedEnv noProjectsEnv{"CLAUDE_PROJECTS_DIR", nullptr};
  std::string work = sb.Root() + "/work";
  struct {
    std::string registry = registryFile, archive = archiveFile, projects = projectsDir;
    std::chrono::milliseconds gap = settleGap, exitWait = retireExitWait;
  } saved;

  void SetUp() override {
    registryFile = sb.Root() + "/state/registry.json";
    archiveFile = sb.Root() + "/state/registry.archive.jsonl";
    projectsDir = sb.Home() + "/.claude/projects";
    settleGap = 50ms;
    retireExitWait = 300ms;
    ASSERT_TRUE(base::MkdirAll(work));
    ASSERT_TRUE(base::WriteFileAtomic(sb.Home() + "/.fake-claude",
                                      "FAKE_CLAUDE_TRUST=ignore\nFAKE_CLAUDE_DEV_CHANNELS=0\n"
                                      "FAKE_CLAUDE_START_MS=0\nFAKE_CLAUDE_TURN_MS=200\n"));
  }
  void TearDown() override {
    registryFile = saved.registry;
    archiveFile = saved.archive;
    projectsDir = saved.projects;
    settleGap = saved.gap;
    retireExitWait = saved.exitWait;
  }
  // The stand-in's session file, once it has written exactly one.
  std::optional<base::Json> sessionFile() {
    std::string dir = sb.Home() + "/.claude/sessions";
    if (!base::IsDir(dir)) return std::nullopt;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      auto j = base::ParseJson(*base::ReadFile(e.path().string()));
      if (j) return *j;
    }
    return std::nullopt;
  }
};

TEST_F(LiveBinding, ObservedThroughTheProcessTreeThenRetired) {
  const std::string s = "spawn-a@main";
  sb.Tmux({"new-session", "-d", "-s", s, "-c", work, "-x", "200", "-y", "50"});
  // Nothing runs claude yet: the session is live but not observable.
  auto r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(r.Failed, 1);

  sb.Tmux({"send-keys", "-t", paneTarget(s), "-l", "claude --agent a"});
  sb.Tmux({"send-keys", "-t", paneTarget(s), "Enter"});
  ASSERT_TRUE(eventually([&] { return sessionFile().has_value(); })) << sb.Capture(s);
  auto file = *sessionFile();
  std::string id = file["sessionId"];
  std::string cwd = file["cwd"];
  long claudePid = file["pid"];

  auto pane = panePidFor(base::Context::Background(), s);
  ASSERT_TRUE(pane);
  EXPECT_NE(*pane, claudePid);  // claude runs beneath the pane's shell
  EXPECT_EQ(realClaudePidFor(*pane), claudePid);
  EXPECT_EQ(liveSessionUUIDFor(base::Context::Background(), s), id);

  // A submitted turn gives the conversation its transcript.
  sb.Tmux({"send-keys", "-t", paneTarget(s), "-l", "hello"});
  sb.Tmux({"send-keys", "-t", paneTarget(s), "Enter"});
  ASSERT_TRUE(eventually([&] { return transcriptByUUID("a", id).has_value(); })) << sb.Capture(s);

  r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(r.Failed, 0);
  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  auto row = reg->FindByTmux(s);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Runner, "adopted");
  EXPECT_EQ(row->SessionUUID, id);
  EXPECT_EQ(row->Dir, cwd);
  EXPECT_TRUE(evaluateBinding(*base::ParseRFC3339(row->SessionSeenAt) + 1s, *row).Current);

  auto [res, err] = Retire(base::Context::Background(), "a", "main", false);
  EXPECT_EQ(res.Outcome, Outcome::Gone) << res.Message;
  EXPECT_FALSE(sb.HasSession(s));
  EXPECT_TRUE(eventually([&] { return !sessionFile().has_value(); }));  // claude left
}

}  // namespace
}  // namespace vostrel::spawn
