// The stream supervisor against the fake service, with frames recorded
// instead of executed.
#include "daemon/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "daemon/test_helpers.h"
#include "daemon/token.h"
#include "testing/clock.h"
#include "testing/fake_service.h"
#include "testing/fds.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using vostrel::testing::FakeService;
using vostrel::testing::SseConn;

// The stream path for cfg_.handle "al" set in SetUp; every script, wait and request count below is
// keyed on it.
const std::string kPath = "/api/actuator/al/sse";

std::string frame(const std::string& id) { return R"({"id":")" + id + R"(","verb":"coordinate"})"; }

// Runs supervise on a thread of its own against a FakeService, with dispatchFn swapped for a
// recorder, and puts the process-wide reconnect delays and dispatcher back in TearDown.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delays are globals shared by every test, so they are saved here; 1ms doubling to an 8ms
    // cap keeps reconnection loops short, and the delay test relies on exactly these two values.
    saved_ = {reconnectFirst, reconnectMax};
    savedDispatch_ = dispatchFn;
    reconnectFirst = 1ms;
    reconnectMax = 8ms;
    cfg_.baseURL = svc_.BaseURL();
    cfg_.handle = "al";
    cfg_.authPath = dir_.Join("auth.json");
    cfg_.readDeadline = 1h;
    // Valid for an hour, so the supervisor reads an unexpired bearer; the expiry tests overwrite
    // auth.json with an expired one.
    token_ = jwtExpiringAt(unixNow() + 3600);
    writeFile(cfg_.authPath, authJSON(token_));
    // The hook runs before the id is recorded, so a slow hook delays the record; mu_ guards ran_
    // because this runs on the supervisor thread while the test thread reads ran().
    dispatchFn = [this](const base::Context&, const config&, const ActuatorFrame& f) {
      if (onFrame_) onFrame_(f);
      std::lock_guard<std::mutex> g(mu_);
      ran_.push_back(f.ID);
    };
  }
  void TearDown() override {
    // Stopping first means the supervisor thread no longer reads the globals when they are
    // restored; stop may run twice, once in a test and once here, because join only runs while
    // task_ is joinable.
    stop();
    std::tie(reconnectFirst, reconnectMax) = saved_;
    dispatchFn = savedDispatch_;
  }
  void start() {
    // supervise returns only after ctx_ is cancelled, so it needs a thread of its own.
    task_ = std::thread([this] { supervise(ctx_, cfg_); });
  }
  void stop() {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  }
  std::vector<std::string> ran() {
    std::lock_guard<std::mutex> g(mu_);
    return ran_;
  }
  // The Last-Event-ID of the n-th connection, "-" when it came without one.
  std::string lastEventID(std::size_t n) {
    // n counts connections from 1; an absent connection yields a text no expectation matches, so
    // the failure message names it.
    auto r = svc_.WaitRequest(kPath, n);
    if (!r) return "(no connection " + std::to_string(n) + ")";
    std::string v = r->Header("Last-Event-ID");
    return v.empty() ? "-" : v;
  }

  FakeService svc_;
  vostrel::testing::TempDir dir_;
  config cfg_;
  std::string token_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread task_;
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::function<void(const ActuatorFrame&)> onFrame_;
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> saved_;
  frameDispatcher savedDispatch_;
};

