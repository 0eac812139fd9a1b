// The built vostreld end to end: frames from the fake service's actuator
// stream become agents in a real, isolated tmux server running the Claude
// Code stand-in, `vostrel` commands run the product-tool stand-in, and every
// acknowledgement and presence report reaches the fake service.
//
// Run it alone; -V shows the daemon's log after each test:
//   ctest --test-dir build -R VerbsEndToEnd --output-on-failure -V
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/claude_log.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;
using testing::SseConn;

const std::string kStream = "/api/actuator/al/sse";
const std::string kAck = "/api/actuator/ack";

std::string frameJSON(const base::Json& j) { return base::DumpJson(j); }

class VerbsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmux_.Home();
    ctl_ = home_ + "/ctl";
    std::filesystem::create_directories(ctl_);
    std::filesystem::create_directories(home_ + "/work");
    writeAuth(std::chrono::hours(2));
    svc_.On("POST", kAck, Reply(200));
    svc_.On("POST", "/api/presence/live", Reply(200));
    svc_.On("POST", "/api/presence/death", Reply(200));
    env_ = tmux_.Env();
    for (const std::string& e : std::vector<std::string>{
             "VOSTREL_BASE_URL=" + svc_.BaseURL(), "VOSTREL_BASE=" + svc_.BaseURL(),
             "VOSTREL_DEPLOYER_HANDLE=al", "VOSTRELD_RECONNECT_MS=50", "VOSTRELD_DEATHWATCH_MS=100",
             "VOSTRELD_LIVENESS_MS=200", "FAKE_VOSTREL_DIR=" + ctl_,
             "FAKE_VOSTREL_LOG=" + home_ + "/vostrel-calls.log"}) {
      auto eq = e.find('=');
      base::SetEnv(env_, e.substr(0, eq), e.substr(eq + 1));
    }
  }
  void TearDown() override {
    stop();
    std::cerr << "---- vostreld log ----\n" << log_ << "----\n";
  }

  void writeAuth(std::chrono::seconds life) {
    base::Json auth = {
        {"tuv", {{"id_token", testing::MakeTestJWTExpiring(life)}, {"refresh_token", "rt"}}}};
    ASSERT_TRUE(base::MkdirAll(home_ + "/.vostrel").has_value());
    ASSERT_TRUE(
        base::WriteFileAtomic(home_ + "/.vostrel/auth.json", base::DumpJson(auth)).has_value());
  }
  void control(const std::string& name, const std::string& text) {
    std::ofstream(ctl_ + "/" + name) << text;
  }

  void start() {
    root_ = base::Context::Background().WithCancel();
    daemon_ = std::thread([this] {
      base::ProcessSpec spec;
      spec.argv = {std::string(VOSTREL_BIN_DIR) + "/vostreld"};
      spec.env = env_;
      auto r = base::RunProcess(root_, spec);
      log_ = r ? r->out : r.error().What();
    });
  }
  void stop() {
    if (!daemon_.joinable()) return;
    root_.Cancel();
    daemon_.join();
  }

  // The n-th acknowledgement as JSON; null when it did not come.
  base::Json ack(std::size_t n, std::chrono::milliseconds limit = 60s) {
    auto req = svc_.WaitRequest(kAck, n, limit);
    if (!req) return nullptr;
    return base::ParseJson(req->body).value_or(nullptr);
  }

  // The acknowledgement of a spawn of ops@eu.west whose claude prints words
  // and exits as soon as it is past its dialogs; null when it did not come.
  base::Json spawnOfAClaudeThatExitsSaying(const std::string& words) {
    control("seat_dir.out", home_ + "/work\n");
    std::ofstream(home_ + "/.fake-claude") << "FAKE_CLAUDE_EXIT_AT_START=" << words << "\n";
    svc_.Sse(kStream,
             {SseConn().Event("action", R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})", 1).Hold()});
    start();
    return ack(1);
  }

  testing::TmuxSandbox tmux_;
  FakeService svc_;
  std::string home_, ctl_, log_;
  std::vector<std::string> env_;
  base::Context root_ = base::Context::Background();
  std::thread daemon_;
};

