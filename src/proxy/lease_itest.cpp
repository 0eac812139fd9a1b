// The lease against the in-process service: what reaches
// /api/sessions/heartbeat, when, and under which bearer.
#include "proxy/lease.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "proxy/proxy.h"
#include "proxy/tail/tail.h"
#include "proxy/tail/test_transcript.h"
#include "proxystatus/post.h"
#include "proxystatus/telemetry.h"
#include "base/env.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/clock.h"
#include "testing/home.h"
#include "testing/log_capture.h"
#include "testing/proxy_process.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeService;
using testing::Reply;

constexpr const char* kPath = "/api/sessions/heartbeat";

// What the proxy would hand the lease: a bearer and the joined channels,
// both changeable by the test while the lease runs.
class LeaseWorld {
 public:
  explicit LeaseWorld(const char* claudeSession = "sess-1") {
    svc.On("POST", kPath, Reply(200, "{}"));
    testing::ScopedEnv env("CLAUDE_CODE_SESSION_ID", claudeSession);
    lease = std::make_unique<sessionLease>(
        svc.BaseURL(),
        [this] {
          std::lock_guard g(mu);
          return bearer;
        },
        [this] {
          std::lock_guard g(mu);
          return channels;
        });
  }
  void Set(std::string b, std::vector<std::string> chans) {
    std::lock_guard g(mu);
    bearer = std::move(b);
    channels = std::move(chans);
  }
  base::Json Body(std::size_t n) {
    auto r = svc.WaitRequest(kPath, n);
    if (!r) {
      ADD_FAILURE() << "heartbeat " << n << " never came";
      return {};
    }
    return base::ParseJson(r->body).value_or(base::Json());
  }

  FakeService svc;
  std::mutex mu;
  std::string bearer = "tok-ada";
  std::vector<std::string> channels = {"ops"};
  std::unique_ptr<sessionLease> lease;
};

TEST(LeaseService, TheLoopBeatsAtOnceAndThenEveryPeriod) {
  LeaseWorld w;
  testing::TempDir home;
  w.lease->interval = 50ms;
  w.lease->homeDir = home.Path();
  w.lease->start();
  w.lease->start();  // a second start changes nothing

  auto first = w.svc.WaitRequest(kPath, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("Authorization"), "Bearer tok-ada");
  EXPECT_EQ(first->Header("Content-Type"), "application/json");
  EXPECT_EQ(first->body, R"({"channels":["ops"],"session_id":"sess-1","state":"idle"})");
  // Later ticks pick up what changed meanwhile.
  w.Set("tok-ada-2", {"ops", "eu.west"});
  for (std::size_t n = 2;; n++) {
    auto r = w.svc.WaitRequest(kPath, n);
    ASSERT_TRUE(r) << "no tick carried the new state";
    if (r->Header("Authorization") != "Bearer tok-ada-2") continue;
    EXPECT_EQ(r->body, R"({"channels":["ops","eu.west"],"session_id":"sess-1","state":"idle"})");
    break;
  }
  EXPECT_TRUE(base::PathExists(proxystatus::Path(home.Path())));
}

TEST(LeaseService, NoChannelNoLoopBeatButTheTelemetryFileStillComes) {
  LeaseWorld w;
  testing::TempDir home;
  w.Set("tok-ada", {});
  w.lease->interval = 50ms;
  w.lease->homeDir = home.Path() + "/.vostrel";
  w.lease->start();
  // Several passes: the file is rewritten on every one.
  std::string file = proxystatus::Path(w.lease->homeDir);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<base::Json> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = base::ReadFile(file)) {
      auto j = base::ParseJson(*text);
      ASSERT_TRUE(j) << *text;
      if (seen && (*j)["updated_at"] != (*seen)["updated_at"]) break;
      if (!seen) seen = *j;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen) << "no telemetry file";
  EXPECT_EQ((*seen)["session_id"], "sess-1");
  EXPECT_EQ((*seen)["bind_state"], "healthy");
  EXPECT_EQ(w.svc.Count(kPath), 0u);
}

