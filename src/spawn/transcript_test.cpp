/*
 * Exercises the transcript lookups against fixture transcripts in a temporary projects directory.
 * The fixture points the global projectsDir at a folder under the temp root in SetUp and puts the
 * old value back in TearDown. write() gives every file a chosen modification time, so "newest" and
 * tie cases come out the same on every run. transcript() writes an agent-setting head, and
 * optionally a cwd line, as <id>.jsonl, the file name the by-id lookups expect.
 */
#include "spawn/transcript.h"

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claudecode/files.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

namespace fs = std::filesystem;

// The agent and id are spliced in without JSON escaping, so fixtures must not pass quotes or
// backslashes in them.
std::string head(const std::string& agent, const std::string& id) {
  return R"({"type":"agent-setting","agentSetting":")" + agent + R"(","sessionId":")" + id +
         "\"}\n";
}

// A projects directory of fixture transcripts with chosen modification times.
class TranscriptTest : public ::testing::Test {
 protected:
  // saved was already taken from projectsDir when the fixture was constructed, before this line
  // replaces it, so TearDown restores the value from before the test.
  void SetUp() override { projectsDir = root.Join("projects"); }
  void TearDown() override { projectsDir = saved; }

  // Writes <projects>/<project>/<file> with the text and modification time
  // base + seconds.
  std::string write(const std::string& project, const std::string& file, const std::string& text,
                    int seconds = 0) {
    fs::path p = fs::path(projectsDir) / project / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Access and modification times are both set to the fixed base plus seconds; the result of
    // utimensat is not checked, so a failure would leave the file at the current time.
    timespec times[2] = {{1'800'000'000 + seconds, 0}, {1'800'000'000 + seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p.string();
  }
  std::string transcript(const std::string& project, const std::string& agent,
                         const std::string& id, int seconds = 0, const std::string& cwd = "") {
    std::string text = head(agent, id);
    // The cwd record goes right after the head, well inside the window transcriptCwd reads.
    if (!cwd.empty()) text += R"({"type":"user","cwd":")" + cwd + "\"}\n";
    return write(project, id + ".jsonl", text, seconds);
  }

  testing::TempDir root;
  std::string saved = projectsDir;
};

// Claude Code names the folder by a rule of its own: every character but
// A-Z a-z 0-9 is "-", so "_" and blanks are too.
TEST_F(TranscriptTest, FoundInTheFolderClaudeCodeNames) {
  // Each of "/", "_" and " " in "/srv/my_app v2" becomes "-", which gives "-srv-my-app-v2".
  transcript("-srv-my-app-v2", "scout", "in-claude-folder", 1);
  auto t = ResolveTranscript("scout", "/srv/my_app v2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "in-claude-folder");
}

// readHead accepts only a first line within 4096 bytes whose type is "agent-setting" and whose
// agentSetting and sessionId are both strings; a missing final newline is fine.
TEST_F(TranscriptTest, OnlyAgentSettingHeadsQualify) {
  std::string big(5000, 'x');
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"agent head", head("scout", "id-1") + "{}\n", true},
      {"head without newline", R"({"type":"agent-setting","agentSetting":"s","sessionId":"i"})",
       true},
      {"user first", R"({"type":"user","agentSetting":"s","sessionId":"i"})" "\n", false},
      {"no agent", R"({"type":"agent-setting","sessionId":"i"})" "\n", false},
      {"no session", R"({"type":"agent-setting","agentSetting":"s"})" "\n", false},
      {"agent not text", R"({"type":"agent-setting","agentSetting":7,"sessionId":"i"})" "\n",
       false},
      {"over 4096 bytes",
       R"({"type":"agent-setting","agentSetting":"s","sessionId":"i","pad":")" + big + "\"}\n",
       false},
      {"empty file", "", false},
      {"not json", "hello\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file (f0.jsonl, f1.jsonl, ...) so that no case can read another's
    // text.
    std::string path = write("p", "f" + std::to_string(n++) + ".jsonl", c.text);
    EXPECT_EQ(readHead(path).has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(readHead(root.Join("missing.jsonl")));
}

TEST_F(TranscriptTest, CwdIsTheFirstOneInTheFirst256KiB) {
  // The empty cwd in the first record is passed over, so "/one" wins and the later "/two" is never
  // reached.
  std::string early = write("p", "a.jsonl",
                            head("s", "a") + R"({"cwd":""})" "\n" R"({"x":1,"cwd":"/one"})" "\n" +
                                R"({"cwd":"/two"})" "\n");
  EXPECT_EQ(transcriptCwd(early), std::optional<std::string>("/one"));

  // About 300 KiB of padding pushes the only cwd line past the 256 KiB window.
  std::string filler = R"({"pad":")" + std::string(300 * 1024, 'x') + "\"}\n";
  std::string late = write("p", "b.jsonl", head("s", "b") + filler + R"({"cwd":"/late"})" "\n");
  EXPECT_FALSE(transcriptCwd(late));

  // A line cut by the end of the window does not decode and is skipped.
  std::string h = head("s", "c");
  // The head, the padding and its newline fill the window up to 20 bytes before its end; the cwd
  // line is longer than 20 bytes, so the window cuts it.
  std::string pad(256 * 1024 - h.size() - 1 - 20, ' ');  // the cwd line starts 20 bytes before the end
  std::string cut = write("p", "c.jsonl",
                          h + pad + "\n" + R"({"cwd":"/cut-by-the-window-end"})" "\n");
  EXPECT_FALSE(transcriptCwd(cut));

  // scanDir lists a, b, c in file name order; b's only cwd lies beyond the window, so its Dir is
  // empty.
  auto list = scanDir(fs::path(early).parent_path());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Dir, "/one");
  EXPECT_EQ(list[1].Dir, "");
}