TEST_F(Stream, ResumesAfterTheCursorAndRunsNoFrameTwice) {
  LogCapture log;
  // Connection 1 delivers f1 (id 42) and drops; connection 2 repeats f1 and adds f2 (id 43);
  // connection 3 holds, so the expected resume ids are none, 42 and 43.
  svc_.Sse(kPath, {
                      SseConn().Event("action", frame("f1"), 42).Drop(),
                      SseConn().Event("action", frame("f1"), 42).Event("action", frame("f2"), 43).Close(),
                      SseConn().Hold(),
                  });
  start();
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1));
  EXPECT_EQ(ran(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(lastEventID(1), "-");
  EXPECT_EQ(lastEventID(2), "42");
  EXPECT_EQ(lastEventID(3), "43");
  // The second f1 comes on a new connection yet is swallowed once: dedup outlives a connection.
  EXPECT_EQ(log.Count("dup id=f1 — swallowed"), 1) << log.All();
  EXPECT_TRUE(log.WaitFor("connected — holding /api/actuator/al/sse (from id 43)")) << log.All();
  auto first = svc_.WaitRequest(kPath);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(first->Header("Accept"), "text/event-stream");
}

TEST_F(Stream, CursorRules) {
  svc_.Sse(kPath, {
                      // Undecodable data does not move the cursor; "data:" without the
                      // blank is no data, so that event is not a frame.
                      SseConn()
                          .Event("action", frame("a"), 10)
                          .Event("action", "{not json", 50)
                          .Event("action", R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                                               R"(,"id":"f1","verb":"kill"})", 55)
                          .Close(),
                      SseConn()
                          .Send("event: action\ndata:" + frame("x") + "\nid: 60\n\n")
                          .Event("action", frame("b"), 5)  // lower id: cursor stays
                          .Event("action", frame("c"))     // no id: cursor stays
                          .Event("other", frame("d"), 70)  // not an action: ignored
                          .Close(),
                      SseConn().Hold(),
                  });
  start();
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1));
  // The 400000-bracket payload carries an id and a verb, yet runs nothing and leaves the cursor
  // alone, like the plain undecodable data.
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b", "c"}));
  // Ids 50, 55, 60 and 70 came with events that made no frame, and 5 is below 10, so both
  // reconnections resume from 10.
  EXPECT_EQ(lastEventID(2), "10");
  EXPECT_EQ(lastEventID(3), "10");
}

TEST_F(Stream, DelaysDoubleToTheCapAndResetAfterAFrame) {
  LogCapture log;
  svc_.Sse(kPath, {
                      SseConn::Plain(500),
                      SseConn::Plain(401),
                      SseConn().Close(),
                      SseConn::Plain(500),
                      SseConn::Plain(500),
                      SseConn().Event("action", frame("f"), 1).Close(),
                      SseConn::Plain(500),
                      SseConn().Hold(),
                  });
  start();
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1));
  stop();
  std::vector<std::string> ends;
  for (const auto& l : log.Lines()) {
    if (auto at = l.find("] "); at != std::string::npos && (l.find("subscribe ended") != std::string::npos ||
                                                            l.find("stream closed") != std::string::npos)) {
      // at + 2 is where the date starts; the next space ends it, and 9 more characters skip the
      // time and its trailing space, leaving the message.
      ends.push_back(l.substr(l.find(' ', at + 2) + 1 + 9));  // after "[vostreld] date time "
    }
  }
  // A connection that ends without a frame doubles the delay, a 401 included: 1, 2, 4, then 8
  // twice at the cap; the sixth connection ran frame f, so its close starts over at 1, and the
  // next failure doubles it to 2.
  EXPECT_EQ(ends, (std::vector<std::string>{
                      "subscribe ended: subscribe HTTP 500 — reconnecting in 1ms\n",
                      "subscribe ended: subscribe HTTP 401 — reconnecting in 2ms\n",
                      "stream closed — reconnecting in 4ms\n",
                      "subscribe ended: subscribe HTTP 500 — reconnecting in 8ms\n",
                      "subscribe ended: subscribe HTTP 500 — reconnecting in 8ms\n",
                      "stream closed — reconnecting in 1ms\n",
                      "subscribe ended: subscribe HTTP 500 — reconnecting in 2ms\n",
                  }))
      << log.All();
}

TEST_F(Stream, WatchdogDropsASilentConnection) {
  LogCapture log;
  // The idle limit also runs from the headers to the first line: long enough
  // that a loaded machine delivers that line within it.
  cfg_.readDeadline = 1s;
  // The first connection goes silent after f1 and is ended by the watchdog; the second resumes
  // after id 5.
  svc_.Sse(kPath, {
                      SseConn().Event("action", frame("f1"), 5).Hold(),
                      SseConn().Send(": ping\n").Hold(),
                  });
  start();
  EXPECT_EQ(lastEventID(2), "5");
  // The watchdog's end is reported as a cancelled context, followed by the 1ms delay.
  EXPECT_TRUE(log.WaitFor("context canceled — reconnecting in 1ms")) << log.All();
  EXPECT_EQ(ran(), std::vector<std::string>{"f1"});
}

