// The built vostreld as a child process against the fake service, with the
// stand-in `vostrel` beside a copy of the binary and a temporary HOME.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/test_helpers.h"
#include "testing/background.h"
#include "testing/child_env.h"
#include "testing/fake_service.h"
#include "testing/tempdir.h"

extern char** environ;

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using vostrel::testing::FakeService;
using vostrel::testing::Reply;
using vostrel::testing::SseConn;

const std::string kPath = "/api/actuator/al/sse";
const std::string kAck = "/api/actuator/ack";

std::string coordinate(const std::string& id) {
  return R"({"id":")" + id + R"(","verb":"coordinate","agent":"ops","channel":"eu.west"})";
}

// Polls a condition every 20 ms for up to 30 s.
template <typename F>
bool eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class Vostreld : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.Join("bin");
    home_ = root_.Join("home");
    ctl_ = root_.Join("ctl");
    for (const auto& d : {bin_, home_, ctl_}) ASSERT_TRUE(base::MkdirAll(d));
    std::filesystem::copy_file(std::string(VOSTREL_BIN_DIR) + "/vostreld", bin_ + "/vostreld");
    std::filesystem::copy_file(std::string(VOSTREL_TESTBIN_DIR) + "/vostrel", bin_ + "/vostrel");
    writeFile(home_ + "/.vostrel/auth.json", authJSON(jwtExpiringAt(unixNow() + 7200)));
    svc_.On("POST", kAck, Reply(200, "{}"));
    env_ = {
        "HOME=" + home_,
        "PATH=/usr/bin:/bin",
        "VOSTREL_BASE_URL=" + svc_.BaseURL(),
        "VOSTREL_BASE=" + svc_.BaseURL(),
        "VOSTREL_DEPLOYER_HANDLE=al",
        "VOSTRELD_RECONNECT_MS=20",
        "FAKE_VOSTREL_DIR=" + ctl_,
        "FAKE_VOSTREL_LOG=" + root_.Join("calls.log"),
    };
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Whatever a failed test left running of the stand-in's runs.
    for (const auto& e : std::filesystem::directory_iterator(ctl_)) {
      if (e.path().extension() != ".pids") continue;
      for (const auto& line : base::Split(base::ReadFile(e.path().string()).value_or(""), '\n')) {
        if (auto pid = std::atoi(line.c_str()); pid > 0) ::kill(-pid, SIGKILL);
      }
    }
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), bin_ + "/vostreld");
    pid_ = testing::SpawnBackground(args, testing::ChildEnv(env_), root_.Join("stdout"), root_.Join("stderr"));
    ASSERT_GT(pid_, 0);
  }
  // The exit status, or -1 when it did not end normally within the limit.
  int waitExit() {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string read(const std::string& name) {
    auto t = base::ReadFile(root_.Join(name));
    return t ? *t : "";
  }
  std::string log() { return read("stderr"); }
  bool logShows(const std::string& part) {
    return eventually([&] { return log().find(part) != std::string::npos; });
  }
  int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> ackedIDs() {
    std::vector<std::string> ids;
    for (const auto& r : svc_.Requests(kAck)) {
      auto j = base::ParseJson(r.body);
      ids.push_back(j && j->contains("id") ? (*j)["id"].get<std::string>() : "?");
    }
    return ids;
  }
  // The pid of the run of the fake `vostrel` subcommand key whose arguments
  // are exactly args; 0 before it started.
  pid_t runPid(const std::string& key, const std::string& args) {
    for (const auto& line : base::Split(read("ctl/" + key + ".pids"), '\n')) {
      auto sp = line.find(' ');
      if (sp != std::string::npos && line.substr(sp + 1) == args) return std::stoi(line.substr(0, sp));
    }
    return 0;
  }
  // Processes of process group pgid that are alive (zombies do not count).
  static int liveInGroup(pid_t pgid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = base::ReadFile(e.path().string() + "/stat");
      if (!stat) continue;
      // pid (comm) state ppid pgrp ...: the comm may hold blanks, so read after its ')'.
      auto close = stat->rfind(')');
      if (close == std::string::npos) continue;
      auto fields = base::Split(stat->substr(close + 2), ' ');
      if (fields.size() > 2 && fields[0] != "Z" && std::stoi(fields[2]) == pgid) ++n;
    }
    return n;
  }
  std::string lastEventID(std::size_t n) {
    auto r = svc_.WaitRequest(kPath, n, 30s);
    if (!r) return "(no connection " + std::to_string(n) + ")";
    std::string v = r->Header("Last-Event-ID");
    return v.empty() ? "-" : v;
  }

  vostrel::testing::TempDir root_;
  FakeService svc_;
  std::string bin_, home_, ctl_;
  std::vector<std::string> env_;
  pid_t pid_ = 0;
};

