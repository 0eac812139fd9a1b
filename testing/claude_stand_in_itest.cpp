// The stand-in `claude` writes what the real Claude Code wrote in the same
// situation (testing/claude_code/): the same records of a turn, in the same
// order and form, and a session file of the same make. Tests of the
// transcript tail lean on it; a stand-in that drifted from the captures would
// let them pass against a program that does not exist.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "claudecode/files.h"
#include "testing/captured.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kSession = "stand-in";

// What a transcript record says of the turn, in one line: its type, subtype
// or operation, the form of its message (a text, or the types of its blocks)
// and stop reason, and the keys that tell harness records from prompts.
std::string signature(const Json& r) {
  std::string type = r.value("type", "");
  if (type != "user" && type != "assistant" && type != "system" && type != "queue-operation") return "";
  std::string out = type;
  if (type == "system") out += " " + r.value("subtype", "");
  if (type == "queue-operation") out += " " + r.value("operation", "");
  if (auto m = r.find("message"); m != r.end() && m->is_object()) {
    // find, not operator[]: a const object's operator[] on a missing key is
    // undefined.
    const Json content = m->value("content", Json());
    if (content.is_string()) {
      out += " text";
    } else if (content.is_array()) {
      out += " [";
      for (const auto& b : content) out += (out.back() == '[' ? "" : ",") + b.value("type", "");
      out += "]";
    }
    if (auto sr = m->find("stop_reason"); sr != m->end() && sr->is_string()) out += " " + sr->get<std::string>();
  }
  if (r.contains("rowSource")) out += " rowSource=" + r.value("rowSource", "");
  if (r.contains("isMeta")) out += std::string(" isMeta=") + (r.value("isMeta", false) ? "true" : "false");
  if (r.contains("interruptedMessageId")) out += " interruptedMessageId";
  if (r.contains("isApiErrorMessage")) {
    out += std::string(" isApiErrorMessage=") + (r.value("isApiErrorMessage", false) ? "true" : "false");
  }
  return out;
}

std::vector<std::string> signatures(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto r = base::ParseJson(line);
    if (!r || !r->is_object()) continue;
    if (auto s = signature(*r); !s.empty()) out.push_back(s);
  }
  return out;
}

class StandIn : public ::testing::Test {
 public:
  void SetUp() override {
    work = sb.Home() + "/work";
    ASSERT_TRUE(base::MkdirAll(work));
    trust(sb.Home() + "/.claude.json");
  }
  // Marks the working directory (as the stand-in resolves it) trusted in
  // the .claude.json at path.
  void trust(const std::string& path) const {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
    std::ofstream(path) << base::DumpJson(
        Json{{"projects", {{claudecode::ResolvedPath(work), {{"hasTrustDialogAccepted", true}}}}}});
  }
  void start(const std::string& modes, const std::string& args = "") {
    std::ofstream(sb.Home() + "/.fake-claude") << "FAKE_CLAUDE_DEV_CHANNELS=0\nFAKE_CLAUDE_START_MS=0\n" << modes;
    if (!sb.HasSession(kSession)) sb.Tmux({"new-session", "-d", "-s", kSession, "-x", "200", "-y", "50", "-c", work});
    std::size_t before = events("start").size();
    keys("claude" + (args.empty() ? "" : " " + args));
    key("Enter");
    ASSERT_TRUE(waitEvent("start", before + 1)) << sb.Capture(kSession);
  }
  void keys(const std::string& text) { sb.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", "-l", text}); }
  void key(const std::string& k) { sb.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", k}); }
  void enter(const std::string& text) {
    keys(text);
    key("Enter");
  }
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    std::istringstream in(base::ReadFile(sb.Home() + "/fake-claude.log").value_or(""));
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      if (j && j->is_object() && j->value("event", "") == kind) out.push_back(*j);
    }
    return out;
  }
  bool waitEvent(const std::string& kind, std::size_t n = 1) const {
    return eventually([&] { return events(kind).size() >= n; });
  }
  static bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The transcript of the session the stand-in started last, or cleared to.
  std::string transcript() const {
    auto clears = events("clear");
    std::string id = clears.empty() ? events("start").back().value("session_id", "")
                                    : clears.back().value("session_id", "");
    return base::ReadFile(transcriptPath(id)).value_or("");
  }
  std::string transcriptPath(const std::string& id) const {
    return config + "/projects/" + claudecode::ProjectFolderName(claudecode::ResolvedPath(work)) + "/" + id + ".jsonl";
  }
  bool written(const std::string& text) const {
    return eventually([&] { return transcript().find(text) != std::string::npos; });
  }

  TmuxSandbox sb;
  std::string work;
  // Claude Code's configuration folder as the stand-in sees it.
  std::string config = sb.Home() + "/.claude";
};

