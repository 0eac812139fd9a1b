// Where Claude Code's files are, and the names it gives project folders
// (measured against Claude Code 2.1.347 in such folders).
#include "claudecode/files.h"

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/captured.h"
#include "testing/folder_listings.h"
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

// Claude Code's login lies in its configuration folder; one made before the
// setting moved the folder may still lie in the home's.
TEST(ConfigFolder, TheCredentialsFile) {
  auto saved = configDirSetting();
  struct Case {
    const char* name;
    std::string setting, home;
    std::string path;
    std::vector<std::string> paths;
  } cases[] = {
      {"in the home", "", "/h", "/h/.claude/.credentials.json", {"/h/.claude/.credentials.json"}},
      {"moved by the setting", "/cfg", "/h", "/cfg/.credentials.json",
       {"/cfg/.credentials.json", "/h/.claude/.credentials.json"}},
      {"moved, no home known", "/cfg", "", "/cfg/.credentials.json", {"/cfg/.credentials.json"}},
      {"no home, no setting", "", "", ".claude/.credentials.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configDirSetting() = c.setting;
    EXPECT_EQ(CredentialsPath(c.home), c.path);
    EXPECT_EQ(CredentialsPaths(c.home), c.paths);
  }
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
  // What cannot be resolved is still a path a process could report: absolute,
  // without "." or "..".
  EXPECT_EQ(ResolvedPath(dir.Join("gone/../gone2/./x")), dir.Join("gone2/x"));
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(ResolvedPath("no-such-folder-here/x"), cwd + "/no-such-folder-here/x");
}

// Every id the real Claude Code wrote is taken; nothing that could name
// another path than a transcript, or read as an option, is.
TEST(ValidSessionID, TakesClaudeCodesIdsAndNoPath) {
  const std::string uuids[] = {
      // Session files and transcripts of Claude Code 2.1.347.
      "d9f84c35-199d-4213-88ba-99ea7f5c65a6", "3daa0cd1-5692-4774-b632-2e791c4bffe8",
      "7eddc37c-3689-470a-98d7-cd9cb538cc52", "0eb48922-384a-4c54-bb8d-257865225ac9",
      "c5fb3fbb-caee-45d5-b45c-cd7121432543", "3b5db443-aeec-457c-9cdd-a0f05658b1d2",
      "941ab9df-4d2d-4ead-952e-698f42012fbb", "d7334647-806b-4bf6-8e0c-9e3b9abca95b",
      // The same written in capitals, as a UUID may be.
      "D7334647-806B-4BF6-8E0C-9E3B9ABCA95B"};
  for (const auto& id : uuids) EXPECT_TRUE(ValidSessionID(id)) << id;
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Abc-9", true},
      {"89abcde", true},
      {std::string(64, 'f'), true},
      {"", false},
      {std::string(65, 'f'), false},
      {"../x", false},
      {"a/b", false},
      {"/abs", false},
      {".", false},
      {"..", false},
      {"s1.jsonl", false},
      {"-89abcdef", false},
      {"--help", false},
      {"a_b", false},
      {"a b", false},
      {"abc; rm -rf ~", false},
      {std::string("ab\0cd", 5), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSessionID(c.id), c.ok) << ::testing::PrintToString(c.id);
}

// A session's transcript, looked for in the folder the caller expects, then
// in every folder of projects/ in name order; only a regular file counts.
TEST(FindTranscript, TheExpectedFolderThenTheFirstThatHoldsIt) {
  testing::TempDir root;
  auto file = [&](const std::string& rel) {
    EXPECT_TRUE(base::MkdirAll(base::DirName(root.Join(rel))));
    std::ofstream(root.Join(rel)) << "{}\n";
    return root.Join(rel);
  };
  for (const char* folder : {"-a", "-b", "-c", "-d", "-own"}) EXPECT_TRUE(base::MkdirAll(root.Join(folder)));
  file("-c/id1.jsonl");
  file("-b/id1.jsonl");
  file("-own/id2.jsonl");
  file("-d/id2.jsonl");
  // Names of the session that are no regular file.
  EXPECT_TRUE(base::MkdirAll(root.Join("-a/id3.jsonl")));
  ASSERT_EQ(::mkfifo(root.Join("-b/id3.jsonl").c_str(), 0600), 0);
  file("-c/id3.jsonl");
  testing::CountedListings lists(root.Path());
  EXPECT_EQ(FindTranscript(root.Path(), "id1"), root.Join("-b/id1.jsonl"));
  EXPECT_EQ(FindTranscript(root.Path(), "id1", root.Join("-own")), root.Join("-b/id1.jsonl"));
  EXPECT_EQ(FindTranscript(root.Path(), "id2", root.Join("-own")), root.Join("-own/id2.jsonl"));
  EXPECT_EQ(lists.count, 2) << "found in the expected folder without a listing";
  EXPECT_EQ(FindTranscript(root.Path(), "id2"), root.Join("-d/id2.jsonl"));
  EXPECT_EQ(FindTranscript(root.Path(), "id3"), root.Join("-c/id3.jsonl"));
  EXPECT_EQ(FindTranscript(root.Path(), "id4"), "");
  EXPECT_EQ(FindTranscript(root.Join("-missing"), "id1"), "");
  lists.count = 0;
  for (const char* bad : {"../-b/id1", "-b", "", ".."}) EXPECT_EQ(FindTranscript(root.Path(), bad), "") << bad;
  EXPECT_EQ(lists.count, 0) << "nothing is read for an id that is none";
}

}  // namespace
}  // namespace vostrel::claudecode