TEST(LeaseService, ImmediateBeatsCarryTheirStateAndNeedAChannel) {
  LeaseWorld w;
  w.lease->isTurnOpen = [] { return true; };
  w.lease->getWorkState = [] { return std::string("thinking"); };

  w.Set("tok-ada", {});
  w.lease->beatNow("active");  // no channel joined: nothing
  w.Set("tok-ada", {"ops"});
  w.lease->beatNow("idle");
  EXPECT_EQ(base::DumpJson(w.Body(1)),
            R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"thinking"})");
  w.lease->beatNow("");  // a work-state change: the oracle decides
  EXPECT_EQ(w.Body(2)["state"], "active");
  w.lease.reset();  // waits for the beats in flight
  EXPECT_EQ(w.svc.Count(kPath), 2u);
}

// A held beat must not time out into a retry however slow the machine.
struct longAttempts {
  std::chrono::milliseconds saved = proxystatus::postAttemptTimeout;
  longAttempts() { proxystatus::postAttemptTimeout = 5min; }
  ~longAttempts() { proxystatus::postAttemptTimeout = saved; }
};

// A lease whose service holds the first heartbeat until let go and applies
// heartbeats in the order it finishes them; the turn flag and the work state
// are the test's to move.
struct heldFirstBeat {
  heldFirstBeat() {
    w.svc.Handle("POST", kPath, [this](const testing::RecordedRequest& r) {
      std::unique_lock l(mu);
      if (arrived++ == 0) cv.wait(l, [&] { return release; });
      applied.push_back(r.body);
      cv.notify_all();
      return Reply(200, "{}");
    });
    w.lease->isTurnOpen = [this] {
      std::lock_guard g(mu);
      return open;
    };
    w.lease->getWorkState = [this] {
      std::lock_guard g(mu);
      return work;
    };
  }
  // Whatever happens, the held request ends before the service does.
  ~heldFirstBeat() { letGo(); }
  void letGo() {
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
  }
  void set(bool o, std::string s) {
    std::lock_guard g(mu);
    open = o;
    work = std::move(s);
  }
  bool waitApplied(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return applied.size() >= n; });
  }
  // Until a body applied holds text.
  bool waitAppliedWith(const std::string& text) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] {
      return std::any_of(applied.begin(), applied.end(),
                         [&](const std::string& b) { return b.find(text) != std::string::npos; });
    });
  }

  std::vector<std::string> Applied() {
    std::lock_guard g(mu);
    return applied;
  }

  longAttempts attempts;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int arrived = 0;
  std::vector<std::string> applied;
  bool open = true;
  std::string work = "thinking";
  LeaseWorld w;
};

// Lets the held beat go and joins a thread waiting behind it, whatever way
// the test ends.
struct joinAtExit {
  heldFirstBeat& h;
  std::thread& t;
  ~joinAtExit() {
    h.letGo();
    if (t.joinable()) t.join();
  }
};

// The service applies heartbeats in the order it finishes them. An immediate
// beat carries the state of the moment it was triggered, waits behind the one
// in flight, and gives way to a newer one; the last applied is the current.
TEST(LeaseService, ImmediateBeatsKeepTheirMomentAndTheLastOneWins) {
  heldFirstBeat h;
  auto& w = h.w;
  w.lease->getWorkReason = [] { return std::string("rate_limit"); };

  w.lease->beatNow("active");  // held by the service
  ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));
  w.lease->beatNow("active");  // superseded before it could go out
  h.set(false, "errored");     // an API error closes the turn
  w.lease->beatNow("idle");
  w.lease->beatNow("");
  h.set(true, "thinking");  // a later state that no beat was triggered for
  h.letGo();
  ASSERT_TRUE(h.waitApplied(2));
  w.lease.reset();  // waits for the beats in flight
  EXPECT_THAT(h.Applied(),
              ElementsAre(R"({"channels":["ops"],"session_id":"sess-1","state":"active","work_state":"thinking"})",
                          R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_reason":"rate_limit",)"
                          R"("work_state":"errored"})"));
}