TEST_F(TranscriptTest, ScanDirSkipsDirectoriesAndOtherFiles) {
  transcript("p", "scout", "b-id", 0);
  transcript("p", "other", "a-id", 0);
  // notes.txt carries a valid agent head but is skipped because it is not a .jsonl file, and
  // dir.jsonl is skipped because it is a directory.
  write("p", "notes.txt", head("scout", "x"));
  fs::create_directories(fs::path(projectsDir) / "p" / "dir.jsonl");
  auto list = scanDir(projectsDir + "/p");
  ASSERT_EQ(list.size(), 2u);
  // a-id was written second but comes first: the order is by file name, not by write order or
  // time.
  EXPECT_EQ(list[0].SessionUUID, "a-id");
  EXPECT_EQ(list[0].Agent, "other");
  EXPECT_EQ(list[1].SessionUUID, "b-id");
  EXPECT_EQ(list[1].Path, projectsDir + "/p/b-id.jsonl");
  EXPECT_EQ(list[1].ModTime, base::SystemTime(std::chrono::seconds(1'800'000'000)));
  // A missing project directory gives an empty list, not an error.
  EXPECT_TRUE(scanDir(projectsDir + "/missing").empty());
}

TEST_F(TranscriptTest, ResolveTranscriptTakesTheNewestOfTheAgentInTheDirectory) {
  std::string work = root.Join("work.d");
  fs::create_directories(work);
  transcript(claudecode::ProjectFolderName(work), "scout", "old", 1);
  transcript(claudecode::ProjectFolderName(work), "scout", "new", 5);
  // A newer transcript of another agent, and a newer one of the same agent in another project
  // folder, are both ignored; only the folder named for work is scanned.
  transcript(claudecode::ProjectFolderName(work), "other", "newest-other", 9);
  transcript("elsewhere", "scout", "elsewhere", 20);

  auto t = ResolveTranscript("scout", work);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "new");
  EXPECT_FALSE(ResolveTranscript("nobody", work));
  EXPECT_FALSE(ResolveTranscript("", work));
  EXPECT_FALSE(ResolveTranscript("scout", ""));

  // Reached through a symbolic link: found under the resolved path's slug.
  std::string link = root.Join("link");
  // Through the link, the folder name is taken from the resolved path, so the same transcripts are
  // found.
  fs::create_directory_symlink(work, link);
  t = ResolveTranscript("scout", link);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "new");
}

TEST_F(TranscriptTest, LookupsByUUID) {
  // The same id is present in two project folders; the one in the later-sorting folder is newer.
  transcript("b-project", "scout", "0123abcd-0000", 1, "/b");
  transcript("a-project", "scout", "0123abcd-0000", 0, "/a");
  // This file starts with a user record, not an agent head, so only the by-file-name lookup can
  // find it.
  write("c-project", "89abcdef.jsonl", R"({"type":"user","cwd":"/c"})" "\n", 3);

  auto t = transcriptByUUID("scout", "0123abcd-0000");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Dir, "/a");  // the directory whose name sorts first
  EXPECT_FALSE(transcriptByUUID("other", "0123abcd-0000"));
  EXPECT_FALSE(transcriptByUUID("", "0123abcd-0000"));

  t = transcriptFileByUUID("89abcdef");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "89abcdef");
  EXPECT_EQ(t->Agent, "");
  EXPECT_EQ(t->Dir, "/c");
  EXPECT_EQ(t->Path, projectsDir + "/c-project/89abcdef.jsonl");

  // The guard keeps ids that could name another path, or read as an
  // option, out; any session id is looked up, whatever its length.
  write("c-project", "-89abcdef.jsonl", "", 0);
  write("c-project", "89abcde.jsonl", "", 0);
  write("c-project", "89abcdef.x.jsonl", "", 0);
  for (const char* bad : {"-89abcdef", "../c-project/89abcdef", "89abcdef.x",
                          "89abcdef/..", ""}) {
    EXPECT_FALSE(transcriptFileByUUID(bad)) << bad;
  }
  // A seven-character id is still looked up: length is not checked.
  t = transcriptFileByUUID("89abcde");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Path, projectsDir + "/c-project/89abcde.jsonl");
  // Only a regular file: opening a pipe of that name would never end.
  fs::create_directories(fs::path(projectsDir) / "a-project");
  // The FIFO sits in a-project, which sorts before c-project, so the lookup must step past it to
  // the regular file.
  ASSERT_EQ(::mkfifo((projectsDir + "/a-project/89abcdef.jsonl").c_str(), 0600), 0);
  t = transcriptFileByUUID("89abcdef");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Path, projectsDir + "/c-project/89abcdef.jsonl");

  // Bound: the agent's own transcript first, then any file of that name.
  t = resolveBoundTranscript("scout", "89abcdef");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Dir, "/c");
  t = resolveBoundTranscript("scout", "0123abcd-0000");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Agent, "scout");
  EXPECT_FALSE(resolveBoundTranscript("scout", "ffffffff"));
}