struct Case {
  std::string name;
  std::string captured;  // the real program's transcript of the same turn
  std::string modes;
  std::function<void(StandIn&)> play;
  // Only the first n records are compared (0: all): the capture goes on
  // with a turn the stand-in does not play.
  std::size_t first = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StandInTurn : public StandIn, public ::testing::WithParamInterface<Case> {};

TEST_P(StandInTurn, WritesTheRecordsTheRealOneWrote) {
  const Case& c = GetParam();
  start(c.modes);
  c.play(*this);
  if (HasFatalFailure()) return;
  auto want = signatures(Captured(c.captured));
  ASSERT_FALSE(want.empty()) << c.captured;
  auto got = signatures(transcript());
  if (c.first > 0) {
    want.resize(std::min(want.size(), c.first));
    got.resize(std::min(got.size(), c.first));
  }
  EXPECT_EQ(got, want) << transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Captured, StandInTurn,
    ::testing::Values(
        Case{"ALongAnswer", "turn_long_answer.jsonl", "FAKE_CLAUDE_TURNS=thinking\nFAKE_CLAUDE_TURN_MS=300\n",
             [](StandIn& t) {
               t.enter("think long");
               ASSERT_TRUE(t.waitEvent("turn-end"));
             }},
        Case{"ABackgroundTask", "turn_background.jsonl",
             "FAKE_CLAUDE_TURNS=background\nFAKE_CLAUDE_TURN_MS=200\nFAKE_CLAUDE_BG_MS=600\n",
             [](StandIn& t) {
               t.enter("run it in the background");
               ASSERT_TRUE(t.waitEvent("turn-end", 2));
             }},
        Case{"AnEscapeBeforeAnythingIsWritten", "turn_escape_early.jsonl", "FAKE_CLAUDE_TURN_MS=60000\n",
             [](StandIn& t) {
               t.enter("answer slowly");
               ASSERT_TRUE(t.written("answer slowly"));
               t.key("Escape");
               ASSERT_TRUE(t.waitEvent("interrupt"));
             }},
        Case{"AnEscapeDuringAToolCall", "turn_escape_in_tool.jsonl",
             "FAKE_CLAUDE_TURNS=tool\nFAKE_CLAUDE_TURN_MS=200\nFAKE_CLAUDE_TOOL_MS=60000\n",
             [](StandIn& t) {
               t.enter("run a slow command");
               ASSERT_TRUE(t.written("\"tool_use\""));
               t.key("Escape");
               ASSERT_TRUE(t.waitEvent("interrupt"));
             }},
        Case{"AnEscapeAfterAFastToolCall", "turn_escape_after_tool.jsonl",
             "FAKE_CLAUDE_TURNS=tool\nFAKE_CLAUDE_TURN_MS=200\nFAKE_CLAUDE_TOOL_MS=100\nFAKE_CLAUDE_ANSWER_MS=60000\n",
             [](StandIn& t) {
               t.enter("run a fast command");
               ASSERT_TRUE(t.written("\"tool_result\""));
               t.key("Escape");
               ASSERT_TRUE(t.waitEvent("interrupt"));
             }},
        Case{"Clear", "clear_new.jsonl", "FAKE_CLAUDE_TURN_MS=200\n",
             [](StandIn& t) {
               t.enter("/clear");
               ASSERT_TRUE(t.waitEvent("clear"));
               t.enter("hello again");
               ASSERT_TRUE(t.waitEvent("turn-end"));
             }},
        Case{"AResumeAfterAKill", "resumed_after_kill.jsonl", "FAKE_CLAUDE_TURN_MS=60000\n",
             [](StandIn& t) {
               t.enter("answer slowly please");
               ASSERT_TRUE(t.written("answer slowly please"));
               auto start = t.events("start").back();
               ASSERT_EQ(::kill(start.value("pid", 0), SIGKILL), 0);
               t.sb.Tmux({"kill-session", "-t", std::string("=") + kSession});
               t.start("FAKE_CLAUDE_TURN_MS=60000\n", "--resume " + start.value("session_id", ""));
               t.enter("overload me");
               ASSERT_TRUE(t.written("overload me"));
             },
             // The resumed answer, then the next prompt; the capture's turn
             // then failed on an API error.
             3}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The session file has the real one's keys, of the same kinds, and its
// procStart is the process's own start time as the system reports it.
TEST_F(StandIn, KeepsASessionFileOfTheRealOnesMake) {
  start("FAKE_CLAUDE_TURN_MS=60000\n");
  const int pid = events("start").back().value("pid", 0);
  const std::string path = sb.Home() + "/.claude/sessions/" + std::to_string(pid) + ".json";
  auto file = [&] { return base::ParseJson(base::ReadFile(path).value_or("")).value_or(Json()); };
  ASSERT_TRUE(eventually([&] { return file().is_object() && file().contains("status"); }));
  enter("think long");
  ASSERT_TRUE(eventually([&] { return file().value("status", "") == "busy"; }));

  Json real = base::ParseJson(Captured("session_busy.json")).value_or(Json());
  Json ours = file();
  ASSERT_TRUE(real.is_object());
  for (const char* key : {"pid", "sessionId", "cwd", "startedAt", "procStart", "status", "updatedAt", "statusUpdatedAt"}) {
    EXPECT_TRUE(ours.contains(key)) << key << " missing: " << ours.dump();
  }
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    ASSERT_TRUE(real.contains(it.key())) << "the real one has no " << it.key();
    EXPECT_EQ(it->type_name(), real[it.key()].type_name()) << it.key();
  }
  EXPECT_EQ(ours.value("sessionId", ""), events("start").back().value("session_id", ""));
#ifdef __linux__
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  EXPECT_EQ(ours.value("procStart", ""), field);
#endif

  // Escape: the turn is over, and the file says so.
  key("Escape");
  ASSERT_TRUE(eventually([&] { return file().value("status", "") == "idle"; }));
  // A kill leaves the file behind.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto st = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !st || st->find(") Z") != std::string::npos;
  }));
  EXPECT_TRUE(base::PathExists(path));
}