// A turn that opens and closes while a beat is on its way: the beats
// waiting behind it may merge, but the service still hears the turn open
// before it hears it closed.
TEST(LeaseService, ATurnOverBeforeItsBeatCouldGoOutIsStillHeard) {
  heldFirstBeat h;
  auto& w = h.w;
  h.set(false, "stopped");
  w.lease->beatNow("idle");  // held by the service
  ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));
  h.set(true, "thinking");  // a turn opens...
  w.lease->beatNow("active");
  w.lease->beatNow("");
  h.set(false, "stopped");  // ...and is over at once
  w.lease->beatNow("idle");
  w.lease->beatNow("");
  h.letGo();
  ASSERT_TRUE(h.waitApplied(3));
  w.lease.reset();
  EXPECT_THAT(h.Applied(),
              ElementsAre(R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"stopped"})",
                          R"({"channels":["ops"],"session_id":"sess-1","state":"active","work_state":"thinking"})",
                          R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"stopped"})"));
}

// The turn states the service heard, in order, each run of one state once.
std::vector<std::string> turnStates(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies) {
    std::string state = base::ParseJson(b).value_or(base::Json::object()).value("state", "");
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

// The service holds a beat of a membership change or of the loop while a
// turn opens and closes; the turn's beats wait behind it. Once the service
// answers, the thread of the held beat takes another one, at once (a second
// membership change) or at the loop's next tick, and can reach the sender
// before the turn's beats. Being newer must not make them go unheard: the
// service hears the turn open, then closed, and ends on the newest beat.
// Many rounds, since the late beat and the turn's can meet in either order.
TEST(LeaseService, ABeatTakenAfterATurnClosedNeverSilencesTheTurn) {
  enum class late { membership, loop };
  for (late kind : {late::membership, late::loop}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(fmt::format("{} beat, round {}", kind == late::membership ? "membership" : "loop", round));
      heldFirstBeat h;
      auto& w = h.w;
      h.set(false, "stopped");
      std::thread member;
      joinAtExit joinMember{h, member};
      if (kind == late::membership) {
        member = std::thread([&] {
          w.lease->beatMembership(base::Context::Background());
          w.lease->beatMembership(base::Context::Background());
        });
      } else {
        w.lease->interval = 1ms;
        w.lease->start();
      }
      ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));  // held
      h.set(true, "thinking");                   // a turn opens...
      w.lease->beatNow("active");
      h.set(false, "stopped");  // ...and closes
      w.lease->beatNow("idle");
      w.Set("tok-ada", {"ops", "late"});  // only beats taken from now on name it
      h.letGo();
      ASSERT_TRUE(h.waitAppliedWith("late")) << ::testing::PrintToString(h.Applied());
      if (member.joinable()) member.join();
      w.lease.reset();  // stops the loop, waits for the beats in flight
      auto applied = h.Applied();
      ASSERT_THAT(turnStates(applied), ElementsAre("idle", "active", "idle")) << ::testing::PrintToString(applied);
      EXPECT_THAT(applied.back(), ::testing::HasSubstr("late"));
    }
  }
}