TEST_F(TranscriptTest, RestoreTargetPrefersNewestAndDirOnlyOnATie) {
  std::string here = root.Join("here"), there = root.Join("there");
  fs::create_directories(here);
  fs::create_directories(there);
  // p1 and p2 tie at ten seconds, and only p2 is in here; p4 is newest, but it belongs to another
  // agent.
  transcript("p1", "scout", "aaaaaaaa-1", 10, there);
  transcript("p2", "scout", "aaaaaaaa-2", 10, here);
  transcript("p3", "scout", "aaaaaaaa-3", 3, here);
  transcript("p4", "other", "aaaaaaaa-4", 50, here);

  auto t = resolveRestoreTarget("scout", here, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "aaaaaaaa-2");
  EXPECT_EQ(countRestoreCandidates("scout", {}), 3);

  // The matching one a second older loses to the newer one elsewhere.
  transcript("p2", "scout", "aaaaaaaa-2", 9, here);
  t = resolveRestoreTarget("scout", here, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "aaaaaaaa-1");

  // Live sessions are neither targets nor candidates.
  LiveSet live{"aaaaaaaa-1", "aaaaaaaa-2"};
  // With both ten-second sessions live, the three-second transcript is the only one left.
  t = resolveRestoreTarget("scout", here, live);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->SessionUUID, "aaaaaaaa-3");
  EXPECT_EQ(countRestoreCandidates("scout", live), 1);
  live.insert("aaaaaaaa-3");
  EXPECT_FALSE(resolveRestoreTarget("scout", here, live));
  EXPECT_EQ(countRestoreCandidates("scout", live), 0);
  EXPECT_FALSE(resolveRestoreTarget("", here, {}));
}

TEST_F(TranscriptTest, SameDirResolvesLinks) {
  std::string real = root.Join("real");
  fs::create_directories(real);
  fs::create_directory_symlink(real, root.Join("alias"));
  EXPECT_TRUE(sameDir(real, real));
  EXPECT_TRUE(sameDir(root.Join("alias"), real));
  EXPECT_FALSE(sameDir(real, root.Join("other")));
  // Paths that do not exist still match when their text is equal; with a trailing slash the text
  // differs and nothing resolves, so they do not match.
  EXPECT_TRUE(sameDir("/does/not/exist", "/does/not/exist"));
  EXPECT_FALSE(sameDir("/does/not/exist", "/does/not/exist/"));
}

}  // namespace
}  // namespace vostrel::spawn

namespace vostrel::spawn {
namespace {

// With CLAUDE_PROJECTS_DIR set, its value is used as given; once it is unset (nullptr), the folder
// is taken from HOME.
TEST(ProjectsDir, EnvironmentElseHome) {
  testing::ScopedEnv home("HOME", "/home/someone");
  {
    testing::ScopedEnv dir("CLAUDE_PROJECTS_DIR", "/elsewhere/projects");
    EXPECT_EQ(defaultProjectsDir(), "/elsewhere/projects");
  }
  testing::ScopedEnv dir("CLAUDE_PROJECTS_DIR", nullptr);
  EXPECT_EQ(defaultProjectsDir(), "/home/someone/.claude/projects");
}

}  // namespace
}  // namespace vostrel::spawn
