// The built proxy as the MCP server of the stand-in `claude`, which writes
// its transcript and session file the way today's Claude Code does: an
// answer's records only once it has streamed, nothing at an early Escape,
// interrupt markers, a new transcript on /clear. The heartbeats the proxy
// posts must read right through all of it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"
#include "testing/proxy_process.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Reply;

constexpr const char* kBeat = "/api/sessions/heartbeat";
// The agent ada in channel ops, as session control names its tmux session.
constexpr const char* kSession = "spawn-ada@ops";
// An earlier conversation the agent resumes.
constexpr const char* kResumed = "5e55a0a1-0000-4000-8000-00000000c1a0";
// Heartbeats a settled state must hold for.
constexpr std::size_t kSettled = 8;

struct Beat {
  std::size_t index;
  std::string state, work, reason, session;
  std::string bearer;  // the Authorization it came with
  bool active() const { return state == "active"; }
  bool idleStopped() const { return state == "idle" && work == "stopped"; }
};

std::string describe(const std::vector<Beat>& beats) {
  std::string out;
  for (const auto& b : beats) {
    out += "  #" + std::to_string(b.index) + " " + b.state + "/" + (b.work.empty() ? "-" : b.work);
    if (!b.reason.empty()) out += " (" + b.reason + ")";
    out += " " + b.session + "\n";
  }
  return out;
}

std::string faults(const std::vector<Beat>& seen, const std::function<std::string(const Beat&)>& check);

class StandInClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    work = sb.Home() + "/work/app";
    ASSERT_TRUE(base::MkdirAll(work));
    std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
    std::string agent = testing::MakeTestJWT({{"handle", "ada"}});
    write(".vostrel/auth.json", base::DumpJson(Json{{"tokens", {{"access_token", deployer}}}}));
    svc.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson(Json{{"jwt", agent}})));
    svc.On("POST", kBeat, Reply(200, "{}"));
    svc.On("POST", "/api/worker_events", Reply(200, "{}"));
    svc.On("POST", "/api/channels/ops/join", Reply(200, "{}"));
    // The channel's feed and the agent's inbox: open and quiet.
    svc.Sse("/feed/ops/sse", {});
    svc.Sse("/api/brint/ada/inbox/sse", {});
    upstream = std::make_unique<testing::FakeUpstream>(
        svc, std::vector<Json>{{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
        [](const std::string&, const Json& a, const testing::RecordedRequest&) {
          return testing::FakeUpstream::TextResult(base::DumpJson(Json{{"channel", a.value("channel", "")}}));
        });
    proxyLimits({{"VOSTREL_WORK_SPECULATIVE_STUCK_MS", "400"},
                 {"VOSTREL_WORK_STUCK_MS", "800"},
                 {"VOSTREL_ORACLE_STALE_MS", "2000"}});
  }

  // Claude Code's own settings: the folder is trusted, and vostrel-proxy is
  // its MCP server "vostrel", with the lease's beat and the tail's silence
  // limits made short. A proxy started later takes the limits written last.
  void proxyLimits(const Json& limits) {
    limits_ = limits;
    Json proxyEnv = {{"VOSTREL_BASE", svc.BaseURL()}, {"VOSTREL_LEASE_INTERVAL_MS", "100"}};
    proxyEnv.update(limits);
    std::string command = wrapper_.empty() ? testing::ProxyBinaryPath() : wrapper_;
    write(configRel(".claude.json"),
          base::DumpJson(Json{{"hasCompletedOnboarding", true},
                              {"projects", {{work, {{"hasTrustDialogAccepted", true}}}}},
                              {"mcpServers",
                               {{"vostrel",
                                 {{"type", "stdio"},
                                  {"command", command},
                                  {"args", Json::array()},
                                  {"env", proxyEnv}}}}}}));
  }

  // The proxy registered through a wrapper script that does not exec it: a
  // shell stands between claude and the proxy.
  void throughWrapper() {
    wrapper_ = sb.Home() + "/bin/vostrel-wrapper";
    write("bin/vostrel-wrapper", "#!/bin/sh\n'" + testing::ProxyBinaryPath() + "' \"$@\"\nexit $?\n");
    ASSERT_EQ(::chmod(wrapper_.c_str(), 0755), 0);
    proxyLimits(limits_);
  }
  // Claude Code's files under CLAUDE_CONFIG_DIR (set in the agent's pane,
  // so claude and then the proxy inherit it): rel is the path under the
  // home that it replaces.
  void configDir(const std::string& rel) {
    config_ = rel;
    proxyLimits(limits_);
  }
  std::string configRel(const std::string& rel) const {
    if (config_.empty()) return rel;
    return config_ + "/" + (rel.rfind(".claude/", 0) == 0 ? rel.substr(8) : rel);
  }
  std::string claudeDir() const { return sb.Home() + "/" + (config_.empty() ? ".claude" : config_); }

  void write(const std::string& rel, const std::string& text) {
    std::string path = sb.Home() + "/" + rel;
    ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
    std::ofstream(path) << text;
  }

  // The stand-in's modes, besides those every test takes.
  void modes(const std::string& lines) {
    write(".fake-claude", "FAKE_CLAUDE_TRUST=ignore\nFAKE_CLAUDE_DEV_CHANNELS=0\nFAKE_CLAUDE_START_MS=0\n" + lines);
  }

  std::string transcriptOf(const std::string& id) const {
    return claudeDir() + "/projects/" + claudecode::ProjectFolderName(work) + "/" + id + ".jsonl";
  }

  // An earlier conversation of one finished turn, for `claude --resume`.
  void earlierConversation() {
    std::string path = transcriptOf(kResumed);
    ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
    std::ofstream out(path);
    out << base::DumpJson(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "set up the repo"}}}})
        << "\n"
        << base::DumpJson(Json{{"type", "assistant"},
                               {"message",
                                {{"role", "assistant"},
                                 {"content", Json::array({{{"type", "text"}, {"text", "Done."}}})},
                                 {"stop_reason", "end_turn"}}}})
        << "\n"
        << base::DumpJson(Json{{"type", "system"}, {"subtype", "turn_duration"}, {"durationMs", 900}}) << "\n";
  }

  // Starts the stand-in in the agent's tmux session, from its shell.
  void startClaude(const std::string& args = "") {
    if (!sb.HasSession(kSession)) {
      std::vector<std::string> args = {"new-session", "-d", "-s", kSession, "-x", "200", "-y", "50", "-c", work};
      if (!config_.empty()) {
        args.insert(args.begin() + 1, {"-e", "CLAUDE_CONFIG_DIR=" + sb.Home() + "/" + config_});
      }
      sb.Tmux(args);
    }
    std::size_t before = events("start").size();
    keys("claude" + (args.empty() ? "" : " " + args));
    key("Enter");
    ASSERT_TRUE(waitEvent("start", before + 1)) << sb.Capture(kSession);
  }
  void keys(const std::string& text) { sb.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", "-l", text}); }
  void key(const std::string& k) { sb.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", k}); }
  // /clear: the stand-in's new session id.
  std::string clearSession() {
    std::size_t before = events("clear").size();
    keys("/clear");
    key("Enter");
    if (!waitEvent("clear", before + 1)) {
      ADD_FAILURE() << "no /clear\n" << sb.Capture(kSession);
      return "";
    }
    return events("clear").back().value("session_id", "");
  }
  void submit(const std::string& text) {
    std::size_t before = events("submit").size();
    keys(text);
    key("Enter");
    ASSERT_TRUE(waitEvent("submit", before + 1)) << sb.Capture(kSession);
  }

  // A new session's first turn of ms milliseconds, typed and over, with the
  // idle heartbeat of its close: the session's id, the count of heartbeats
  // before the turn was typed and the closing one. An empty id when that did
  // not come about (the failure is recorded).
  struct firstTurn {
    std::string id;
    std::size_t from = 0;
    Beat closed{};
  };
  firstTurn firstTurnOver(int ms) {
    modes("FAKE_CLAUDE_TURN_MS=" + std::to_string(ms) + "\n");
    startClaude();
    std::string id = events("start")[0].value("session_id", "");
    if (!waitBeat(0, [&](const Beat& b) { return b.session == id; })) {
      ADD_FAILURE() << "no heartbeat of the session\n" << describe(beats()) << proxyLog();
      return {};
    }
    std::size_t from = beatCount();
    submit("hello");
    if (!waitEvent("turn-end")) {
      ADD_FAILURE() << "the turn never ended";
      return {};
    }
    auto closed = waitBeat(from, [&](const Beat& b) { return b.idleStopped() && b.session == id; });
    if (!closed) {
      ADD_FAILURE() << "no idle heartbeat of the close\n" << describe(beats(from)) << proxyLog();
      return {};
    }
    return {id, from, *closed};
  }

  // The stand-in's events of one kind, oldest first.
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
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (events(kind).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::vector<Beat> beats(std::size_t from = 0) const {
    std::vector<Beat> out;
    auto reqs = svc.Requests(kBeat);
    for (std::size_t i = from; i < reqs.size(); ++i) {
      auto j = base::ParseJson(reqs[i].body).value_or(Json::object());
      out.push_back({i, j.value("state", ""), j.value("work_state", ""), j.value("work_reason", ""),
                     j.value("session_id", ""), reqs[i].Header("Authorization")});
    }
    return out;
  }
  std::size_t beatCount() const { return svc.Count(kBeat); }
  // The first heartbeat from index `from` on that satisfies want; nullopt
  // when none has within the limit.
  std::optional<Beat> waitBeat(std::size_t from, const std::function<bool(const Beat&)>& want,
                               std::chrono::seconds limit = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t n = from + 1; std::chrono::steady_clock::now() < deadline; ++n) {
      if (!svc.WaitRequest(kBeat, n, 60s)) return std::nullopt;
      auto b = beats(n - 1);
      if (want(b.front())) return b.front();
    }
    return std::nullopt;
  }
  // The kSettled heartbeats after `after`, once they have come.
  std::vector<Beat> next(const Beat& after) const {
    if (!svc.WaitRequest(kBeat, after.index + 1 + kSettled, 60s)) return {};
    auto b = beats(after.index + 1);
    b.resize(kSettled);
    return b;
  }
  // A resumed conversation, its proxy beating for it.
  void resumeAndWaitForTheProxy() {
    earlierConversation();
    startClaude(std::string("--resume ") + kResumed);
    auto first = waitBeat(0, [](const Beat& b) { return b.session == kResumed && b.idleStopped(); });
    ASSERT_TRUE(first) << "the proxy never beat for the resumed session\n" << describe(beats()) << proxyLog();
  }
  // The "status" of the stand-in's session file ("" when it has none).
  std::string sessionStatus() const {
    int pid = events("start").back().value("pid", 0);
    auto text = base::ReadFile(claudeDir() + "/sessions/" + std::to_string(pid) + ".json").value_or("");
    return base::ParseJson(text).value_or(Json::object()).value("status", "");
  }
  std::string proxyLog() const { return "proxy log:\n" + base::ReadFile(sb.Home() + "/mcp-vostrel.log").value_or(""); }

  // Escape while the first answer streams: Claude Code writes nothing at
  // all and gives the prompt back; only its session file says the turn is
  // over.
  void escapeBeforeAnythingIsWritten() {
    std::size_t from = beatCount();
    submit("rewrite everything");
    auto active = waitBeat(from, [](const Beat& b) { return b.active(); });
    ASSERT_TRUE(active) << describe(beats(from)) << proxyLog();
    key("Escape");
    ASSERT_TRUE(waitEvent("interrupt")) << sb.Capture(kSession);
    EXPECT_EQ(events("interrupt")[0].value("written", true), false);
    auto closed = waitBeat(active->index, [](const Beat& b) { return b.state == "idle"; });
    ASSERT_TRUE(closed) << describe(beats(from));
    EXPECT_EQ(closed->work, "stopped") << "the turn closed as " << closed->work << "\n" << describe(beats(from));
    std::string wrong = faults(beats(from), [&](const Beat& b) -> std::string {
      if (b.index > closed->index) return "";
      return b.work == "stuck" ? "called stuck" : "";
    });
    EXPECT_EQ(wrong, "") << describe(beats(from));
    std::string after =
        faults(next(*closed), [](const Beat& b) { return b.idleStopped() ? "" : "not idle/stopped"; });
    EXPECT_EQ(after, "") << describe(beats(from));
  }

  testing::TmuxSandbox sb;
  testing::FakeService svc;
  std::unique_ptr<testing::FakeUpstream> upstream;
  std::string work;
  Json limits_;
  std::string wrapper_;
  std::string config_;
};

bool stuck(const Beat& b) { return b.work == "stuck"; }

// What check finds wrong with the heartbeats: the first fault, and how many
// heartbeats have one; empty when none.
std::string faults(const std::vector<Beat>& seen, const std::function<std::string(const Beat&)>& check) {
  std::string first;
  int n = 0;
  for (const auto& b : seen) {
    std::string f = check(b);
    if (f.empty()) continue;
    if (n++ == 0) first = "#" + std::to_string(b.index) + " " + b.state + "/" + b.work + ": " + f;
  }
  return n <= 1 ? first : first + " (and " + std::to_string(n - 1) + " more)";
}

// The baseline the others build on: a short turn of the stand-in reads as
// active, then idle and stopped.
TEST_F(StandInClaude, AShortTurnReadsActiveThenStopped) {
  modes("FAKE_CLAUDE_TURN_MS=300\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("check the build");
  auto active = waitBeat(from, [](const Beat& b) { return b.active(); });
  ASSERT_TRUE(active) << describe(beats(from)) << proxyLog();
  ASSERT_TRUE(waitEvent("turn-end"));
  auto done = waitBeat(active->index, [](const Beat& b) { return b.idleStopped(); });
  ASSERT_TRUE(done) << describe(beats(from));
  EXPECT_EQ(done->session, kResumed);
}

// A background task: "background" after the turn, "stopped" once the turn
// on its completion notice is over.
TEST_F(StandInClaude, ABackgroundTaskReadsBackgroundThenStopped) {
  modes("FAKE_CLAUDE_TURNS=background\nFAKE_CLAUDE_TURN_MS=200\nFAKE_CLAUDE_BG_MS=1500\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("watch the build");
  auto background = waitBeat(from, [](const Beat& b) { return b.state == "idle" && b.work == "background"; });
  ASSERT_TRUE(background) << describe(beats(from)) << proxyLog();
  ASSERT_TRUE(waitEvent("turn-end", 2));
  auto done = waitBeat(background->index, [](const Beat& b) { return b.idleStopped(); });
  ASSERT_TRUE(done) << describe(beats(from));
}

// An answer that streams for longer than the stuck thresholds writes
// nothing until it is over; Claude Code's session file says "busy" all
// along.
TEST_F(StandInClaude, ALongSilentAnswerStaysInItsTurn) {
  modes("FAKE_CLAUDE_TURNS=thinking\nFAKE_CLAUDE_TURN_MS=5000\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("explain the design");
  auto active = waitBeat(from, [](const Beat& b) { return b.active(); });
  ASSERT_TRUE(active) << describe(beats(from)) << proxyLog();
  // Every heartbeat sent before the session file let go of "busy" was sent
  // while the answer streamed.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sessionStatus() == "busy") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  std::size_t streamed = beatCount();
  ASSERT_TRUE(waitEvent("turn-end")) << sb.Capture(kSession);
  auto done = waitBeat(active->index, [](const Beat& b) { return b.state == "idle"; });
  ASSERT_TRUE(done) << describe(beats(from));
  EXPECT_EQ(done->work, "stopped") << describe(beats(from));
  EXPECT_GE(done->index, streamed) << "closed while the answer streamed\n" << describe(beats(from));
  std::string wrong = faults(beats(from), [&](const Beat& b) -> std::string {
    if (b.index > done->index) return "";
    if (stuck(b)) return "called stuck while the answer streamed";
    if (b.active() && b.work == "stopped") return "opened with the previous turn's state";
    return "";
  });
  EXPECT_EQ(wrong, "") << describe(beats(from));
  // The late records close the turn; they open no second one.
  std::string after = faults(next(*done), [](const Beat& b) { return b.idleStopped() ? "" : "not idle/stopped"; });
  EXPECT_EQ(after, "") << describe(beats(from));
}

TEST_F(StandInClaude, AnEscapeBeforeAnythingIsWrittenStopsTheTurn) {
  modes("FAKE_CLAUDE_TURN_MS=60000\n");
  resumeAndWaitForTheProxy();
  escapeBeforeAnythingIsWritten();
}

// The proxy registered through a wrapper script that does not exec it: its
// parent is a shell, and claude's session file is found above it.
TEST_F(StandInClaude, BehindAWrapperThatDoesNotExecTheEscapeStillStopsTheTurn) {
  throughWrapper();
  modes("FAKE_CLAUDE_TURN_MS=60000\n");
  resumeAndWaitForTheProxy();
  // What claude started is the wrapper's shell, not the proxy.
  int started = events("mcp").back().value("pid", 0);
  ASSERT_GT(started, 0);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(started) + "/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NE(exe, std::filesystem::canonical(testing::ProxyBinaryPath())) << "no shell between claude and the proxy";
  escapeBeforeAnythingIsWritten();
}

// Escape during a tool call, or while the answer after a fast one streams:
// Claude Code writes an interrupt marker as a user record. It ends the
// turn; it is no new input and opens no turn.
struct InterruptCase {
  std::string name, modes;
  // The record the turn has written when the Escape goes in, and the marker.
  std::string written, marker;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptMarker : public StandInClaude, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptMarker, EndsTheTurnAndOpensNone) {
  const auto& c = GetParam();
  modes("FAKE_CLAUDE_TURNS=tool\nFAKE_CLAUDE_TURN_MS=200\n" + c.modes);
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("run the tests");
  const std::string path = transcriptOf(kResumed);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (base::ReadFile(path).value_or("").find(c.written) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in never wrote " << c.written;
    std::this_thread::sleep_for(20ms);
  }
  auto writing = waitBeat(from, [](const Beat& b) { return b.active() && b.work == "writing"; });
  ASSERT_TRUE(writing) << describe(beats(from)) << proxyLog();
  key("Escape");
  ASSERT_TRUE(waitEvent("interrupt")) << sb.Capture(kSession);
  ASSERT_NE(base::ReadFile(path).value_or("").find(c.marker), std::string::npos);
  auto closed = waitBeat(writing->index, [](const Beat& b) { return b.state == "idle"; });
  ASSERT_TRUE(closed) << describe(beats(from));
  std::string reopened = faults(beats(writing->index + 1), [&](const Beat& b) -> std::string {
    return b.index < closed->index && b.work == "thinking" ? "the marker was read as a new prompt" : "";
  });
  EXPECT_EQ(reopened, "") << describe(beats(from));
  EXPECT_EQ(closed->work, "stopped") << describe(beats(from));
  std::string after = faults(next(*closed), [](const Beat& b) -> std::string {
    if (b.idleStopped()) return "";
    return b.active() ? "a turn opened after the interrupt" : "not idle/stopped";
  });
  EXPECT_EQ(after, "") << describe(beats(from));
}

INSTANTIATE_TEST_SUITE_P(
    StandInClaude, InterruptMarker,
    ::testing::Values(InterruptCase{"DuringAToolCall", "FAKE_CLAUDE_TOOL_MS=60000\n", "\"tool_use\"",
                                    "[Request interrupted by user for tool use]"},
                      InterruptCase{"AfterAFastToolCall", "FAKE_CLAUDE_TOOL_MS=100\nFAKE_CLAUDE_ANSWER_MS=60000\n",
                                    "All tests passed.", "[Request interrupted by user]"}),
    [](const ::testing::TestParamInfo<InterruptCase>& i) { return i.param.name; });

// /clear: Claude Code goes on in a new transcript under a new session id,
// without restarting its MCP servers.
TEST_F(StandInClaude, AfterClearTheNewSessionIsFollowed) {
  // Longer than the tail's look for the session Claude Code writes, so that
  // the turn's opening is read apart from its end.
  modes("FAKE_CLAUDE_TURN_MS=3000\n");
  resumeAndWaitForTheProxy();
  std::string fresh = clearSession();
  std::size_t from = beatCount();
  submit("start over");
  ASSERT_TRUE(waitEvent("turn-end"));
  auto active = waitBeat(from, [&](const Beat& b) { return b.active() && b.session == fresh; });
  ASSERT_TRUE(active) << "no heartbeat reported the turn of the new session " << fresh << "\n"
                      << describe(beats(from));
  auto done = waitBeat(active->index, [&](const Beat& b) { return b.idleStopped() && b.session == fresh; });
  EXPECT_TRUE(done) << describe(beats(from));
}

// Claude Code keeps all its files under CLAUDE_CONFIG_DIR when that is set;
// the proxy inherits the setting from claude and follows the session there,
// across /clear.
TEST_F(StandInClaude, WithAConfigFolderTheSessionIsFollowedAcrossClear) {
  configDir("claude-config");
  modes("FAKE_CLAUDE_TURN_MS=3000\n");
  resumeAndWaitForTheProxy();
  ASSERT_FALSE(base::PathExists(sb.Home() + "/.claude/sessions")) << "the stand-in ignored CLAUDE_CONFIG_DIR";
  std::string fresh = clearSession();
  std::size_t from = beatCount();
  submit("start over");
  ASSERT_TRUE(waitEvent("turn-end"));
  auto active = waitBeat(from, [&](const Beat& b) { return b.active() && b.session == fresh; });
  ASSERT_TRUE(active) << "no heartbeat reported the turn of the new session " << fresh << "\n"
                      << describe(beats(from)) << proxyLog();
  auto done = waitBeat(active->index, [&](const Beat& b) { return b.idleStopped() && b.session == fresh; });
  EXPECT_TRUE(done) << describe(beats(from));
}

// The records /clear writes at the head of the new transcript (the command
// and its caveat, as user records) are no prompt: they open no turn.
TEST_F(StandInClaude, TheRecordsOfClearOpenNoTurn) {
  modes("FAKE_CLAUDE_TURN_MS=300\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  std::string fresh = clearSession();
  auto moved = waitBeat(from, [&](const Beat& b) { return b.session == fresh; });
  ASSERT_TRUE(moved) << "the proxy never beat for the new session " << fresh << "\n" << describe(beats(from));
  std::string after = faults(next(*moved), [](const Beat& b) { return b.active() ? "a turn is open" : ""; });
  EXPECT_EQ(after, "") << describe(beats(from));
}

// A new session's first turn creates its transcript; a short one is over
// before the tail's next look for the file. The file holds only what was
// written since the tail began to wait for it: the turn is live, and its
// frames go out as the worker summary (a replay posts nothing).
TEST_F(StandInClaude, ASessionsFirstTurnIsReadLive) {
  const auto [id, from, closed] = firstTurnOver(200);
  ASSERT_FALSE(id.empty());
  bool posted = false;
  for (std::size_t n = 1; !posted; ++n) {
    auto r = svc.WaitRequest("/api/worker_events", n, 5s);
    if (!r) break;
    auto body = base::ParseJson(r->body).value_or(Json::object());
    posted = body.value("session_id", "") == id && body.value("kind", "") == "text_delta";
  }
  EXPECT_TRUE(posted) << "the first turn's answer never went out as the worker summary: it was replayed, not read\n"
                      << describe(beats(from));
}

// A session's first turn of a second: the transcript appears with its first
// record, and the turn reads active before it reads over.
TEST_F(StandInClaude, AShortFirstTurnReadsActiveBeforeItsClose) {
  const auto [id, from, closed] = firstTurnOver(1000);
  ASSERT_FALSE(id.empty());
  std::string active;
  for (const auto& b : beats(from)) {
    if (b.index < closed.index && b.active() && b.session == id) active = "seen";
  }
  EXPECT_EQ(active, "seen") << "no active heartbeat before the turn's close\n" << describe(beats(from));
}

// The agent's Claude Code dies while an answer streams, and is started
// again on the same conversation. The transcript ends inside that turn, and
// nothing will ever close it; the new process's session file says idle.
TEST_F(StandInClaude, ATurnLeftOpenByAKilledProcessEndsStopped) {
  modes("FAKE_CLAUDE_TURN_MS=120000\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("migrate the database");
  ASSERT_TRUE(waitBeat(from, [](const Beat& b) { return b.active(); })) << describe(beats(from)) << proxyLog();
  int claudePid = events("start").back().value("pid", 0);
  int proxyPid = events("mcp").back().value("pid", 0);
  ASSERT_GT(claudePid, 0);
  ASSERT_GT(proxyPid, 0);
  ASSERT_EQ(::kill(claudePid, SIGKILL), 0);
  // The old proxy sees its input end and goes; its last beats are in.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(proxyPid, 0) == 0 &&
         base::ReadFile("/proc/" + std::to_string(proxyPid) + "/stat").value_or(") Z").find(") Z") ==
             std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the old proxy did not end";
    std::this_thread::sleep_for(20ms);
  }
  // A new pane for the new process, as a restart gives it.
  sb.Tmux({"kill-session", "-t", std::string("=") + kSession});
  // The new proxy keeps limits above the cadence of its looks at the session
  // file, as the real ones are: the new process's file has no status for its
  // first moments, and a limit shorter than the looks would fire first.
  proxyLimits({{"VOSTREL_WORK_SPECULATIVE_STUCK_MS", "6000"},
               {"VOSTREL_WORK_STUCK_MS", "6000"},
               {"VOSTREL_ORACLE_STALE_MS", "12000"}});
  // The new proxy's own bearer tells its heartbeats from one the old proxy
  // still had on its way when it went.
  const std::string bearer = "Bearer " + testing::MakeTestJWT({{"handle", "ada"}, {"proxy", 2}});
  svc.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson(Json{{"jwt", bearer.substr(7)}})));
  std::size_t restarted = beatCount();
  startClaude(std::string("--resume ") + kResumed);
  ASSERT_TRUE(waitEvent("mcp", 2));
  // Before it has read the transcript the new proxy can only say idle, with
  // no work state; once it has, the turn the killed process left is over.
  auto idle = waitBeat(restarted, [&](const Beat& b) { return b.idleStopped() && b.bearer == bearer; });
  ASSERT_TRUE(idle) << describe(beats(restarted)) << proxyLog();
  std::string wrong = faults(beats(restarted), [&](const Beat& b) -> std::string {
    if (b.bearer != bearer) return "";
    if (b.index < idle->index && stuck(b)) return "called stuck";
    // Nobody runs that turn: reading it as under way, even until a look at
    // Claude Code's file, takes back the idle said before.
    return b.active() ? "the dead turn read as under way" : "";
  });
  EXPECT_EQ(wrong, "") << describe(beats(restarted));
  std::string after = faults(next(*idle), [](const Beat& b) { return b.state == "idle" && !stuck(b) ? "" : "not idle"; });
  EXPECT_EQ(after, "") << describe(beats(restarted));
}

// A turn that waits on a permission dialog is silent, and still the
// agent's turn.
TEST_F(StandInClaude, ATurnWaitingOnADialogStaysInItsTurn) {
  modes("FAKE_CLAUDE_TURNS=permission\nFAKE_CLAUDE_TURN_MS=200\nFAKE_CLAUDE_TOOL_MS=200\n");
  resumeAndWaitForTheProxy();
  std::size_t from = beatCount();
  submit("run the tests");
  auto waiting = waitBeat(from, [](const Beat& b) { return b.active() && b.work == "writing"; });
  ASSERT_TRUE(waiting) << describe(beats(from)) << proxyLog();
  // Longer than the stale close, counted in heartbeats.
  std::vector<Beat> held;
  for (int round = 0; round < 4; ++round) {
    auto more = next(held.empty() ? *waiting : held.back());
    held.insert(held.end(), more.begin(), more.end());
  }
  ASSERT_EQ(held.size(), 4 * kSettled);
  std::string wrong = faults(held, [](const Beat& b) { return b.active() && !stuck(b) ? "" : "left the turn"; });
  EXPECT_EQ(wrong, "") << describe(beats(from));
  key("Enter");
  ASSERT_TRUE(waitEvent("turn-end"));
  EXPECT_TRUE(waitBeat(held.back().index, [](const Beat& b) { return b.idleStopped(); })) << describe(beats(from));
}

}  // namespace
}  // namespace vostrel::proxy