// Beats pile up behind a post the service holds, but only a few wait: the
// oldest turns give way, never a closing beat nor the newest beat, which
// tells the current state.
TEST(LeaseService, FewBeatsWaitForAServiceThatDoesNotAnswer) {
  heldFirstBeat h;
  auto& w = h.w;
  h.set(false, "stopped");
  w.lease->beatNow("idle");  // held
  ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));
  w.lease->closeWorkForSession("old-1");
  for (int turn = 0; turn < 50; ++turn) {
    h.set(true, "thinking");
    w.lease->beatNow("active");
    h.set(false, "stopped");
    w.lease->beatNow("idle");
  }
  h.set(true, "writing");
  w.Set("tok-ada", {"ops", "last"});
  w.lease->beatNow("active");
  h.letGo();
  ASSERT_TRUE(h.waitAppliedWith("last")) << ::testing::PrintToString(h.Applied());
  w.lease.reset();
  auto applied = h.Applied();
  EXPECT_LE(applied.size(), 1 + kMaxWaitingBeats) << ::testing::PrintToString(applied);
  ASSERT_GE(applied.size(), 3u);
  EXPECT_EQ(applied[1], R"({"channels":["ops"],"session_id":"old-1","state":"idle","work_state":"stopped"})");
  EXPECT_EQ(applied.back(),
            R"({"channels":["ops","last"],"session_id":"sess-1","state":"active","work_state":"writing"})");
}

// A heartbeat taken while the turn was open and answered slowly (a
// membership change's, the loop's) must not land after the one of the
// turn's close: the service keeps the last it got, and would show the agent
// at work until the next tick.
TEST(LeaseService, ABeatTakenBeforeATurnClosedNeverLandsAfterTheClose) {
  heldFirstBeat h;
  auto& w = h.w;
  std::thread member([&] { w.lease->beatMembership(base::Context::Background()); });
  joinAtExit joinMember{h, member};
  ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));  // taken with the turn open, held
  h.set(false, "stopped");
  w.lease->beatNow("idle");
  // Room for a beat posted beside the held one to land first.
  (void)w.svc.WaitRequest(kPath, 2, 2s);
  h.letGo();
  ASSERT_TRUE(h.waitApplied(2));
  member.join();
  w.lease.reset();
  EXPECT_THAT(h.Applied(),
              ElementsAre(R"({"channels":["ops"],"session_id":"sess-1","state":"active","work_state":"thinking"})",
                          R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"stopped"})"));
}

// Claude Code moves to a new session while the service holds a heartbeat
// and does not answer. The old session's closing beat must not hold the
// tail: a line of the new session is read while the post is still held.
// Once the service answers, the closing beat comes after the held beat and
// before any of the new session's.
TEST(LeaseAndTail, ASessionSwitchLeavesTheTailReadingWhileTheServiceHoldsABeat) {
  heldFirstBeat h;
  auto& w = h.w;
  testing::TempDir projects;
  std::string dir = projects.Join("-w-app");
  ASSERT_TRUE(base::MkdirAll(dir));
  auto append = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::app) << data;
  };
  append("s1.jsonl", tail::testlines::text("a") + "\n");  // the agent is writing

  tail::testlines::reports got;
  tail::turnEventTail t(w.svc.BaseURL(), [] { return std::string("tok-ada"); }, [] { return std::string("ada"); },
                        [] { return std::string(); });
  t.projectsRoot = projects.Path();
  t.projectDir = "/w/app";
  t.sessionIDOvr = "";
  t.resolveEvery = 50ms;
  t.claudeSession = [] { return std::optional<claudecode::ClaudeSessionFile>(); };
  wireLeaseAndTail(*w.lease, t);
  t.onWorkState = [&got, toLease = t.onWorkState](const std::string& s) {
    toLease(s);
    got.add("state " + s);
  };
  t.onSessionSwap = [&got, toLease = t.onSessionSwap](const std::string& old) {
    got.add("swap " + old);
    toLease(old);
  };
  // Ends first: the tail's loop must not stay behind a held post.
  struct letGoAtExit {
    heldFirstBeat& h;
    ~letGoAtExit() { h.letGo(); }
  } letGo{h};
  t.start();

  ASSERT_TRUE(got.waitFor("state writing"));
  ASSERT_TRUE(w.svc.WaitRequest(kPath, 1));  // the beat of s1 at work, held
  append("s2.jsonl", "");
  timespec old[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/s1.jsonl").c_str(), old, 0), 0);
  std::size_t swapped = got.waitFor("swap s1");
  ASSERT_GT(swapped, 0u);
  append("s2.jsonl", tail::testlines::user("next") + "\n");
  ASSERT_GT(got.waitFor("state thinking", swapped), 0u) << "the tail stopped reading behind the held post";
  EXPECT_THAT(h.Applied(), ::testing::IsEmpty());  // still held

  h.letGo();
  ASSERT_TRUE(h.waitAppliedWith(R"("session_id":"s2")")) << ::testing::PrintToString(h.Applied());
  auto applied = h.Applied();
  ASSERT_GE(applied.size(), 3u);
  EXPECT_THAT(applied[0], ::testing::HasSubstr(R"("session_id":"s1")"));
  EXPECT_EQ(applied[1], R"({"channels":["ops"],"session_id":"s1","state":"idle","work_state":"stopped"})");
  for (std::size_t i = 2; i < applied.size(); ++i) {
    EXPECT_THAT(applied[i], ::testing::HasSubstr(R"("session_id":"s2")")) << i;
  }
}