TEST_F(Vostreld, ResumesAfterADroppedConnectionWithoutRunningAFrameTwice) {
  svc_.Sse(kPath, {
                      SseConn().Event("action", coordinate("f1"), 42).Drop(),
                      SseConn().Event("action", coordinate("f1"), 42).Event("action", coordinate("f2"), 43).Close(),
                      SseConn().Hold(),
                  });
  start();
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1, 30s)) << log();
  EXPECT_EQ(lastEventID(1), "-");
  EXPECT_EQ(lastEventID(2), "42");
  EXPECT_EQ(lastEventID(3), "43");
  ASSERT_TRUE(svc_.WaitRequest(kAck, 2, 30s)) << log();
  EXPECT_EQ(ackedIDs(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(count(read("calls.log"), "argv coordinate --as ops --channel eu.west\n"), 2);
  std::string l = log();
  EXPECT_EQ(count(l, "dup id=f1 — swallowed"), 1) << l;
  EXPECT_NE(l.find("coordinate id=f2 agent=ops channel=eu.west exit=0 status=ok"), std::string::npos) << l;
  // The start line comes first.
  EXPECT_EQ(l.find("[vostreld] "), 0u);
  EXPECT_NE(l.substr(0, l.find('\n')).find(" v2.198.0 starting — base=" + svc_.BaseURL() + " handle=al"),
            std::string::npos)
      << l;
  auto ack = svc_.WaitRequest(kAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->body, R"({"id":"f1","status":"ok","exit_code":0,"tail":""})");
  EXPECT_EQ(ack->Header("Content-Type"), "application/json");
  EXPECT_EQ(ack->Header("Authorization").rfind("Bearer eyJ", 0), 0u);
}

TEST_F(Vostreld, WatchdogReconnectsASilentStream) {
  // Long enough that the first line arrives within it on a loaded machine.
  env_.push_back("VOSTRELD_READ_DEADLINE_MS=1000");
  svc_.Sse(kPath, {
                      SseConn().Event("action", coordinate("f1"), 5).Hold(),
                      SseConn().Hold(),
                  });
  start();
  EXPECT_EQ(lastEventID(2), "5") << log();
  EXPECT_TRUE(logShows("context canceled — reconnecting in ")) << log();
  EXPECT_EQ(ackedIDs(), std::vector<std::string>{"f1"});
}

TEST_F(Vostreld, ExpiredTokenPausesDispatchUntilTheTokenIsValidAgain) {
  const std::string auth = home_ + "/.vostrel/auth.json";
  writeFile(auth, authJSON(jwtExpiringAt(unixNow() - 10)));
  svc_.Sse(kPath, {SseConn().Event("action", coordinate("f1"), 1).Hold()});
  start();
  ASSERT_TRUE(logShows("deployer token expired — DISPATCH PAUSED")) << log();
  EXPECT_EQ(svc_.Count(kPath), 0u);
  writeFile(auth, authJSON(jwtExpiringAt(unixNow() + 7200)));
  ASSERT_TRUE(svc_.WaitRequest(kAck, 1, 30s)) << log();
  std::string l = log();
  EXPECT_EQ(count(l, "DISPATCH PAUSED"), 1) << l;
  EXPECT_EQ(count(l, "deployer token refreshed — DISPATCH RESUMED (was paused "), 1) << l;
  EXPECT_EQ(l.find("subscribe ended"), std::string::npos) << l;
  EXPECT_EQ(ackedIDs(), std::vector<std::string>{"f1"});
}

TEST_F(Vostreld, TerminateDuringASlowChildKillsItAndExitsZero) {
  writeFile(ctl_ + "/coordinate.sleep", "300");
  svc_.Sse(kPath, {SseConn().Event("action", coordinate("f1"), 1).Hold()});
  start();
  // The coordinator restore runs `vostrel coordinate` too: wait for the
  // frame's own run.
  pid_t child = 0;
  ASSERT_TRUE(eventually([&] {
    return (child = runPid("coordinate", "coordinate --as ops --channel eu.west")) > 0;
  })) << log();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ::kill(pid_, SIGINT);  // a second signal during the stop changes nothing
  EXPECT_EQ(waitExit(), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("shut down\n"), std::string::npos) << l;
  EXPECT_NE(l.find("ack id=f1 POST failed: "), std::string::npos) << l;
  // The child and its own children are gone (or at most zombies waiting for
  // their new parent).
  EXPECT_TRUE(eventually([&] { return liveInGroup(child) == 0; }));
  EXPECT_EQ(svc_.Count(kAck), 0u);
}

TEST_F(Vostreld, NoChildOfTheBackgroundTasksOutlivesAStop) {
  // The keep-warm fires at once for a token this close to its expiry, and
  // the coordinator restore runs at start; both commands hang. The stream is
  // idle, so the stop wakes the main thread at once, while the kills of the
  // children may still be to come: a race that a single stop rarely loses,
  // hence several rounds.
  writeFile(ctl_ + "/refresh.sleep", "300");
  writeFile(ctl_ + "/coordinate.sleep", "300");
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::unlink((ctl_ + "/refresh.pids").c_str());
    ::unlink((ctl_ + "/coordinate.pids").c_str());
    writeFile(home_ + "/.vostrel/auth.json", authJSON(jwtExpiringAt(unixNow() + 200)));
    svc_.Sse(kPath, {SseConn().Hold()});
    start();
    pid_t refresh = 0, restore = 0;
    ASSERT_TRUE(eventually([&] {
      refresh = runPid("refresh", "refresh");
      restore = runPid("coordinate", "coordinate");
      return refresh > 0 && restore > 0 && svc_.Holding(kPath) > 0;
    })) << log();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0) << log();
    // The daemon has ended: nothing is left that could still kill them, so
    // what is alive now would run its full 300 s.
    EXPECT_TRUE(eventually([&] { return liveInGroup(refresh) == 0; }))
        << "keep-warm's `vostrel refresh` outlived the daemon";
    EXPECT_TRUE(eventually([&] { return liveInGroup(restore) == 0; }))
        << "coordinator restore's `vostrel coordinate` outlived the daemon";
    for (pid_t p : {refresh, restore}) {
      if (p > 0) ::kill(-p, SIGKILL);
    }
  }
}

TEST_F(Vostreld, CommandLineEnds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, errStart;
  };
  std::vector<Case> cases = {
      {{"-version"}, {"VOSTREL_DEPLOYER_HANDLE="}, 0, "vostreld 2.198.0\n", ""},
      {{}, {"VOSTREL_DEPLOYER_HANDLE="}, 2, "", "vostreld: -handle (or VOSTREL_DEPLOYER_HANDLE) is required\n"},
      {{"-bogus"}, {}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-base", "http://example.com"}, {}, 2, "", "vostreld: refusing base URL \"http://example.com\": "},
      {{"-base", "https:/ada:hunter2@example.com"}, {}, 2, "",
       "vostreld: refusing base URL \"https:/xxxxx@example.com\": "},
  };
  auto baseEnv = env_;
  for (const auto& c : cases) {
    env_ = baseEnv;
    for (const auto& e : c.env) base::SetEnv(env_, e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    start(c.args);
    EXPECT_EQ(waitExit(), c.status);
    EXPECT_EQ(read("stdout"), c.out);
    EXPECT_EQ(log().rfind(c.errStart, 0), 0u) << log();
  }
}

}  // namespace
}  // namespace vostrel::daemon