TEST_F(VerbsEndToEnd, SpawnDuplicateRejectionCloneCoordinateAndKill) {
  control("seat_dir.out", home_ + "/work\n");
  control("workspace_clone.out", "Cloning into " + home_ + "/repo\nfatal: repository not found\n");
  control("workspace_clone.exit", "3");
  control("coordinate.out", "coordinating @ops\n");
  base::Json spawn = {{"id", "s1"}, {"verb", "spawn"}, {"agent", "ops"}, {"channel", "eu.west"}};
  svc_.Sse(
      kStream,
      {SseConn()
           .Event("action", frameJSON(spawn), 1)
           .Event("action", frameJSON(spawn), 2)
           .Event("action", R"({"id":"r1","verb":"spawn","agent":"Ops","channel":"dev"})", 3)
           .Event("action",
                  R"({"id":"c1","verb":"clone","clone_url":"https://git.example.com/t/repo.git"})",
                  4)
           .Event("action", R"({"id":"co1","verb":"coordinate","agent":"ops","channel":"eu.west"})",
                  5)
           .Hold()
           .Event("action", R"({"id":"k1","verb":"kill","agent":"ops","channel":"eu.west"})", 6)
           .Hold()});
  start();

  base::Json spawned = ack(1);
  ASSERT_FALSE(spawned.is_null()) << "no acknowledgement of the spawn";
  EXPECT_EQ(spawned["id"], "s1");
  EXPECT_EQ(spawned["status"], "ok") << spawned.dump();
  EXPECT_EQ(spawned["exit_code"], 0);
  EXPECT_TRUE(
      base::HasPrefix(spawned["tail"].get<std::string>(), "launched ops in spawn-ops@eu_west"))
      << spawned.dump();
  EXPECT_TRUE(tmux_.HasSession("spawn-ops@eu_west"));
  auto claudeLog = base::ReadFile(home_ + "/fake-claude.log");
  ASSERT_TRUE(claudeLog.has_value());
  EXPECT_NE(claudeLog->find(R"("cwd":")" + home_ + "/work\""), std::string::npos) << *claudeLog;

  // The repeat is swallowed: the next acknowledgement is the rejection.
  EXPECT_EQ(ack(2), base::Json({{"id", "r1"},
                                {"status", "rejected"},
                                {"exit_code", -1},
                                {"tail", "invalid agent (charset)"}}));
  EXPECT_EQ(ack(3), base::Json({{"id", "c1"},
                                {"status", "failed"},
                                {"exit_code", 3},
                                {"tail", "Cloning into ~/repo\nfatal: repository not found\n"}}));
  EXPECT_EQ(
      ack(4),
      base::Json(
          {{"id", "co1"}, {"status", "ok"}, {"exit_code", 0}, {"tail", "coordinating @ops\n"}}));
  auto calls = base::ReadFile(home_ + "/vostrel-calls.log").value_or("");
  EXPECT_NE(calls.find("argv seat-dir ops eu.west\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("argv workspace clone https://git.example.com/t/repo.git\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("argv coordinate --as ops --channel eu.west\n"), std::string::npos) << calls;
  EXPECT_EQ(svc_.Count("/api/presence/death"), 0u);

  svc_.Release(kStream);
  base::Json killed = ack(5);
  EXPECT_EQ(killed["id"], "k1");
  EXPECT_EQ(killed["status"], "ok") << killed.dump();
  EXPECT_EQ(killed["exit_code"], 0);
  EXPECT_FALSE(tmux_.HasSession("spawn-ops@eu_west"));
  auto death = svc_.WaitRequest("/api/presence/death", 1, 20s);
  ASSERT_TRUE(death.has_value()) << "no death report after the kill";
  EXPECT_EQ(death->body, R"({"session":"ops@eu.west"})");
  EXPECT_EQ(svc_.Count(kAck), 5u);
  stop();
  EXPECT_NE(log_.find("dup id=s1 — swallowed"), std::string::npos) << log_;
}

TEST_F(VerbsEndToEnd, LivenessReportListsLiveSessionsListeningSetAndAuthState) {
  // An agent that ran here an hour ago and is not running now.
  base::Json row = {{"spawn_id", "s-ada"},
                    {"agent", "ada"},
                    {"channel_spawned", "dev"},
                    {"dir", home_ + "/work"},
                    {"spawned_at", base::FormatRFC3339(std::chrono::system_clock::now() - 1h)}};
  base::Json registry = {{"version", 1}, {"records", base::Json::array({row})}};
  ASSERT_TRUE(base::MkdirAll(home_ + "/.spawn").has_value());
  ASSERT_TRUE(
      base::WriteFileAtomic(home_ + "/.spawn/registry.json", base::DumpJson(registry)).has_value());
  // A token close to its expiry: the keep-warm refreshes it at once, and the
  // box auth state becomes "ok".
  writeAuth(200s);
  base::Json fresh = {
      {"tuv", {{"id_token", testing::MakeTestJWTExpiring(2h)}, {"refresh_token", "rt"}}}};
  control("refresh.auth", base::DumpJson(fresh));
  control("seat_dir.out", home_ + "/work\n");
  svc_.Sse(
      kStream,
      {SseConn()
           .Event("action", R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})", 1)
           .Hold()});
  start();
  base::Json spawned = ack(1);
  ASSERT_EQ(spawned["status"], "ok") << spawned.dump();

  const std::string want =
      R"({"sessions":["ops@eu.west"],"listening":["ada@dev"],"auth":{"state":"ok"}})";
  bool seen = false;
  std::string last;
  for (std::size_t n = 1; !seen && n < 300; ++n) {
    auto req = svc_.WaitRequest("/api/presence/live", n, 20s);
    if (!req) break;
    last = req->body;
    seen = req->body == want;
  }
  EXPECT_TRUE(seen) << "last liveness report: " << last;
}