// The stand-in names a project's folder as the real Claude Code named the
// folders it was started in (testing/claude_code/project_folders.txt), by a
// rule of its own: a stand-in sharing the programs' code could not catch a
// fault in it.
TEST(StandInFolders, AreNamedAsTheRealOneNamedThem) {
  auto starts = CapturedStarts();
  ASSERT_GE(starts.size(), 6u);
  for (const auto& c : starts) {
    base::ProcessSpec spec;
    spec.argv = {std::string(VOSTREL_TESTBIN_DIR) + "/claude"};
    std::vector<std::string> env = base::Environ();
    env.push_back("FAKE_CLAUDE_FOLDER_OF=" + c.resolved);
    spec.env = env;
    auto ctx = base::Context::Background().WithTimeout(30s);
    auto r = base::RunProcess(ctx, spec);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(base::TrimSpace(r->out), c.folder) << c.label;
  }
}

// Where the stand-in keeps its files, for a working directory and a
// configuration folder as the captured starts of the real one had them.
struct PlaceCase {
  std::string name{};
  std::string dir{};   // the working directory, under the test's root
  std::string link{};  // when set: started in this symbolic link to dir
  bool configDir = false;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class StandInPlaces : public StandIn, public ::testing::WithParamInterface<PlaceCase> {
 public:
  void SetUp() override {
    const PlaceCase& c = GetParam();
    const std::string real = sb.Root() + "/" + c.dir;
    ASSERT_TRUE(base::MkdirAll(real));
    work = real;
    if (!c.link.empty()) {
      work = sb.Root() + "/" + c.link;
      std::filesystem::create_directory_symlink(real, work);
    }
    if (c.configDir) {
      config = sb.Root() + "/config dir";
      // Before the tmux server starts: its panes inherit its environment.
      env.emplace("CLAUDE_CONFIG_DIR", config.c_str());
      trust(config + "/.claude.json");
    } else {
      trust(sb.Home() + "/.claude.json");
    }
    // The Bypass Permissions warning accepted where Claude Code reads it.
    ASSERT_TRUE(base::MkdirAll(config));
    std::ofstream(config + "/settings.json") << R"({"skipDangerousModePermissionPrompt":true})";
  }
  std::optional<ScopedEnv> env;
};

TEST_P(StandInPlaces, KeepsItsFilesWhereTheRealOneKeepsThem) {
  start("FAKE_CLAUDE_TURN_MS=200\n", "--dangerously-skip-permissions");
  auto started = events("start").back();
  enter("hello");
  ASSERT_TRUE(waitEvent("turn-end")) << sb.Capture(kSession);
  // Neither dialog showed: the trust and the warning were read where they
  // were seeded.
  EXPECT_EQ(events("submit").back().value("text", ""), "hello");

  const std::string resolved = sb.Root() + "/" + GetParam().dir;
  EXPECT_EQ(started.value("cwd", ""), resolved);
  const std::string id = started.value("session_id", "");
  EXPECT_TRUE(base::PathExists(config + "/projects/" + claudecode::ProjectFolderName(resolved) + "/" + id + ".jsonl"));
  EXPECT_TRUE(base::PathExists(config + "/sessions/" + std::to_string(started.value("pid", 0)) + ".json"));
  if (GetParam().configDir) {
    EXPECT_FALSE(base::PathExists(sb.Home() + "/.claude"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, StandInPlaces,
    ::testing::Values(PlaceCase{"UnderscoreAndSpace", "my_app v2"},
                      PlaceCase{"PunctuationAndLettersBeyondAscii", "caf\u00e9 \U0001F680x+y@z"},
                      PlaceCase{"ALongPath", std::string(120, 'a') + "/" + std::string(120, 'b')},
                      PlaceCase{"ASymbolicLink", "real.dir", "link"},
                      PlaceCase{"ConfigDir", "my_app v2", "", true},
                      PlaceCase{"ConfigDirAndASymbolicLink", "real.dir", "link", true}),
    [](const ::testing::TestParamInfo<PlaceCase>& i) { return i.param.name; });

}  // namespace
}  // namespace vostrel::testing
