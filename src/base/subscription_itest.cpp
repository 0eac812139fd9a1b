/*
 * Tests Subscribe and KeepSubscribed against a FakeService that plays scripted SSE connections.
 * Each Subscribe case builds its request through subscription(), which records the callbacks in
 * Seen. The test then checks the StreamEnd, the recorded steps and the headers the service
 * received.
 */
#include "base/subscription.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rest.h"
#include "testing/fake_service.h"

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;
using vostrel::testing::FakeService;
using vostrel::testing::SseConn;

constexpr const char* kPath = "/s/sse";

struct Seen {
  std::vector<std::string> steps;  // "connected", "idle", "event NAME DATA"
};

// Sets a Last-Event-ID of 7, so the tests can see that a header the caller sets reaches the
// service next to the added Accept.
StreamSubscription subscription(const FakeService& svc, Seen& seen, Duration idle = 30s) {
  StreamSubscription sub;
  sub.request = RestRequest("GET", svc.BaseURL() + kPath, "tok");
  sub.request.headers.emplace_back("Last-Event-ID", "7");
  sub.request.timeout = 30s;
  sub.sse.dialect = SseDialect::Standard;
  sub.idle = idle;
  sub.onConnected = [&seen] { seen.steps.push_back("connected"); };
  sub.onIdle = [&seen] { seen.steps.push_back("idle"); };
  sub.onEvent = [&seen](const Context& conn, const SseEvent& ev) {
    // Events are handed over while the connection's context is still live.
    EXPECT_FALSE(conn.Done());
    seen.steps.push_back("event " + ev.name + " " + ev.data);
  };
  return sub;
}

TEST(Subscribe, HowAConnectionEnds) {
  // status, idleDrop and err are what the StreamEnd must report; steps lists the callbacks in the
  // order they ran.
  struct Case {
    const char* name;
    SseConn conn;
    Duration idle;
    int status;
    bool idleDrop;
    bool err;
    std::vector<std::string> steps;
  } cases[] = {
      {"events then a clean end", SseConn().Event("a", "1").Send(": ping\n\n").Event("b", "2"), 30s, 200, false,
       false, {"connected", "event a 1", "event  ", "event b 2"}},
      {"refused", SseConn::Plain(401, "no"), 30s, 401, false, false, {}},
      {"broken mid-stream", SseConn().Event("a", "1").Drop(), 30s, 200, false, true, {"connected", "event a 1"}},
      // Long enough that the first event arrives within it on a loaded machine.
      {"silent past the idle limit", SseConn().Event("a", "1").Hold(), 500ms, 200, true, true,
       {"connected", "event a 1", "idle"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.Sse(kPath, {c.conn});
    Seen seen;
    auto ctx = Context::Background().WithTimeout(60s);
    // In the first case, the comment line followed by a blank line arrives as an event with an
    // empty name and empty data, recorded as "event  ". In the last case, Hold keeps the
    // connection open after one event, so only the 500ms idle limit ends it.
    StreamEnd end = Subscribe(ctx, subscription(svc, seen, c.idle));
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.connected(), c.status == 200);
    EXPECT_EQ(end.idle, c.idleDrop);
    EXPECT_EQ(end.err.has_value(), c.err) << (end.err ? end.err->What() : "");
    // When an idle drop reports an error, that error is ErrCanceled.
    if (c.idleDrop && end.err) {
      EXPECT_TRUE(Is(*end.err, ErrCanceled)) << end.err->What();
    }
    EXPECT_EQ(seen.steps, c.steps);
    EXPECT_FALSE(ctx.Done());  // the caller's context is never the one cancelled
    // Checked in the refused case too: each case's request must carry the bearer token, the added
    // Accept and the caller's header.
    auto req = svc.WaitRequest(kPath);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Header("Accept"), "text/event-stream");
    EXPECT_EQ(req->Header("Authorization"), "Bearer tok");
    EXPECT_EQ(req->Header("Last-Event-ID"), "7");
  }
}

TEST(Subscribe, ARequestThatCannotBeMadeIsAnErrorWithoutStatus) {
  Seen seen;
  StreamSubscription sub;
  // The test counts on no service answering at port 1: the request fails, status stays 0 and
  // onConnected never runs.
  sub.request = RestRequest("GET", "http://127.0.0.1:1/s/sse", "tok");
  sub.request.timeout = 10s;
  sub.idle = 30s;
  sub.onConnected = [&seen] { seen.steps.push_back("connected"); };
  StreamEnd end = Subscribe(Context::Background().WithTimeout(30s), std::move(sub));
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.err);
  EXPECT_FALSE(end.idle);
  EXPECT_TRUE(seen.steps.empty());
}

TEST(Subscribe, TheCallersCancelEndsAHeldStream) {
  FakeService svc;
  svc.Sse(kPath, {SseConn().Event("a", "1").Hold()});
  Seen seen;
  auto ctx = Context::Background().WithCancel();
  auto sub = subscription(svc, seen);
  // Cancelling the connection's context inside onEvent ends the held stream with ErrCanceled, and
  // it does not count as idle.
  sub.onEvent = [](const Context& conn, const SseEvent&) { conn.Cancel(); };
  StreamEnd end = Subscribe(ctx, std::move(sub));
  EXPECT_EQ(end.status, 200);
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(Is(*end.err, ErrCanceled)) << end.err->What();
  EXPECT_FALSE(end.idle);
}

TEST(KeepSubscribed, ConnectsUntilToldToStopOrTheContextEnds) {
  auto ctx = Context::Background().WithCancel();
  int calls = 0;
  KeepSubscribed(ctx, [&]() -> std::optional<Duration> {
    ++calls;
    // Calls 1 and 2 return zero and reconnect at once, call 3 sleeps 1ms, and call 4 returns
    // nullopt and stops, for four calls.
    if (calls < 3) return Duration::zero();
    if (calls == 3) return 1ms;
    return std::nullopt;
  });
  EXPECT_EQ(calls, 4);

  calls = 0;
  KeepSubscribed(ctx, [&]() -> std::optional<Duration> {
    if (++calls == 1) return Duration::zero();
    // The context is cancelled during the call, so the Done check after it returns before the
    // hour's sleep, for two calls.
    ctx.Cancel();
    return 1h;  // never taken: the context has ended
  });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vostrel::base