TEST(LeaseService, MembershipBeatsGoOutEvenWithoutAChannel) {
  LeaseWorld w;
  w.Set("tok-ada", {});
  w.lease->getRepo = [] { return std::string("acme/<api>&co"); };
  w.lease->setSpawnRef("ada@ops.team");
  w.lease->beatMembership(base::Context::Background());
  ASSERT_EQ(w.svc.Count(kPath), 1u);
  // Keys in alphabetical order, HTML-safe, as the service's own encoder writes them.
  EXPECT_EQ(w.svc.Requests(kPath)[0].body,
            R"({"channels":[],"repo":"acme/\u003capi\u003e\u0026co","session_id":"sess-1","spawn_ref":"ada@ops.team","state":"idle"})");

  // Without a bearer no heartbeat of any kind leaves.
  w.Set("", {"ops"});
  w.lease->beatMembership(base::Context::Background());
  w.lease->beatNow("active");
  w.lease->closeWorkForSession("old-1");
  w.lease.reset();
  EXPECT_EQ(w.svc.Count(kPath), 1u);
}

TEST(LeaseService, ClosingBeatOfALeftSession) {
  LeaseWorld w(nullptr);  // degraded: the closing beat still carries no reason
  w.lease->getWorkState = [] { return std::string("errored"); };
  w.lease->getWorkReason = [] { return std::string("rate_limit"); };
  w.lease->getRepo = [] { return std::string("acme/api"); };
  w.lease->setSpawnRef("ada@ops.team");

  struct Case {
    std::string old;
    std::string bearer;
    std::vector<std::string> channels;
    bool sent;
  } cases[] = {
      {"  ", "tok", {"ops"}, false},
      {"old-1", "", {"ops"}, false},
      {"old-1", "tok", {}, false},
      {"  old-1\n", "tok", {"ops", "eu.west"}, true},
  };
  for (const auto& c : cases) {
    w.Set(c.bearer, c.channels);
    // Returns at once; the beat, when there is one, follows.
    w.lease->closeWorkForSession(c.old);
    if (c.sent) {
      EXPECT_TRUE(w.svc.WaitRequest(kPath, 1)) << c.old << "|" << c.bearer;
    }
    EXPECT_EQ(w.svc.Count(kPath), c.sent ? 1u : 0u) << c.old << "|" << c.bearer;
  }
  w.lease.reset();  // waits for a beat in flight
  ASSERT_EQ(w.svc.Count(kPath), 1u);
  EXPECT_EQ(w.svc.Requests(kPath).at(0).body,
            R"({"channels":["ops","eu.west"],"session_id":"old-1","spawn_ref":"ada@ops.team","state":"idle","work_state":"stopped"})");
}

TEST(LeaseService, RefusalsAndFailuresAreLoggedAsTheLeases) {
  LeaseWorld w;
  w.svc.OnSequence("POST", kPath, {Reply(404, "{}")});
  testing::LogCapture log;
  w.lease->beatMembership(base::Context::Background());
  EXPECT_THAT(log.Lines(), ElementsAre("[vostrel-proxy] lease: POST status=404 (not retried)\n"));
  EXPECT_EQ(w.svc.Count(kPath), 1u);
}

