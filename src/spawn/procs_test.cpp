// The process walk over canned ps output, the command-name test and the
// session file.
#include "spawn/procs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "spawn/session.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

// The match is exact and case sensitive once any directory is dropped, so "Claude", "claude-code"
// and a claude directory on the way to another program all fail.
TEST(IsClaudeComm, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"claude", true},          {"/usr/local/bin/claude", true}, {"  claude \t", true},
      {"claude-code", false},    {"Claude", false},               {"node", false},
      {"", false},               {"/opt/claude/node", false},     {"bin/claude/", false},
  };
  for (auto& c : cases) EXPECT_EQ(isClaudeComm(c.name), c.want) << c.name;
}

// The line for 102 has only two fields, "abc" and "1x1" do not parse, and the empty line is
// skipped. That leaves pids 1, 100, 101 and 104, with 100's children in listing order.
TEST(ParseProcTable, SkipsBadLinesAndKeepsBlanksInNames) {
  auto t = parseProcTable(
      "    1     0 launchd\n"
      "  100     1 /bin/zsh\n"
      "  101   100 Google Chrome Helper\n"
      "  102   100\n"
      "  abc   100 claude\n"
      "  103   1x1 claude\n"
      "\n"
      "  104   100 claude\n");
  EXPECT_EQ(t.comm.at(101), "Google Chrome Helper");
  EXPECT_EQ(t.comm.count(102), 0u);
  EXPECT_EQ(t.comm.count(103), 0u);
  EXPECT_EQ(t.children.at(100), (std::vector<long>{101, 104}));
  EXPECT_EQ(t.comm.size(), 4u);
}

// In "breadth before depth", 14, one level below the pane, beats 12, two levels below, though 12
// is listed first. Pid 99 has no entry and no children, and the 10–11 cycle ends once both pids
// are visited.
TEST(FindClaudePid, Table) {
  // 10: pane shell; 11 and 14 its children; 12 under 11; 13 under 12.
  struct Case {
    const char* name;
    const char* ps;
    long pane;
    std::optional<long> want;
  } cases[] = {
      {"pane is claude", "10 1 claude\n11 10 claude\n", 10, 10},
      {"child of the shell", "10 1 -zsh\n11 10 /opt/bin/claude\n", 10, 11},
      {"two levels down", "10 1 sh\n11 10 node\n12 11 claude\n", 10, 12},
      {"breadth before depth", "10 1 sh\n11 10 sh\n12 11 claude\n14 10 claude\n", 10, 14},
      {"first child in listing order", "10 1 sh\n15 10 claude\n11 10 claude\n", 10, 15},
      {"not below the pane", "10 1 sh\n11 10 vim\n20 1 claude\n", 10, std::nullopt},
      {"no such pane", "10 1 sh\n11 10 claude\n", 99, std::nullopt},
      {"pid cycle ends", "10 11 sh\n11 10 sh\n", 10, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(findClaudePid(parseProcTable(c.ps), c.pane), c.want) << c.name;
}

// Points the homeDir slot at a temporary directory, and stubs processStartOf so that only pid 7
// lives, started at "29742". TearDown restores both slots for later tests.
class SessionFile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::function<std::optional<claudecode::ProcessStart>(long)> savedStart = claudecode::processStartOf;
  void SetUp() override {
    homeDir = [this]() -> base::Result<std::string> { return dir.Path(); };
    ASSERT_TRUE(base::MkdirAll(dir.Join(".claude/sessions")));
    // Process 7 lives and started at tick 29742.
    claudecode::processStartOf = [](long pid) -> std::optional<claudecode::ProcessStart> {
      if (pid != 7) return std::nullopt;
      return claudecode::ProcessStart{"29742", {}};
    };
  }
  void TearDown() override {
    homeDir = base::UserHomeDir;
    claudecode::processStartOf = savedStart;
  }
  void write(long pid, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join(".claude/sessions/" + std::to_string(pid) + ".json"), text));
  }
};