TEST_F(Stream, AFrameLongerThanTheIdleLimitFinishesThenTheStreamResumesAfterIt) {
  // Long enough that the first line arrives within it on a loaded machine;
  // the first frame takes three times as long, so the watchdog has fired
  // however slowly its timer runs.
  cfg_.readDeadline = 1s;
  onFrame_ = [](const ActuatorFrame& f) {
    if (f.ID == "f1") std::this_thread::sleep_for(3s);
  };
  svc_.Sse(kPath, {
                      // Both frames arrive together; the second must not run on
                      // this connection, which the watchdog ended meanwhile.
                      SseConn().Send("event: action\ndata: " + frame("f1") + "\nid: 7\n\nevent: action\ndata: " +
                                     frame("f2") + "\nid: 8\n\n").Hold(),
                      SseConn().Event("action", frame("f2"), 8).Hold(),
                  });
  start();
  // 7, not 8: f1's id moved the cursor, while f2, read in the same chunk, neither ran on the ended
  // connection nor moved it.
  EXPECT_EQ(lastEventID(2), "7");
  ASSERT_TRUE(svc_.WaitRequest(kPath, 3, 30s));  // f2 ran before the second connection went idle
  // f2 runs on the second connection, so reading it on the ended first one did not leave its id in
  // dedup.
  EXPECT_EQ(ran(), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(Stream, AChildStartedWhileTheStreamIsHeldSeesNoDescriptorOfOurs) {
  std::vector<int> open, seen;
  bool socketOpen = false;
  onFrame_ = [&](const ActuatorFrame&) {
    open = vostrel::testing::OpenDescriptors();
    for (int fd : open) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // getpeername succeeds only on a connected socket; an IPv4 peer on the fake service's port
      // marks the stream's connection among the listed descriptors.
      socketOpen = socketOpen || (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                                  peer.sin_family == AF_INET && ntohs(peer.sin_port) == svc_.Port());
    }
    seen = vostrel::testing::DescriptorsSeenByChild(open);
  };
  svc_.Sse(kPath, {SseConn().Event("action", frame("f1"), 1).Hold()});
  start();
  // No helper waits for a dispatch, so ran() is polled every 10ms for up to 60s.
  for (auto end = std::chrono::steady_clock::now() + 60s; ran().empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  // The join orders the hook's writes to open, seen and socketOpen before they are read here.
  stop();
  ASSERT_EQ(ran(), std::vector<std::string>{"f1"});
  EXPECT_TRUE(socketOpen) << "the stream's connection was not among our descriptors";
  EXPECT_EQ(seen, std::vector<int>{});
}

TEST_F(Stream, ExpiredTokenPausesUntilAConnectionSucceeds) {
  LogCapture log;
  // With both delays at 1ms, the forty attempts behind the second reminder pass quickly.
  reconnectMax = 1ms;
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() - 10)));
  svc_.Sse(kPath, {SseConn::Plain(500), SseConn().Hold()});
  start();
  ASSERT_TRUE(log.WaitFor("deployer token STILL expired after 40 attempts")) << log.All();
  EXPECT_EQ(log.Count("DISPATCH PAUSED"), 1);
  EXPECT_EQ(log.Count("STILL expired after 20 attempts"), 1);
  // An expired token ends each attempt before any request, so nothing is logged as a subscribe end
  // and the service sees no connection.
  EXPECT_EQ(log.Count("subscribe ended"), 0);
  EXPECT_EQ(svc_.Count(kPath), 0u);
  ASSERT_TRUE(cfg_.auth->report());
  EXPECT_EQ(cfg_.auth->report()->state, "signed_out");
  EXPECT_EQ(cfg_.auth->report()->detail, errTokenExpired.text);

  // A valid token, but the service fails: still paused.
  writeFile(cfg_.authPath, authJSON(token_));
  // The first request after the new token gets the scripted 500, the second is held.
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1));
  ASSERT_TRUE(log.WaitFor("DISPATCH RESUMED"));
  stop();
  auto lines = log.Lines();
  std::size_t ended = 0, resumed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each loop keeps the index of the last matching line, so the check below sees the 500 logged
    // before the resume line: a readable token alone does not end the pause.
    if (lines[i].find("subscribe ended: subscribe HTTP 500") != std::string::npos) ended = i;
    if (lines[i].find("deployer token refreshed — DISPATCH RESUMED (was paused ") != std::string::npos) resumed = i;
  }
  EXPECT_LT(ended, resumed) << log.All();
  EXPECT_EQ(cfg_.auth->report()->state, "ok");
  EXPECT_EQ(cfg_.auth->report()->detail, "");
}