TEST(LeaseService, CallablesThatThrowNeverEndTheLoop) {
  // Set before the loop starts and restored after it stopped.
  testing::ScopedClock noClock([]() -> base::SystemTime { throw std::runtime_error("no clock"); });
  LeaseWorld w;
  testing::TempDir home;
  // Every source the lease asks fails on every other call.
  auto flaky = [](auto value) {
    return [calls = std::make_shared<std::atomic<int>>(0), value] {
      if (calls->fetch_add(1) % 2 == 0) throw std::runtime_error("component gone");
      return value;
    };
  };
  w.lease = nullptr;
  {
    testing::ScopedEnv env("CLAUDE_CODE_SESSION_ID", "sess-1");
    w.lease = std::make_unique<sessionLease>(w.svc.BaseURL(), flaky(std::string("tok-ada")),
                                             flaky(std::vector<std::string>{"ops"}));
  }
  w.lease->interval = 20ms;
  w.lease->homeDir = home.Path();
  w.lease->getSessionID = flaky(std::string("tail-1"));
  w.lease->getWorkState = flaky(std::string("writing"));
  w.lease->getWorkReason = flaky(std::string("x"));
  w.lease->isTurnOpen = [] () -> bool { throw std::runtime_error("oracle gone"); };
  w.lease->getRepo = flaky(std::string("acme/api"));
  w.lease->tel = std::make_shared<proxystatus::proxyTelemetry>();
  w.lease->start();
  // The loop keeps beating through the failures.
  EXPECT_TRUE(w.svc.WaitRequest(kPath, 3, 30s));
  for (const auto& r : w.svc.Requests(kPath)) {
    auto j = base::ParseJson(r.body).value();
    EXPECT_EQ(j["state"], "idle");
    EXPECT_EQ(j["channels"], base::Json::array({"ops"}));
  }
}

// The built proxy in an agent's tmux session, against the service.
class LeaseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
    agent = testing::MakeTestJWT({{"handle", "ada"}});
    home.WriteAuth({.accessToken = deployer, .idToken = "", .refreshToken = ""});
    svc.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson(base::Json{{"jwt", agent}})));
    svc.On("POST", kPath, Reply(200, "{}"));
    // tmux as the proxy sees it inside the session of ada in channel ops.team.
    tmux = home.Write("bin/tmux", "#!/bin/sh\necho 'spawn-ada@ops_team'\n");
    ASSERT_EQ(::chmod(tmux.c_str(), 0755), 0);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> e = {{"HOME", home.Path()},
                                            {"PATH", base::Getenv("PATH")},
                                            {"VOSTREL_BASE", svc.BaseURL()},
                                            {"TMUX", "/tmp/tmux-0/default,1,0"},
                                            {"TMUX_PANE", "%1"},
                                            {"VOSTREL_TMUX", tmux},
                                            {"VOSTREL_LEASE_INTERVAL_MS", "100"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The initialize handshake, as Claude Code opens it.
  void initialize(testing::ProxyProcess& p) {
    p.Send({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-11-25"},
              {"capabilities", base::Json::object()},
              {"clientInfo", {{"name", "claude-code"}, {"version", "2"}}}}}});
    ASSERT_TRUE(p.ReceiveAnswer(1));
    p.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  testing::TestHome home{false};
  FakeService svc;
  std::string deployer, agent, tmux;
};