TEST_F(VerbsEndToEnd, AnAbandonedStreamIsClosedEvenAfterASpawnStartedTheTmuxServer) {
  control("seat_dir.out", home_ + "/work\n");
  base::Json spawn = {{"id", "s1"}, {"verb", "spawn"}, {"agent", "ops"}, {"channel", "eu.west"}};
  svc_.Sse(kStream,
           {// The spawn starts the tmux server (a child of a child of the
            // daemon); then a line over the 1 MiB cap makes the daemon drop
            // this connection, which must then really close.
            SseConn()
                .Event("action", frameJSON(spawn), 1)
                .Send("data: " + std::string((1 << 20) + 4096, 'x') + "\n")
                .AwaitClose(),
            // The frame sent after the reconnection runs.
            SseConn()
                .Event("action", R"({"id":"co1","verb":"coordinate","agent":"ops","channel":"eu.west"})", 2)
                .Hold()});
  start();
  base::Json spawned = ack(1);
  ASSERT_EQ(spawned["status"], "ok") << spawned.dump();
  EXPECT_TRUE(tmux_.HasSession("spawn-ops@eu_west"));
  EXPECT_TRUE(svc_.WaitClosed(kStream, 1, 30s)) << "the abandoned connection is still open on the service's side";
  base::Json coordinated = ack(2);
  EXPECT_EQ(coordinated["id"], "co1") << coordinated.dump();
  EXPECT_EQ(coordinated["status"], "ok") << coordinated.dump();
  auto second = svc_.WaitRequest(kStream, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Header("Last-Event-ID"), "1");
}

// A Claude Code that says why it cannot start and exits: the spawn fails at
// once with its last words, and a token among them leaves the box redacted.
TEST_F(VerbsEndToEnd, SpawnOfAClaudeThatExitsAtStartFailsWithItsWordsRedacted) {
  const std::string token = testing::MakeTestJWTExpiring(std::chrono::hours(1));
  base::Json spawned = spawnOfAClaudeThatExitsSaying("Unable to connect to Anthropic services with " + token +
                                                     " (ENOTFOUND)");
  ASSERT_FALSE(spawned.is_null()) << "no acknowledgement of the spawn";
  EXPECT_EQ(spawned["status"], "failed") << spawned.dump();
  EXPECT_EQ(spawned["exit_code"], 1);
  const std::string tail = spawned["tail"];
  EXPECT_TRUE(base::HasPrefix(tail, "claude exited before it presented a prompt — the startup turn was NOT sent. "
                                    "Its last lines: "))
      << tail;
  EXPECT_NE(tail.find("Unable to connect to Anthropic services with [REDACTED-JWT] (ENOTFOUND)"), std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("eyJ"), std::string::npos) << tail;
  EXPECT_TRUE(tmux_.HasSession("spawn-ops@eu_west"));
}

// An API key, a bearer token and a JWT among claude's last words: none of
// them leaves the box in the acknowledgement, and none reaches the log.
TEST_F(VerbsEndToEnd, SecretsInTheLastWordsOfAClaudeThatExitsAtStartAreRedacted) {
  // Short of a real key's 108 characters, so that the three fit claude's
  // last line as the launch cuts it, and as long as the key rule needs.
  const std::string key = "sk-ant-api03-Xy7_AbCdEfGh-IjKlMnOp9qRsTuVwXyZ12AA";
  const std::string bearer = "tok.en_123-2YotnFZFEjr1z";
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiJ4.c2lnbmF0dXJl";
  base::Json spawned =
      spawnOfAClaudeThatExitsSaying("Invalid API key " + key + " Authorization: Bearer " + bearer + " " + jwt);
  ASSERT_FALSE(spawned.is_null()) << "no acknowledgement of the spawn";
  EXPECT_EQ(spawned["status"], "failed") << spawned.dump();
  const std::string tail = spawned["tail"];
  EXPECT_NE(tail.find("Invalid API key [REDACTED] Authorization: Bearer [REDACTED] [REDACTED-JWT]"),
            std::string::npos)
      << tail;
  stop();
  for (const std::string& secret : {key.substr(0, 16), bearer, jwt.substr(0, 12)}) {
    EXPECT_EQ(tail.find(secret), std::string::npos) << tail;
    EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
  }
}

