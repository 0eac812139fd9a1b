// Claude Code's session file: what is read of it, and when it is trusted.
#include "claudecode/session_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "claudecode/files.h"
#include "testing/tempdir.h"

namespace vostrel::claudecode {
namespace {

// Each test gets a fresh temporary home with an empty .claude/sessions folder. write puts text at
// <home>/.claude/sessions/<pid>.json and replaces any earlier file of that pid, so a case never
// reads the text of the case before it.
class SessionFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir.Join(".claude/sessions"))); }
  void write(long pid, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join(".claude/sessions/" + std::to_string(pid) + ".json"), text));
  }
};

// The file as Claude Code 2.1.347 writes it, trimmed to the keys around
// those read.
TEST_F(SessionFileTest, ReadsStatusAndProcessIdentity) {
  // Every case is written as the file of pid 7. want.pid is the pid inside the text, so the busy
  // case expects 13215. In the last case each value has the wrong JSON type, and "a b" is refused
  // as a session id, so every field comes back empty or absent.
  struct Case {
    const char* name;
    const char* text;
    ClaudeSessionFile want;
  } cases[] = {
      {"busy",
       R"({"pid":13215,"sessionId":"d9f84c35-199d-4213-88ba-99ea7f5c65a6","cwd":"/tmp/p","startedAt":1797308866331,)"
       R"("procStart":"29742","version":"2.1.347","kind":"interactive","status":"busy","updatedAt":1797308895973})",
       {13215, "d9f84c35-199d-4213-88ba-99ea7f5c65a6", "busy", "29742", 1797308866331}},
      {"just started: no status yet",
       R"({"pid":15113,"sessionId":"3daa0cd1-5692-4774-b632-2e791c4bffe8","startedAt":1797308939670,"procStart":"37091"})",
       {15113, "3daa0cd1-5692-4774-b632-2e791c4bffe8", "", "37091", 1797308939670}},
      {"waiting on a dialog",
       R"({"pid":7,"sessionId":"a","procStart":"1","status":"waiting","waitingFor":"permission prompt"})",
       {7, "a", "waiting", "1", std::nullopt}},
      {"values of unexpected types read as absent",
       R"({"pid":"7","sessionId":"a b","procStart":29742,"status":1,"startedAt":"1797308939670"})",
       {0, "", "", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(7, c.text);
    auto f = readClaudeSessionFile(dir.Path(), 7);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pid, c.want.pid);
    EXPECT_EQ(f->sessionId, c.want.sessionId);
    EXPECT_EQ(f->status, c.want.status);
    EXPECT_EQ(f->procStart, c.want.procStart);
    EXPECT_EQ(f->startedAt, c.want.startedAt);
  }
  // A JSON array is no object, so the read gives nullopt. Pid 8 has no file, which also gives
  // nullopt rather than an empty record.
  write(7, "[1]");
  EXPECT_FALSE(readClaudeSessionFile(dir.Path(), 7));
  EXPECT_FALSE(readClaudeSessionFile(dir.Path(), 8));
}

// A killed Claude Code leaves its file behind, saying "idle"; its pid may go
// to a later process. The file counts only while its own process lives.
TEST(SessionFileIsCurrent, OnlyWhileItsProcessLivesAndStartedWhenItSays) {
  // processStartOf is a global slot. The real one is kept here and put back after the loop, so
  // later tests see live processes again.
  auto saved = processStartOf;
  // t0 is in seconds and startedAt is in milliseconds. 1797308866331 is 331 ms after t0 and
  // counts; 1797308860000 is about 6 s before it and does not.
  const auto t0 = base::FromUnixTime(1797308866);
  struct Case {
    const char* name;
    std::optional<ProcessStart> process;  // of pid 13215
    long filePid;
    const char* procStart;
    std::optional<std::int64_t> startedAt;
    bool want;
  } cases[] = {
      {"its process, by its start in clock ticks", ProcessStart{"29742", {}}, 13215, "29742", std::nullopt, true},
      {"the pid taken by a later process", ProcessStart{"31000", {}}, 13215, "29742", std::nullopt, false},
      {"no such process", std::nullopt, 13215, "29742", std::nullopt, false},
      {"a file without its start", ProcessStart{"29742", {}}, 13215, "", std::nullopt, false},
      {"a file naming another process", ProcessStart{"29742", {}}, 999, "29742", std::nullopt, false},
      {"a file without a pid is named by its file", ProcessStart{"29742", {}}, 0, "29742", std::nullopt, true},
      {"started at a time: stamped after it", ProcessStart{"", t0}, 13215, "", 1797308866331, true},
      {"started at a time: stamped before it", ProcessStart{"", t0}, 13215, "", 1797308860000, false},
      {"started at a time: the file has no stamp", ProcessStart{"", t0}, 13215, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is rebuilt on every pass, so it answers for the current case only. Any pid but
    // 13215 has no process.
    processStartOf = [&](long pid) { return pid == 13215 ? c.process : std::nullopt; };
    ClaudeSessionFile f;
    f.pid = c.filePid;
    f.procStart = c.procStart;
    f.startedAt = c.startedAt;
    EXPECT_EQ(sessionFileIsCurrent(f, 13215), c.want);
  }
  processStartOf = saved;
}

TEST(RealProcessStartOf, KnowsLiveProcessesOnly) {
  auto self = realProcessStartOf(static_cast<long>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(!self->ticks.empty() || self->at);
  // A child that has ended and been reaped is no process.
  pid_t child = ::fork();
  // The child exits at once without running the parent's test code. waitpid reaps it, after which
  // its pid names no process; pid 0 names none either.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(realProcessStartOf(static_cast<long>(child)));
  EXPECT_FALSE(realProcessStartOf(0));
}

TEST(RealParentOf, KnowsTheParentOfALiveProcess) {
  EXPECT_EQ(realParentOf(static_cast<long>(::getpid())), static_cast<long>(::getppid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(realParentOf(static_cast<long>(child)));
  EXPECT_FALSE(realParentOf(0));
}

// A server registered through a wrapper script that does not exec has a
// shell for a parent: the claude process is found a level or two higher,
// and only a file of a live process counts on the way.
TEST_F(SessionFileTest, TheNearestClaudeAboveAProcess) {
  auto savedParent = parentOf;
  auto savedStart = processStartOf;
  // 40 (the server) < 30 (a shell) < 20 (a shell) < 10 (claude) < 1.
  const std::map<long, long> parents = {{40, 30}, {30, 20}, {20, 10}, {10, 1}};
  parentOf = [&](long pid) -> std::optional<long> {
    auto it = parents.find(pid);
    return it == parents.end() ? std::nullopt : std::optional(it->second);
  };
  // Every fake process started at pid*100 ticks. So file(10, "top", 1000) matches pid 10, while
  // file(30, "stale", 1) names a start that pid 30 never had.
  processStartOf = [](long pid) -> std::optional<ProcessStart> { return ProcessStart{std::to_string(pid * 100), {}}; };
  auto file = [](long pid, const char* id, long start) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + id + R"(","procStart":")" +
           std::to_string(start) + R"(","status":"busy"})";
  };
  struct Case {
    const char* name;
    std::map<long, std::string> files;
    long from;
    int levels;
    std::optional<long> want;
  };
  // From 40, levels 4 visits 40, 30, 20 and 10; levels 3 stops at 20 and finds nothing. A file of
  // the starting process wins over one higher up. Starting at pid 1 finds nothing, even with a
  // matching file.
  const Case cases[] = {
      {"the process itself", {{40, file(40, "own", 4000)}, {10, file(10, "top", 1000)}}, 40, 4, 40},
      {"two shells up", {{10, file(10, "top", 1000)}}, 40, 4, 10},
      {"beyond the levels looked at", {{10, file(10, "top", 1000)}}, 40, 3, std::nullopt},
      {"a stale file on the way is passed over",
       {{30, file(30, "stale", 1)}, {10, file(10, "top", 1000)}},
       40,
       4,
       10},
      {"none at all", {}, 40, 4, std::nullopt},
      {"the first process is never pid 1", {{1, file(1, "init", 100)}}, 1, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sessions folder is recreated for each case, so files of an earlier case cannot be found.
    std::filesystem::remove_all(dir.Join(".claude/sessions"));
    ASSERT_TRUE(base::MkdirAll(dir.Join(".claude/sessions")));
    for (const auto& [pid, text] : c.files) write(pid, text);
    auto got = nearestCurrentSessionFile(dir.Path(), c.from, c.levels);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->pid, *c.want);
      EXPECT_EQ(got->file.pid, *c.want);
    }
  }
  parentOf = savedParent;
  processStartOf = savedStart;
}

// The file is where Claude Code keeps it: in CLAUDE_CONFIG_DIR when that is
// set, and then nothing is read from the home's own folder.
TEST_F(SessionFileTest, ReadFromTheConfigFolderWhenOneIsSet) {
  testing::TempDir config;
  ASSERT_TRUE(base::MkdirAll(config.Join("sessions")));
  ASSERT_TRUE(base::WriteFileAtomic(config.Join("sessions/7.json"), R"({"sessionId":"in-config"})"));
  write(7, R"({"sessionId":"in-home"})");
  auto saved = configDirSetting();
  // configDirSetting hands back a settable reference. The old value is restored before any ASSERT,
  // so an early return cannot leave it changed, and the second read shows the home folder in use
  // again.
  configDirSetting() = config.Path();
  auto f = readClaudeSessionFile(dir.Path(), 7);
  configDirSetting() = saved;
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sessionId, "in-config");
  auto g = readClaudeSessionFile(dir.Path(), 7);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->sessionId, "in-home");
}

}  // namespace
}  // namespace vostrel::claudecode
