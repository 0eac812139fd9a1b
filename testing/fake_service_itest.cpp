/*
 * Exercises FakeService over real loopback connections with the project's HTTP client. The tests
 * cover sequenced and handler routes, the request log, scripted SSE connections with holds and the
 * fallback held stream, and AwaitClose's counting of client closes. Each test owns its service,
 * whose destructor ends any stream still held.
 */
#include "testing/fake_service.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vostrel::testing {
namespace {

using base::Context;
using base::HttpDo;
using base::HttpOpenStream;
using base::HttpRequest;

// A 30-second deadline on stream opens, so a fault fails the test instead of hanging it.
Context safety() { return Context::Background().WithTimeout(std::chrono::seconds(30)); }

base::HttpResponse fetch(const FakeService& svc, const std::string& method, const std::string& path,
                         base::Headers headers = {}) {
  HttpRequest req;
  req.method = method;
  req.url = svc.BaseURL() + path;
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(30);
  auto res = HttpDo(Context::Background(), req);
  // On failure it records the error and returns an empty response, so the caller's checks fail
  // instead of dereferencing a missing value.
  EXPECT_TRUE(res) << res.error().What();
  return res ? *res : base::HttpResponse{};
}

TEST(FakeService, RepliesByMethodAndPathAndRecordsInOrder) {
  FakeService svc;
  svc.OnSequence("POST", "/api/token/refresh", {Reply(401), Reply(200, R"({"jwt":"a.b.c"})")});
  std::atomic<int> calls = 0;
  svc.Handle("GET", "/api/identity/ada", [&](const RecordedRequest& r) {
    return Reply(200, "hello " + r.Param("who") + " " + std::to_string(++calls));
  });

  EXPECT_EQ(fetch(svc, "POST", "/api/token/refresh").status, 401);
  EXPECT_EQ(fetch(svc, "POST", "/api/token/refresh").status, 200);
  EXPECT_EQ(fetch(svc, "POST", "/api/token/refresh").body, R"({"jwt":"a.b.c"})");  // the last one repeats
  EXPECT_EQ(fetch(svc, "GET", "/api/token/refresh").status, 404);                    // other method
  EXPECT_EQ(fetch(svc, "GET", "/api/identity/ada?who=bob").body, "hello bob 1");
  EXPECT_EQ(fetch(svc, "GET", "/unknown").status, 404);

  auto all = svc.Requests();
  // Three POSTs, the GET on the refresh path, the identity GET and /unknown make six; unscripted
  // requests are logged as well.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].method, "GET");
  EXPECT_EQ(all[4].query, "who=bob");
  // Three POSTs plus the 404 GET: Count ignores the method.
  EXPECT_EQ(svc.Count("/api/token/refresh"), 4u);
  auto third = svc.WaitRequest("/api/token/refresh", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->method, "POST");
  // Only four requests reached this path, so the fifth is never found and the 1 ms wait ends with
  // nullopt.
  EXPECT_FALSE(svc.WaitRequest("/api/token/refresh", 5, std::chrono::milliseconds(1)));
}

TEST(FakeService, SseConnectionsFollowTheirScripts) {
  FakeService svc;
  svc.Sse("/api/brint/ada/inbox/sse", {
                                          SseConn().Event("dm", R"({"msg_id":"m1"})", 5).Close(),
                                          SseConn::Plain(500, "down"),
                                          SseConn().Send(": ping\n\n").Hold().Event("", "x"),
                                      });
  std::vector<std::string> bodies;
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = svc.BaseURL() + "/api/brint/ada/inbox/sse";
    // A different Last-Event-ID on each connection shows which recorded request belongs to which
    // one.
    req.headers = {{"Last-Event-ID", std::to_string(i)}};
    auto s = HttpOpenStream(safety(), req);
    ASSERT_TRUE(s) << s.error().What();
    statuses.push_back((*s)->Status());
    if (i == 2) {
      auto first = (*s)->Read();
      // Reading the ping before Release shows the Hold is what stops the stream after it.
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, ": ping\n\n");
      svc.Release("/api/brint/ada/inbox/sse");
    }
    std::string body = i == 2 ? ": ping\n\n" : "";
    for (;;) {
      auto chunk = (*s)->Read();
      ASSERT_TRUE(chunk) << chunk.error().What();
      if (chunk->empty()) break;
      body += *chunk;
    }
    bodies.push_back(body);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 200}));
  EXPECT_EQ(bodies, (std::vector<std::string>{"event: dm\ndata: {\"msg_id\":\"m1\"}\nid: 5\n\n", "down",
                                              ": ping\n\ndata: x\n\n"}));
  auto conns = svc.Requests("/api/brint/ada/inbox/sse");
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[2].Header("Last-Event-ID"), "2");

  // Scripts used up: the next connection is held open and silent.
  HttpRequest req;
  req.url = svc.BaseURL() + "/api/brint/ada/inbox/sse";
  auto extra = HttpOpenStream(safety(), req);
  ASSERT_TRUE(extra);
  EXPECT_EQ((*extra)->Status(), 200);
  // The fallback HoldToEnd counts as holding.
  EXPECT_TRUE(svc.WaitHolding("/api/brint/ada/inbox/sse"));
}

TEST(FakeService, AwaitCloseSeesTheClientGo) {
  FakeService svc;
  svc.Sse("/sse", {SseConn().Send("data: x\n\n").AwaitClose(), SseConn().Send("data: y\n\n").AwaitClose()});
  HttpRequest req;
  req.url = svc.BaseURL() + "/sse";
  auto first = HttpOpenStream(safety(), req);
  // Both streams are opened before either is read, so two AwaitClose steps run at the same time.
  auto second = HttpOpenStream(safety(), req);
  ASSERT_TRUE(first && second);
  // Both are read from, and keep getting comment lines while they are open.
  std::string got;
  // Reads until two comment lines have arrived, which shows the loop keeps writing while the
  // client stays connected.
  while (got.find(":\n:\n") == std::string::npos) {
    auto chunk = (*first)->Read();
    ASSERT_TRUE(chunk && !chunk->empty());
    got += *chunk;
  }
  EXPECT_EQ(got.rfind("data: x\n\n:\n", 0), 0u) << got;
  (*first)->Close();
  EXPECT_TRUE(svc.WaitClosed("/sse", 1));
  EXPECT_EQ(svc.Closed("/sse"), 1u);  // the second one is still open
  second->reset();
  // The test expects that resetting the second stream handle closes its connection, which raises
  // the count to two.
  EXPECT_TRUE(svc.WaitClosed("/sse", 2));
}

}  // namespace
}  // namespace vostrel::testing