TEST_F(Stream, APauseEndsWithAValidTokenEvenWhenTheServiceFails) {
  LogCapture log;
  reconnectMax = 1ms;
  // "(unset)" before the supervisor writes any report, so a state comparison fails rather than
  // dereferencing nothing.
  auto state = [&] {
    auto r = cfg_.auth->report();
    return r ? r->state : std::string("(unset)");
  };
  // Polls every 5ms for up to 30s, then checks once more so a condition met at the deadline still
  // counts.
  auto eventually = [](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  svc_.On("GET", kPath, vostrel::testing::Reply(500));
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() - 10)));
  start();
  ASSERT_TRUE(log.WaitFor("DISPATCH PAUSED")) << log.All();
  ASSERT_TRUE(eventually([&] { return state() == "signed_out"; }));

  // The token is good again but the service fails: the box can sign in, so
  // its state says so; dispatch has not resumed.
  writeFile(cfg_.authPath, authJSON(token_));
  ASSERT_TRUE(log.WaitFor("subscribe ended: subscribe HTTP 500")) << log.All();
  EXPECT_TRUE(eventually([&] { return state() == "ok"; })) << state();
  EXPECT_EQ(log.Count("DISPATCH RESUMED"), 0) << log.All();

  // A new pause is a pause of its own: announced again, counted from one.
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() - 10)));
  ASSERT_TRUE(log.WaitFor("DISPATCH PAUSED", 2)) << log.All();
  // A reminder found after the second pause line shows the attempt count began again at one with
  // that pause.
  auto remindedInSecondPause = [&] {
    auto lines = log.Lines();
    int pauses = 0;
    for (const auto& l : lines) {
      pauses += l.find("DISPATCH PAUSED") != std::string::npos;
      if (pauses == 2 && l.find("STILL expired after 20 attempts") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(remindedInSecondPause)) << log.All();
  EXPECT_EQ(state(), "signed_out");

  // Dispatch resumes with the first answer of the service.
  svc_.Sse(kPath, {SseConn().Hold()});
  writeFile(cfg_.authPath, authJSON(token_));
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1, 30s));
  ASSERT_TRUE(log.WaitFor("DISPATCH RESUMED (was paused ")) << log.All();
  stop();
  EXPECT_EQ(log.Count("DISPATCH RESUMED"), 1) << log.All();
  EXPECT_EQ(log.Count("DISPATCH PAUSED"), 2) << log.All();
  EXPECT_EQ(state(), "ok");
}

TEST_F(Stream, AServiceThatNeverAnswersIsGivenUpOn) {
  LogCapture log;
  cfg_.readDeadline = 100ms;
  auto saved = requestTimeout;
  // requestTimeout is process-wide, so it is put back after stop, when the supervisor no longer
  // reads it.
  requestTimeout = 100ms;
  svc_.On("GET", kPath, vostrel::testing::Reply(200, "").ContentType("text/event-stream").Delay(10min));
  start();
  ASSERT_TRUE(log.WaitFor("— reconnecting in ")) << log.All();
  stop();
  requestTimeout = saved;
  std::string first;
  for (const auto& l : log.Lines()) {
    if (l.find("— reconnecting in ") != std::string::npos) {
      first = l;
      break;
    }
  }
  // The first end is a subscribe error, not a watchdog cancel or a closed stream: the request gave
  // up before any answer.
  EXPECT_NE(first.find("subscribe ended: "), std::string::npos) << log.All();
}

TEST_F(Stream, FrameIdsInLogLinesAreEscapedAndBounded) {
  LogCapture log;
  // An id holding a newline followed by text shaped like a log line; each id is sent twice on its
  // connection, so the second copy reaches the dup log line.
  const std::string forged = "f1\n[vostreld] 2026/01/01 00:00:00 kill id=k9 outcome=gone exit=0 status=ok";
  const std::string huge(300000, 'h');
  // DumpJson escapes the newline in the id, so the event's data stays on one SSE line, which
  // frame() would not.
  auto ev = [](const std::string& id) { return base::DumpJson(base::Json{{"id", id}, {"verb", "coordinate"}}); };
  svc_.Sse(kPath, {
                      SseConn().Event("action", ev(forged)).Event("action", ev(forged)).Close(),
                      SseConn().Event("action", ev(huge)).Event("action", ev(huge)).Close(),
                      SseConn().Hold(),
                  });
  start();
  ASSERT_TRUE(svc_.WaitHolding(kPath, 1));
  ASSERT_TRUE(log.WaitFor(" more bytes] — swallowed")) << log.All().substr(0, 2000);
  stop();
  // The newline shows as backslash and n inside the dup line, so the forged text starts no line of
  // its own.
  EXPECT_EQ(log.Count("dup id=f1\\n[vostreld] 2026/01/01 00:00:00 kill id=k9 outcome=gone exit=0 status=ok — swallowed"),
            1);
  for (const auto& l : log.Lines()) {
    // The only newline of each line is its last character, and the huge id is cut short enough to
    // keep the line under 1024 bytes.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l.substr(0, 200);  // one line each
    EXPECT_LT(l.size(), 1024u);
  }
}

