// Session control finds Claude Code's files where Claude Code writes them,
// through a real, isolated tmux server with the `claude` stand-in first on
// PATH, which keeps its files as the real one does (testing/claude_code/
// project_folders.txt): in a project folder named by Claude Code's own rule
// after the resolved working directory, and in the folder CLAUDE_CONFIG_DIR
// names when it is set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "spawn/launch.h"
#include "spawn/registry.h"
#include "spawn/restart.h"
#include "spawn/timing.h"
#include "spawn/transcript.h"
#include "spawn/wake.h"
#include "testing/claude_log.h"
#include "testing/spawn_timings.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;

LeaseCheck alwaysLive() {
  return [](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> { return true; };
}

class ClaudeFilesTest : public ::testing::Test {
 protected:
  ClaudeFilesTest() {
    bootID = [] { return std::optional<std::string>("boot-1"); };
    leaseConfirmWindow = milliseconds(50);
    leaseConfirmInterval = milliseconds(10);
    modes("");
  }
  ~ClaudeFilesTest() override {
    bootID = saved_.boot;
    leaseConfirmWindow = saved_.window;
    leaseConfirmInterval = saved_.interval;
    sessionFileWait = saved_.sessionFileWait;
  }

  // Modes of the stand-in (a later line wins).
  void modes(const std::string& lines) const {
    std::ofstream(sb_.Home() + "/.fake-claude") << "FAKE_CLAUDE_START_MS=50\nFAKE_CLAUDE_TURN_MS=1000\n" << lines;
  }
  // Claude Code's files move to CLAUDE_CONFIG_DIR, as a daemon started with
  // it in its environment finds them, its panes inheriting it from the tmux
  // server the first launch starts.
  void useConfigDir() {
    config_ = sb_.Root() + "/claude config";
    configEnv_.emplace("CLAUDE_CONFIG_DIR", config_.c_str());
    claudecode::configDirSetting() = config_;
    projectsDir = defaultProjectsDir();
  }

  std::vector<base::Json> events(const std::string& kind) const {
    return testing::FakeClaudeEvents(sb_.Home(), kind);
  }
  std::vector<std::string> lastArgv() const {
    auto starts = events("start");
    if (starts.empty()) return {};
    return starts.back()["argv"].get<std::vector<std::string>>();
  }
  std::string boundID() const {
    auto reg = LoadRegistry();
    if (!reg) return "";
    auto row = reg->FindByTmux(session_);
    return row ? row->SessionUUID : "";
  }

  // Launches ops@eu.west in dir; returns the Claude Code session id the
  // stand-in started.
  std::string launch(const std::string& dir) {
    auto [res, err] = Spawn(ctx_, {.Agent = "ops", .Channel = "eu.west", .Dir = dir});
    EXPECT_EQ(res.Outcome, Outcome::Launched) << res.Message;
    auto starts = events("start");
    if (starts.empty()) return "";
    return starts.back()["session_id"];
  }
  // The pane dies as in a crash: nothing of it is retired.
  void crash() const { sb_.Tmux({"kill-session", "-t", "=" + session_}); }

  // A wake of the crashed agent resumes conversation id.
  void expectWakeResumes(const std::string& id) {
    ASSERT_FALSE(sb_.HasSession(session_));
    auto [r, err] = Wake(ctx_, "ops", "eu.west", "what is the build status?", alwaysLive());
    ASSERT_TRUE(err);
    EXPECT_TRUE(r.Woke) << r.Reason;
    EXPECT_EQ(r.Mode, "resumed") << r.Reason;
    EXPECT_EQ(r.SessionUUID, id);
    EXPECT_THAT(lastArgv(), Contains(id));
  }
  // A restart finds the conversation's transcript and resumes it.
  void expectRestartResumes(const std::string& id) {
    auto [r, err] = Restart(ctx_, "ops", "eu.west", false, alwaysLive());
    ASSERT_TRUE(err);
    EXPECT_TRUE(r.Restarted()) << r.Reason;
    EXPECT_EQ(r.SessionUUID, id);
    EXPECT_EQ(r.BoundBy, "observed-binding");
    EXPECT_THAT(lastArgv(), Contains(id));
  }

  testing::TmuxSandbox sb_;
  std::string config_;
  std::optional<testing::ScopedEnv> configEnv_;
  // Every launch here but the swallowed ones succeeds: the budgets only
  // bound waits that end when the turn shows, on a loaded machine too.
  std::optional<testing::ShortSpawnTimings> timings_{std::in_place, milliseconds(50), milliseconds(600),
                                                     milliseconds(10000), milliseconds(8000)};
  base::Context ctx_ = base::Context::Background();
  const std::string session_ = "spawn-ops@eu_west";
  struct {
    std::function<std::optional<std::string>()> boot = bootID;
    milliseconds window = leaseConfirmWindow, interval = leaseConfirmInterval;
    milliseconds sessionFileWait = spawn::sessionFileWait;
  } saved_;
};

// A working directory whose project folder name Claude Code writes by its
// own rule.
struct FolderCase {
  std::string name{};
  std::string dir{};   // under the test's root
  std::string link{};  // when set: the agent works in this symbolic link to dir
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ProjectFolderTest : public ClaudeFilesTest, public ::testing::WithParamInterface<FolderCase> {};

INSTANTIATE_TEST_SUITE_P(
    Folders, ProjectFolderTest,
    ::testing::Values(FolderCase{"UnderscoreAndSpace", "my_app v2"},
                      FolderCase{"ALongPath", std::string(120, 'a') + "/" + std::string(120, 'b')},
                      FolderCase{"ASymbolicLink", "real_app v2", "link"}),
    [](const ::testing::TestParamInfo<FolderCase>& i) { return i.param.name; });

// The launch's "is there a transcript here" check, a wake after a crash
// and a restart all find the conversation in the folder Claude Code named.
TEST_P(ProjectFolderTest, LaunchWakeAndRestartFindTheTranscript) {
  const std::string real = sb_.Root() + "/" + GetParam().dir;
  ASSERT_TRUE(base::MkdirAll(real));
  std::string dir = real;
  if (!GetParam().link.empty()) {
    dir = sb_.Root() + "/" + GetParam().link;
    std::filesystem::create_directory_symlink(real, dir);
  }

  const std::string id = launch(dir);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(boundID(), id);

  crash();
  expectWakeResumes(id);
  expectRestartResumes(id);

  // A relaunch knows the agent has run here: a startup turn that never
  // starts is given up after the land floor, not twice that as for an agent
  // new to the folder.
  crash();
  modes("FAKE_CLAUDE_SUBMIT=swallow\n");
  timings_.reset();
  timings_.emplace(milliseconds(50), milliseconds(600), milliseconds(3000), milliseconds(8000));
  auto [res, err] = Spawn(ctx_, {.Agent = "ops", .Channel = "eu.west", .Dir = dir});
  EXPECT_EQ(res.Outcome, Outcome::Failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "startup turn swallowed for spawn-ops@eu_west (no running turn after 3s)");
}

// With CLAUDE_CONFIG_DIR set, the launch binds its row, a wake after a
// crash resumes that conversation, and a restart finds its transcript;
// nothing is looked for, or left, in ~/.claude.
TEST_F(ClaudeFilesTest, ConfigDirLaunchCrashWakeAndRestart) {
  useConfigDir();
  const std::string dir = sb_.Root() + "/project";
  ASSERT_TRUE(base::MkdirAll(dir));

  const std::string id = launch(dir);
  ASSERT_FALSE(id.empty());
  // Bound by the launch itself, before any liveness pass.
  EXPECT_EQ(boundID(), id);
  EXPECT_TRUE(base::PathExists(config_ + "/projects/" + claudecode::ProjectFolderName(dir) + "/" + id + ".jsonl"));

  crash();
  expectWakeResumes(id);
  expectRestartResumes(id);
  crash();
  expectWakeResumes(id);

  EXPECT_FALSE(base::PathExists(sb_.Home() + "/.claude"));
  EXPECT_FALSE(base::PathExists(sb_.Home() + "/.claude.json"));
}

// No launch waits for a binding it cannot see: with the session file where
// Claude Code writes it (here in CLAUDE_CONFIG_DIR), the spawn returns while
// its startup turn still runs, its row bound, whatever the wait for the
// file allows.
TEST_F(ClaudeFilesTest, ASpawnReturnsOnceItsStartupTurnStarted) {
  useConfigDir();
  const std::string dir = sb_.Root() + "/project";
  ASSERT_TRUE(base::MkdirAll(dir));
  modes("FAKE_CLAUDE_TURN_MS=600000\n");
  sessionFileWait = std::chrono::hours(1);
  // A launch that waited for a binding it cannot see would wait out this.
  auto ctx = ctx_.WithTimeout(std::chrono::minutes(3));

  auto [res, err] = Spawn(ctx, {.Agent = "ops", .Channel = "eu.west", .Dir = dir});
  EXPECT_FALSE(ctx.Done()) << "the launch waited for a binding it could not see";
  ASSERT_EQ(res.Outcome, Outcome::Launched) << res.Message;
  auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(boundID(), starts[0]["session_id"].get<std::string>());
  EXPECT_EQ(events("submit").size(), 1u);
  EXPECT_TRUE(events("turn-end").empty());
}

}  // namespace
}  // namespace vostrel::spawn