TEST_F(LeaseEndToEnd, HeartbeatsReachTheServiceUnderTheAgentsBearer) {
  testing::FakeUpstream upstream(svc, {{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
                                 [](const std::string&, const base::Json& args, const testing::RecordedRequest&) {
                                   return testing::FakeUpstream::TextResult(
                                       base::DumpJson(base::Json{{"channel", args.value("channel", "")}}));
                                 });
  testing::ProxyProcess p(env({{"CLAUDE_CODE_SESSION_ID", "9f0c-sess"}}), home.Path());
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] session lease on (session 9f0c-sess)\n")) << p.Log();

  // The self-bind joins the spawn channel and follows its feed before it
  // beats for the membership, so no heartbeat goes out without the channel
  // (the loop sends none while no channel is joined).
  auto first = svc.WaitRequest(kPath, 1, 30s);
  ASSERT_TRUE(first) << p.Log();
  EXPECT_EQ(first->Header("Authorization"), "Bearer " + agent);
  EXPECT_EQ(first->Header("Content-Type"), "application/json");
  EXPECT_EQ(first->body,
            R"({"channels":["ops.team"],"session_id":"9f0c-sess","spawn_ref":"ada@ops.team","state":"idle"})");
  auto join = svc.WaitRequest("/api/channels/ops.team/join", 1, 30s);
  ASSERT_TRUE(join) << p.Log();
  EXPECT_EQ(join->Header("Authorization"), "Bearer " + agent);
  ASSERT_TRUE(svc.WaitRequest("/feed/ops.team/sse", 1, 30s)) << p.Log();

  // A join_channel call relayed for the agent beats again.
  initialize(p);
  p.Send({{"jsonrpc", "2.0"},
          {"id", 2},
          {"method", "tools/call"},
          {"params", {{"name", "join_channel"}, {"arguments", {{"channel", "eu.west"}}}}}});
  auto answer = p.ReceiveAnswer(2);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["isError"], false) << base::DumpJson(*answer);
  // The joined channel is in the heartbeats from then on.
  const std::string both =
      R"({"channels":["eu.west","ops.team"],"session_id":"9f0c-sess","spawn_ref":"ada@ops.team","state":"idle"})";
  std::optional<testing::RecordedRequest> second;
  for (std::size_t n = 2; !second; ++n) {
    auto r = svc.WaitRequest(kPath, n, 30s);
    ASSERT_TRUE(r) << "no heartbeat carried the joined channel\n" << p.Log();
    EXPECT_EQ(r->Header("Authorization"), "Bearer " + agent);
    if (r->body == both) second = r;
  }

  // The telemetry file in the product home names Claude Code's session.
  std::string file = proxystatus::Path(home.VostrelDir());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!base::PathExists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto j = base::ParseJson(base::ReadFile(file).value_or("")).value_or(base::Json());
  EXPECT_EQ(j["session_id"], "9f0c-sess");
  EXPECT_EQ(j["bind_state"], "healthy");
  EXPECT_EQ(j["inv1_warn_count"], 0);

  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Log(), ::testing::Not(::testing::HasSubstr("WARN VSR-685")));
  EXPECT_THAT(p.Log(), ::testing::Not(::testing::HasSubstr(agent)));
}

TEST_F(LeaseEndToEnd, WithoutClaudeCodesSessionIdTheLeaseSaysItIsDegraded) {
  testing::FakeUpstream upstream(svc, {}, nullptr);
  testing::ProxyProcess p(env({}), home.Path());
  std::string id = fmt::format("proxy-{}", p.Pid());
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] session lease on (session " + id + ")\n")) << p.Log();
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] WARN VSR-685: session lease DEGRADED — bound to fallback id \"" + id + "\""));

  auto beat = svc.WaitRequest(kPath, 1, 30s);
  ASSERT_TRUE(beat) << p.Log();
  EXPECT_EQ(beat->body, R"({"channels":["ops.team"],"session_id":")" + id +
                            R"(","spawn_ref":"ada@ops.team","state":"idle","work_reason":"observer_degraded"})");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  // One warning for the whole degraded run, however many passes it saw.
  std::size_t warnings = 0;
  for (auto at = p.Log().find("WARN VSR-685"); at != std::string::npos; at = p.Log().find("WARN VSR-685", at + 1)) {
    warnings++;
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace vostrel::proxy