// A launch whose tmux session ends on the way (killed, or its server gone),
// a wake whose agent's session ends while its lease is awaited, and a claude
// that exits at once: each is acknowledged within seconds with what
// happened, and, frames running one at a time, so is the frame queued
// behind it.
struct EndedLaunch {
  const char* name;
  std::string claudeModes;  // ~/.fake-claude
  std::string frame;
  // What the test waits for before it kills the agent's session; empty:
  // the session is left alone. "lease" is the wake's first lease check,
  // anything else an event of the stand-in.
  std::string killAfter;
  std::vector<std::string> tail;  // the acknowledgement's tail holds each
};

void PrintTo(const EndedLaunch& c, std::ostream* os) { *os << c.name; }

class LaunchEndsEndToEnd : public VerbsEndToEnd, public ::testing::WithParamInterface<EndedLaunch> {};

TEST_P(LaunchEndsEndToEnd, AcknowledgedAtOnceAndSoIsTheNextFrame) {
  const EndedLaunch& c = GetParam();
  const std::string session = "spawn-ops@eu_west";
  control("seat_dir.out", home_ + "/work\n");
  std::ofstream(home_ + "/.fake-claude") << c.claudeModes;
  // The wake finds the agent's directory on its row, and no lease ever lands.
  base::Json row = {{"spawn_id", "s-ops"},
                    {"agent", "ops"},
                    {"channel_spawned", "eu.west"},
                    {"tmux_session", session},
                    {"dir", home_ + "/work"},
                    {"spawned_at", base::FormatRFC3339(std::chrono::system_clock::now() - 1h)}};
  ASSERT_TRUE(base::MkdirAll(home_ + "/.spawn").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.spawn/registry.json",
                                    base::DumpJson({{"version", 1}, {"records", base::Json::array({row})}}))
                  .has_value());
  svc_.On("GET", "/api/sessions/lease", Reply(200, R"({"live":false})"));
  svc_.Sse(kStream, {SseConn()
                         .Event("action", c.frame, 1)
                         .Event("action", R"({"id":"co1","verb":"coordinate","agent":"ops","channel":"eu.west"})", 2)
                         .Hold()});
  control("coordinate.out", "coordinating @ops\n");
  start();

  if (!c.killAfter.empty()) {
    bool due = false;
    if (c.killAfter == "lease") {
      due = svc_.WaitRequest("/api/sessions/lease", 1, 120s).has_value();
    } else {
      const auto until = base::SteadyClock::now() + 120s;
      while (!(due = !testing::FakeClaudeEvents(home_, c.killAfter).empty()) && base::SteadyClock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(due) << "the launch never got to the point where its session ends";
    tmux_.Tmux({"kill-session", "-t", "=" + session});
  }

  // Far below any budget of the waits the session's end cuts short.
  base::Json ended = ack(1, 20s);
  ASSERT_FALSE(ended.is_null()) << "the launch was not acknowledged within 20s of its end";
  EXPECT_EQ(ended["status"], "failed") << ended.dump();
  for (const auto& part : c.tail) {
    EXPECT_NE(ended["tail"].get<std::string>().find(part), std::string::npos) << ended.dump();
  }
  base::Json next = ack(2, 20s);
  ASSERT_FALSE(next.is_null()) << "the frame queued behind was not acknowledged within 20s";
  EXPECT_EQ(next["id"], "co1");
  EXPECT_EQ(next["status"], "ok") << next.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchEndsEndToEnd,
    ::testing::Values(
        EndedLaunch{"SessionKilledBeforeThePrompt",
                    "FAKE_CLAUDE_PROMPT=never\n",
                    R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})",
                    "start",
                    {"the tmux session spawn-ops@eu_west ended during the launch, before claude presented a prompt "
                     "\u2014 the startup turn was NOT sent."}},
        EndedLaunch{"SessionKilledWhileTheStartupTurnWaitsToLand",
                    "FAKE_CLAUDE_SUBMIT=swallow\n",
                    R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})",
                    "submit",
                    {"the tmux session spawn-ops@eu_west ended during the launch, before claude's startup turn "
                     "started. claude's last lines: "}},
        EndedLaunch{"SessionKilledWhileAWakeAwaitsTheLease",
                    "",
                    R"({"id":"w1","verb":"wake","wake_ref":"wr-1","agent":"ops","channel":"eu.west","kickoff":"status?"})",
                    "lease",
                    {R"("woke":false)", "the agent came up, but its tmux session ended before its presence lease "
                                        "landed"}},
        EndedLaunch{"ClaudeThatExitsAtOnce",
                    "FAKE_CLAUDE_EXIT_AT_ONCE=Error: Cannot find module './cli-core.js'\\nclaude: the installation "
                    "is incomplete\n",
                    R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})",
                    "",
                    {"claude exited before it presented a prompt \u2014 the startup turn was NOT sent. Its last lines: ",
                     "Error: Cannot find module './cli-core.js' | claude: the installation is incomplete"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::daemon