TEST(Dedup, TimeToLiveAndCapacity) {
  base::SteadyClock::time_point t{std::chrono::hours(1000)};
  testing::ScopedClock clock([&] { return t; });
  dedup d(3, std::chrono::seconds(300));
  EXPECT_FALSE(d.seen("a"));
  t += 299s;
  EXPECT_TRUE(d.seen("a"));  // not refreshed by the repeat
  t += 1s;
  // Recorded at T, checked at T+300: an entry lives less than ttl, so at exactly 300s it is
  // recorded again with the new time.
  EXPECT_FALSE(d.seen("a"));  // 5 min after the first sighting: runs again
  t += 1s;
  EXPECT_FALSE(d.seen("b"));
  t += 1s;
  EXPECT_FALSE(d.seen("c"));
  t += 1s;
  // At T+303 the map holds a (T+300), b (T+301) and c (T+302); at the cap of 3, d pushes out a,
  // the earliest.
  EXPECT_FALSE(d.seen("d"));  // full: the oldest ("a") goes
  EXPECT_TRUE(d.seen("b"));
  EXPECT_TRUE(d.seen("c"));
  EXPECT_FALSE(d.seen("a"));
}

TEST(Dedup, TheWallClockDoesNotMoveTheWindow) {
  auto saved = now;
  base::SystemTime wall{std::chrono::seconds(1'800'000'000)};
  now = [&] { return wall; };
  base::SteadyClock::time_point t{std::chrono::hours(1000)};
  testing::ScopedClock clock([&] { return t; });
  dedup d(4096, std::chrono::seconds(300));
  struct Step {
    std::chrono::seconds wallJump;
    std::chrono::seconds steadyStep;
    const char* id;
    bool seen;
  };
  std::vector<Step> steps = {
      {0s, 0s, "f1", false},
      {600s, 1s, "f1", true},      // the wall clock jumps ahead: still a repeat
      {-3600s, 1s, "f2", false},   // and back: a new id is new
      {-3600s, 1s, "f2", true},
      {0s, 300s, "f1", false},     // five minutes on the steady clock: runs again
  };
  for (const auto& s : steps) {
    wall += s.wallJump;
    t += s.steadyStep;
    // Last step: f1 was recorded at T and not refreshed at T+1, and the steady clock now reads
    // T+303, past the 300s window, whatever the wall clock did.
    EXPECT_EQ(d.seen(s.id), s.seen) << s.id << " after a wall jump of " << s.wallJump.count() << "s";
  }
  now = saved;
}

TEST(Dedup, HugeIdsKeepTheirSemanticsButAreNotKept) {
  dedup d(4096, std::chrono::seconds(300));
  // Ids of 1MiB differing only in the last byte stay distinct, so the digest covers every byte.
  std::string big(1 << 20, 'x');
  std::string other = big;
  other.back() = 'y';
  EXPECT_FALSE(d.seen(big));
  EXPECT_FALSE(d.seen(other));  // differs in its last byte only
  EXPECT_TRUE(d.seen(big));
  EXPECT_TRUE(d.seen(other));
#if defined(__GLIBC__)
  // Recording 64 more such ids holds on to a few kilobytes, not 64 MiB.
  auto inUse = [] {
    auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  auto before = inUse();
  for (int i = 0; i < 64; ++i) {
    std::string id(1 << 20, 'z');
    id.replace(0, 8, fmt::format("{:08}", i));
    EXPECT_FALSE(d.seen(id));
  }
  auto after = inUse();
  // Each id is 1MiB and is freed after its call, so growth under 1MiB over 64 of them means no id
  // is kept whole.
  EXPECT_LT(after, before + (1u << 20)) << "held " << (after - before) << " bytes more";
#endif
}

}  // namespace
}  // namespace vostrel::daemon
