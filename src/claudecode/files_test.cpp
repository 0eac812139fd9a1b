// Where Claude Code's files are, and the names it gives project folders
// (measured against Claude Code 2.1.347 in such folders).
#include "claudecode/files.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured.h"
#include "testing/tempdir.h"

namespace vostrel::claudecode {
namespace {

TEST(ProjectFolderName, AsClaudeCodeNamesIt) {
  const std::string longPath = "/srv/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/srv/app.web", "-srv-app-web"},
      {"relative/dir", "relative-dir"},
      {"/home/u/my_proj dir+x@y", "-home-u-my-proj-dir-x-y"},
      // é is one UTF-16 unit, the rocket two.
      {"/home/u/caf\xc3\xa9 \xf0\x9f\x9a\x80x", "-home-u-caf----x"},
      {"/Users/A/Z9~", "-Users-A-Z9-"},
      // A byte that is no UTF-8 reads as one replacement character.
      {"/x/\xff\xfe", "-x---"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {longPath, "-srv-" + std::string(120, 'a') + "-" + std::string(74, 'b') + "-ak6yfc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectFolderName(c.path), c.want) << c.path;
  EXPECT_EQ(ProjectFolderName(longPath).size(), 207u);
}

// What the real Claude Code named the folders of the paths it was started
// in (testing/claude_code/project_folders.txt): from the path with its links
// resolved, which its session file names as its cwd too.
TEST(ProjectFolderName, AsTheRealClaudeCodeNamedTheFoldersItWasStartedIn) {
  auto starts = testing::CapturedStarts();
  ASSERT_GE(starts.size(), 6u);
  for (const auto& c : starts) {
    ASSERT_FALSE(c.folder.empty()) << c.label;
    EXPECT_EQ(ProjectFolderName(c.resolved), c.folder) << c.label;
    EXPECT_EQ(c.sessionCwd, c.resolved) << c.label;
  }
}

TEST(ProjectFolderName, LongNamesKeepTheirHashApart) {
  // Two long paths that differ only past the 200th character: the hash
  // tells their folders apart. A hash that wraps negative counts by its
  // absolute value.
  std::string a = "/" + std::string(250, 'x') + "/one";
  std::string b = "/" + std::string(250, 'x') + "/two";
  EXPECT_NE(ProjectFolderName(a), ProjectFolderName(b));
  EXPECT_EQ(ProjectFolderName(a).substr(0, 201), ProjectFolderName(b).substr(0, 201));
  for (const auto& p : {a, b}) {
    auto tail = ProjectFolderName(p).substr(201);
    EXPECT_FALSE(tail.empty());
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << tail;
  }
}

TEST(ConfigFolder, HomeOrTheSetting) {
  auto saved = configDirSetting();
  configDirSetting().clear();
  EXPECT_EQ(ConfigDir("/h"), "/h/.claude");
  EXPECT_EQ(ClaudeJsonPath("/h"), "/h/.claude.json");
  EXPECT_EQ(SettingsPath("/h"), "/h/.claude/settings.json");
  EXPECT_EQ(SessionFilePath("/h", 42), "/h/.claude/sessions/42.json");
  EXPECT_EQ(ProjectsDir("/h"), "/h/.claude/projects");
  EXPECT_EQ(AgentsDir("/h"), "/h/.claude/agents");
  configDirSetting() = "/cfg";
  EXPECT_EQ(ConfigDir("/h"), "/cfg");
  EXPECT_EQ(ClaudeJsonPath("/h"), "/cfg/.claude.json");
  EXPECT_EQ(SettingsPath("/h"), "/cfg/settings.json");
  EXPECT_EQ(SessionFilePath("/h", 42), "/cfg/sessions/42.json");
  EXPECT_EQ(ProjectsDir("/h"), "/cfg/projects");
  EXPECT_EQ(AgentsDir("/h"), "/cfg/agents");
  configDirSetting() = saved;
}

// Where the real Claude Code put its files, with CLAUDE_CONFIG_DIR set and
// without (the capture names its home HOME and the setting
// CLAUDE_CONFIG_DIR, and writes a pid as <pid> and a session id as <id>).
TEST(ConfigFolder, WhereTheRealClaudeCodePutItsFiles) {
  auto saved = configDirSetting();
  auto starts = testing::CapturedStarts();
  ASSERT_FALSE(starts.empty());
  bool sawSetting = false;
  for (const auto& c : starts) {
    configDirSetting() = c.configDir.empty() ? "" : "CLAUDE_CONFIG_DIR";
    sawSetting = sawSetting || !c.configDir.empty();
    std::string session = SessionFilePath("HOME", 42);
    session.replace(session.rfind("42"), 2, "<pid>");
    for (const auto& want : {ClaudeJsonPath("HOME"), session, ProjectsDir("HOME") + "/" + c.folder + "/<id>.jsonl"}) {
      EXPECT_THAT(c.files, ::testing::Contains(want)) << c.label;
    }
    if (!c.configDir.empty()) {
      // Nothing of Claude Code's own stays in the home.
      for (const auto& f : c.files) EXPECT_FALSE(f.starts_with("HOME/.claude")) << c.label << ": " << f;
    }
  }
  EXPECT_TRUE(sawSetting);
  configDirSetting() = saved;
}

TEST(ResolvedPath, FollowsLinksAsTheWorkingDirectoryDoes) {
  testing::TempDir dir;
  auto real = dir.Join("real");
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.Join("link"));
  auto realResolved = std::filesystem::canonical(real).string();
  EXPECT_EQ(ResolvedPath(dir.Join("link")), realResolved);
  EXPECT_EQ(ResolvedPath(dir.Join("gone")), dir.Join("gone"));
  EXPECT_EQ(ResolvedPath(""), "");
}

}  // namespace
}  // namespace vostrel::claudecode