// The cases accept letters, digits and inner hyphens up to 64 characters. They reject an empty id,
// blanks and semicolons, slashes and dots, underscores, a leading hyphen, a non-string, a missing
// key, an array and text that is not JSON.
TEST_F(SessionFile, AcceptsOnlyPlainIds) {
  std::string id64(64, 'a');
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"pid":7,"sessionId":"0b6c4f3e-91d2-4a55-8e0f-3f9d1c2b7a10","cwd":"/x"})",
       "0b6c4f3e-91d2-4a55-8e0f-3f9d1c2b7a10"},
      {R"({"sessionId":"Abc-9"})", "Abc-9"},
      {nullptr, id64},
      {R"({"sessionId":""})", std::nullopt},
      {R"({"sessionId":"abc; rm -rf ~"})", std::nullopt},
      {R"({"sessionId":"../../etc"})", std::nullopt},
      {R"({"sessionId":"--help"})", std::nullopt},  // it would read as an option of claude
      {R"({"sessionId":"a_b"})", std::nullopt},
      {R"({"sessionId":42})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["sessionId"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (auto& c : cases) {
    // A null text selects the 64-character id built from id64.
    std::string text = c.text ? c.text : R"({"sessionId":")" + id64 + "\"}";
    // Written by process 7 itself.
    if (text.starts_with("{")) text.insert(1, R"("procStart":"29742",)");
    write(7, text);
    EXPECT_EQ(sessionIDForPid(7), c.want) << text;
  }
  // One character over the 64 that passed above. Pid 8 has no file written.
  write(7, R"({"procStart":"29742","sessionId":")" + id64 + "a\"}");
  EXPECT_EQ(sessionIDForPid(7), std::nullopt) << "65 characters";
  EXPECT_EQ(sessionIDForPid(8), std::nullopt) << "no file";
}

// A file that process 7 did not write (an earlier holder of the pid left
// it, or nothing says when its writer started) names no session, nor does
// one whose process has ended.
TEST_F(SessionFile, NamesASessionOnlyWhileItsOwnProcessLives) {
  // Each case breaks one condition: a start that differs from 29742, no start at all, a pid field
  // naming 8, or pid 9, which the stub reports as not running.
  const std::string id = "0b6c4f3e-91d2-4a55-8e0f-3f9d1c2b7a10";
  struct Case {
    const char* name;
    long pid;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"written by the live process", 7, R"({"pid":7,"procStart":"29742","sessionId":")" + id + "\"}", id},
      {"left by an earlier process with the pid", 7, R"({"pid":7,"procStart":"1200","sessionId":")" + id + "\"}",
       std::nullopt},
      {"no start recorded", 7, R"({"pid":7,"sessionId":")" + id + "\"}", std::nullopt},
      {"naming another process", 7, R"({"pid":8,"procStart":"29742","sessionId":")" + id + "\"}", std::nullopt},
      {"its process has ended", 9, R"({"pid":9,"procStart":"29742","sessionId":")" + id + "\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.pid, c.text);
    EXPECT_EQ(sessionIDForPid(c.pid), c.want);
  }
}

// The stub records the arguments and checks that the target is "=spawn-ops@eu:". "0" and " x " are
// skipped and " 77 " is trimmed to 77. A nonzero exit, or a tmux that is not found, gives nullopt.
TEST(PanePidFor, FirstPositiveIntegerLineOnTheExactTarget) {
  auto saved = tmuxRun;
  struct Case {
    TmuxOutput out;
    std::optional<long> want;
  } cases[] = {
      {{"4242", 0, std::nullopt}, 4242},
      {{"0\n  x \n 77 \n88", 0, std::nullopt}, 77},
      {{"-5\n", 0, std::nullopt}, std::nullopt},
      {{"4242", 1, std::nullopt}, std::nullopt},
      {{"", -1, base::Error(ErrTmuxNotFound)}, std::nullopt},
  };
  for (auto& c : cases) {
    std::vector<std::string> seen;
    tmuxRun = [&](const base::Context&, const std::vector<std::string>& args) {
      seen = args;
      return c.out;
    };
    EXPECT_EQ(panePidFor(base::Context::Background(), "spawn-ops@eu"), c.want) << c.out.output;
    EXPECT_EQ(seen, (std::vector<std::string>{"list-panes", "-t", "=spawn-ops@eu:", "-F", "#{pane_pid}"}));
  }
  // The checks are EXPECTs, which never end the test early, so this restore always runs.
  tmuxRun = saved;
}

}  // namespace
}  // namespace vostrel::spawn
