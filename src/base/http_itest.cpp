#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "testing/fake_service.h"
#include "testing/fds.h"
#include "testing/tempdir.h"

namespace vostrel::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vostrel::testing::FakeService;
using vostrel::testing::Reply;
using vostrel::testing::ScopedEnv;
using vostrel::testing::SseConn;

// Bounds what a test can wait on if the code under test ignores its context:
// a regression fails the test instead of hanging it.
Context safety() { return Context::Background().WithTimeout(std::chrono::seconds(30)); }

// A request that the test must not wait on for ever if the code under test
// ignores its context.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(30);
  return r;
}

TEST(HttpDo, SendsHeadersAndReadsTheResponse) {
  FakeService svc;
  svc.On("GET", "/api/agents/ada/seat", Reply(200, R"({"runs_on":"mac"})").Header("X-Trace", "t-1"));
  auto req = get(svc.BaseURL() + "/api/agents/ada/seat?verbose=1");
  req.headers = {{"Authorization", "Bearer tok.en.x"}, {"Accept", "application/json"}, {"X-Empty", ""}};

  auto res = HttpDo(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"runs_on":"mac"})");
  EXPECT_EQ(res->Header("x-trace"), "t-1");
  EXPECT_EQ(res->Header("Content-Type"), "application/json");

  auto seen = svc.WaitRequest("/api/agents/ada/seat");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->query, "verbose=1");
  EXPECT_EQ(seen->Header("Authorization"), "Bearer tok.en.x");
  EXPECT_EQ(seen->Header("Accept"), "application/json");
  EXPECT_EQ(seen->Header("X-Empty"), "");
  EXPECT_EQ(seen->Header("Expect"), "");
}

TEST(HttpDo, SendsMethodAndBody) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;
  };
  std::vector<Case> cases = {
      {"POST", R"({"id":"f1","status":"ok"})", "application/json"},
      {"POST", std::string(70000, 'x'), "text/plain"},  // large enough that curl would ask for 100-continue
      {"PUT", "put-body", "text/plain"},
      {"PATCH", "{}", "application/json"},
      {"DELETE", "", ""},
      {"POST", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    FakeService svc;
    svc.On(c.method, "/api/actuator/ack", Reply(202, "ok"));
    auto req = get(svc.BaseURL() + "/api/actuator/ack");
    req.method = c.method;
    req.body = c.body;
    if (!c.contentType.empty()) req.headers = {{"Content-Type", c.contentType}};
    auto res = HttpDo(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, 202);
    auto seen = svc.WaitRequest("/api/actuator/ack");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, c.method);
    EXPECT_EQ(seen->body, c.body);
    EXPECT_EQ(seen->Header("Content-Type"), c.contentType);
  }
}

TEST(HttpDo, AnyStatusIsAResponse) {
  FakeService svc;
  svc.On("GET", "/boom", Reply(500, "internal").ContentType("text/plain"));
  svc.On("GET", "/gone", Reply(401));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/boom", 500, "internal"}, {"/gone", 401, ""}, {"/nowhere", 404, ""}}) {
    SCOPED_TRACE(c.path);
    auto res = HttpDo(Context::Background(), get(svc.BaseURL() + c.path));
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST(HttpDo, DoesNotFollowRedirects) {
  FakeService svc;
  svc.On("GET", "/api/sessions/lease", Reply(302).Header("Location", svc.BaseURL() + "/elsewhere"));
  svc.On("GET", "/elsewhere", Reply(200, "followed"));
  auto req = get(svc.BaseURL() + "/api/sessions/lease");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto res = HttpDo(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(svc.Count("/elsewhere"), 0u);
}

TEST(HttpDo, DeadlineFromRequestOrContext) {
  FakeService svc;
  // Longer than any test may take: the service cuts it short when it stops.
  svc.On("GET", "/slow", Reply(200, "late").Delay(std::chrono::minutes(5)));
  struct Case {
    const char* name;
    std::chrono::milliseconds requestTimeout;
    std::optional<std::chrono::milliseconds> contextTimeout;
  };
  for (const auto& c : std::vector<Case>{{"request", std::chrono::milliseconds(100), std::nullopt},
                                         {"context", std::chrono::seconds(0), std::chrono::milliseconds(100)},
                                         {"context earlier", std::chrono::seconds(60), std::chrono::milliseconds(100)},
                                         {"request earlier", std::chrono::milliseconds(100), std::chrono::seconds(60)}}) {
    SCOPED_TRACE(c.name);
    auto ctx = c.contextTimeout ? Context::Background().WithTimeout(*c.contextTimeout) : Context::Background();
    HttpRequest req;
    req.url = svc.BaseURL() + "/slow";
    req.timeout = c.requestTimeout;
    auto res = HttpDo(ctx, req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().What();
    EXPECT_THAT(res.error().What(), HasSubstr("Get \"" + svc.BaseURL() + "/slow\""));
  }
}

TEST(HttpDo, CancelAbortsASlowBody) {
  FakeService svc;
  svc.Sse("/download", {SseConn().Send("first part of the body").Hold()});
  auto ctx = safety().WithCancel();
  std::jthread canceller([&] {
    svc.WaitHolding("/download");
    ctx.Cancel();
  });
  auto res = HttpDo(ctx, get(svc.BaseURL() + "/download"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().What();
}

TEST(HttpDo, AlreadyCancelledContextSendsNothing) {
  FakeService svc;
  auto ctx = safety().WithCancel();
  ctx.Cancel();
  auto res = HttpDo(ctx, get(svc.BaseURL() + "/x"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_EQ(svc.Requests().size(), 0u);
}

TEST(HttpDo, BodyCap) {
  FakeService svc;
  std::string body(10000, 'b');
  svc.On("GET", "/big", Reply(200, body).ContentType("text/plain"));
  struct Case {
    std::size_t max;
    bool truncate;
    bool ok;
    std::size_t got;
  };
  for (const auto& c : std::vector<Case>{{10000, false, true, 10000},
                                         {9999, false, false, 0},
                                         {512, true, true, 512},
                                         {20000, true, true, 10000}}) {
    SCOPED_TRACE(std::to_string(c.max) + (c.truncate ? " truncate" : ""));
    auto req = get(svc.BaseURL() + "/big");
    req.maxBody = c.max;
    req.truncateBody = c.truncate;
    auto res = HttpDo(Context::Background(), req);
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().What());
    if (c.ok) {
      EXPECT_EQ(res->body, body.substr(0, c.got));
    } else {
      EXPECT_TRUE(Is(res.error(), ErrBodyTooLarge)) << res.error().What();
    }
  }
}

TEST(HttpDo, ErrorsCarryNoSecrets) {
  // Port 1 on loopback: nothing listens there, the connection is refused.
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
    const char* proxy;
    std::string shown;  // what the error names instead
  };
  std::vector<Case> cases = {
      {"user-info, query and bearer", "http://http:pa55word@127.0.0.1:1/api/x?token=s3cret#frag",
       {{"Authorization", "Bearer s3cret-hdr"}}, nullptr, "Get \"http://127.0.0.1:1/api/x\""},
      {"header splitting", "http://127.0.0.1:1/api/x", {{"Authorization", "Bearer a\r\nX-Injected: s3cret"}}, nullptr,
       "Authorization"},
      {"proxy password", "http://service.invalid/api/x", {}, "http://proxyuser:pa55word@127.0.0.1:1",
       "Get \"http://service.invalid/api/x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv lower("http_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", c.proxy);
    auto req = get(c.url);
    req.headers = c.headers;
    auto res = HttpDo(Context::Background(), req);
    ASSERT_FALSE(res);
    auto text = res.error().What();
    EXPECT_THAT(text, HasSubstr(c.shown));
    for (const char* secret : {"pa55word", "s3cret", "proxyuser", "frag"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST(HttpDo, RefusesOtherSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    auto res = HttpDo(Context::Background(), get(url));
    EXPECT_FALSE(res);
  }
}

TEST(HttpDo, LoopbackNeverUsesAProxy) {
  FakeService svc;
  svc.On("GET", "/health", Reply(200, "up"));
  ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:1");
  ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
  ScopedEnv d("NO_PROXY", nullptr);
  ScopedEnv e("no_proxy", nullptr);
  for (const auto& base : {svc.BaseURL(), "http://localhost:" + std::to_string(svc.Port())}) {
    SCOPED_TRACE(base);
    auto res = HttpDo(Context::Background(), get(base + "/health"));
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(res->body, "up");
  }
}

TEST(HttpDo, OtherHostsGoThroughTheProxyInEitherSpelling) {
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(var);
    FakeService proxy;
    proxy.On("GET", "/api/x", Reply(200, "via proxy"));
    ScopedEnv lower("http_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", nullptr);
    ScopedEnv set(var, proxy.BaseURL().c_str());
    // A name that never resolves: the request can only succeed through the proxy.
    auto res = HttpDo(Context::Background(), get("http://service.invalid/api/x"));
    ASSERT_TRUE(res) << res.error().What();
    auto seen = proxy.WaitRequest("/api/x");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "http://service.invalid/api/x");
  }
}

TEST(HttpDo, MultipartUpload) {
  FakeService svc;
  svc.On("POST", "/api/files", Reply(200, R"({"id":"f_abcdefabcdef"})"));
  auto req = get(svc.BaseURL() + "/api/files");
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer t"}};
  std::string content("line one\n\0binary\xff", 18);
  req.multipart = {HttpFormPart{"file", "notes.md", "application/octet-stream", content}};
  auto res = HttpDo(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().What();
  auto seen = svc.WaitRequest("/api/files");
  ASSERT_TRUE(seen);
  EXPECT_THAT(seen->Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(seen->parts.size(), 1u);
  EXPECT_EQ(seen->parts[0].name, "file");
  EXPECT_EQ(seen->parts[0].filename, "notes.md");
  EXPECT_EQ(seen->parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(seen->parts[0].data, content);
}

// Reads until the clean end; fails the test on an error.
std::string readAll(HttpStream& s) {
  std::string all;
  for (;;) {
    auto chunk = s.Read();
    EXPECT_TRUE(chunk) << chunk.error().What();
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
  }
}

TEST(HttpStream, ReadsChunksAsTheyArrive) {
  FakeService svc;
  std::string first = "event: action\ndata: {\"id\":\"a\"}\nid: 1\n\n";
  std::string second = ": keepalive\n\n";
  svc.Sse("/api/actuator/me/sse", {SseConn().Send(first).Hold().Pause(std::chrono::milliseconds(20)).Send(second)});
  auto req = get(svc.BaseURL() + "/api/actuator/me/sse");
  req.headers = {{"Accept", "text/event-stream"}, {"Last-Event-ID", "7"}};
  auto s = HttpOpenStream(safety(), req);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)->Status(), 200);
  EXPECT_EQ(HeaderValue((*s)->ResponseHeaders(), "content-type"), "text/event-stream");

  auto chunk = (*s)->Read();
  ASSERT_TRUE(chunk) << chunk.error().What();
  EXPECT_EQ(*chunk, first);  // the rest is not even sent before Release
  svc.Release("/api/actuator/me/sse");
  EXPECT_EQ(readAll(**s), second);
  auto after = (*s)->Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");

  auto seen = svc.WaitRequest("/api/actuator/me/sse");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Last-Event-ID"), "7");
  EXPECT_EQ(seen->Header("Accept"), "text/event-stream");
}

// Reading into the caller's buffer gives the same bytes as Read, a read
// mixed with it included, and tells the clean end apart.
TEST(HttpStream, ReadIntoABufferGivesTheSameBytes) {
  FakeService svc;
  std::string first = "data: one\n\n";
  std::string big(300 << 10, 'b');
  svc.Sse("/s", {SseConn().Send(first).Hold().Send("data: " + big + "\n\n").Send(": tail\n\n")});
  auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/s"));
  ASSERT_TRUE(s) << s.error().What();
  std::string buf = "kept:";
  auto more = (*s)->ReadAppend(buf);
  ASSERT_TRUE(more) << more.error().What();
  EXPECT_TRUE(*more);
  EXPECT_EQ(buf, "kept:" + first);
  svc.Release("/s");
  auto piece = (*s)->Read();
  ASSERT_TRUE(piece) << piece.error().What();
  std::string rest = *piece;
  for (;;) {
    auto r = (*s)->ReadAppend(rest);
    ASSERT_TRUE(r) << r.error().What();
    if (!*r) break;
  }
  EXPECT_EQ(rest, "data: " + big + "\n\n: tail\n\n");
  auto after = (*s)->ReadAppend(rest);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(HttpStream, PlainAnswerInsteadOfAStream) {
  FakeService svc;
  svc.Sse("/feed/general/sse", {SseConn::Plain(401, "unauthorized")});
  auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/feed/general/sse"));
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)->Status(), 401);
  EXPECT_EQ(readAll(**s), "unauthorized");
}

TEST(HttpStream, BrokenConnectionIsAnErrorNotAnEnd) {
  FakeService svc;
  svc.Sse("/sse", {SseConn().Send("data: x\n\n").Drop()});
  auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/sse"));
  ASSERT_TRUE(s) << s.error().What();
  std::string got;
  Result<std::string> chunk;
  while ((chunk = (*s)->Read()) && !chunk->empty()) got += *chunk;
  EXPECT_EQ(got, "data: x\n\n");
  EXPECT_FALSE(chunk) << "a dropped connection read as a clean end";
}

TEST(HttpStream, CloseOrCancelUnblocksARead) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    FakeService svc;
    svc.Sse("/sse", {SseConn().Send(": hi\n\n").Hold()});
    auto ctx = safety().WithCancel();
    auto s = HttpOpenStream(ctx, get(svc.BaseURL() + "/sse"));
    ASSERT_TRUE(s) << s.error().What();
    auto first = (*s)->Read();
    ASSERT_TRUE(first);
    std::jthread stopper([&] {
      svc.WaitHolding("/sse");
      if (cancel) {
        ctx.Cancel();
      } else {
        (*s)->Close();
      }
    });
    auto blocked = (*s)->Read();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(Is(blocked.error(), cancel ? ErrCanceled : ErrStreamClosed)) << blocked.error().What();
    stopper.join();
    EXPECT_FALSE((*s)->Read());  // stays ended
  }
}

TEST(HttpStream, TimeoutBoundsOnlyTheHeaders) {
  FakeService svc;
  svc.On("GET", "/slow-headers", Reply(200).Delay(std::chrono::minutes(5)));
  svc.Sse("/sse", {SseConn().Send("a").Hold().Send("b").Close()});

  HttpRequest req;
  req.url = svc.BaseURL() + "/slow-headers";
  req.timeout = std::chrono::milliseconds(100);
  auto s = HttpOpenStream(safety(), req);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().What();

  // Long enough for the headers on a loaded machine; the body is held until
  // the limit has passed, and must still arrive whole.
  req.url = svc.BaseURL() + "/sse";
  req.timeout = std::chrono::seconds(2);
  auto opened = std::chrono::steady_clock::now();
  auto ok = HttpOpenStream(safety(), req);
  ASSERT_TRUE(ok) << ok.error().What();
  auto first = (*ok)->Read();
  ASSERT_TRUE(first) << first.error().What();
  std::this_thread::sleep_until(opened + req.timeout + std::chrono::milliseconds(200));
  svc.Release("/sse");
  EXPECT_EQ(*first + readAll(**ok), "ab");
}

TEST(HttpStream, CloseWithoutAReaderDropsTheConnection) {
  FakeService svc;
  svc.Sse("/sse", {SseConn().Send(": hi\n\n").Hold()});
  auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/sse"));
  ASSERT_TRUE(s) << s.error().What();
  (*s)->Close();
  auto r = (*s)->Read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStreamClosed));
}

TEST(HttpStream, ItsConnectionIsCloseOnExec) {
  FakeService svc;
  svc.Sse("/sse", {SseConn().Send(": hi\n\n").Hold()});
  auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/sse"));
  ASSERT_TRUE(s) << s.error().What();
  // The descriptor of the connection is the one whose peer is the service.
  std::vector<int> toService;
  for (int fd : testing::OpenDescriptors()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == svc.Port()) {
      toService.push_back(fd);
    }
  }
  ASSERT_EQ(toService.size(), 1u);
  EXPECT_NE(::fcntl(toService[0], F_GETFD) & FD_CLOEXEC, 0) << "fd " << toService[0];
  (*s)->Close();
}

// The one-time set-up running on its own thread while the first requests of
// the process start from others: every request waits for it and succeeds.
TEST(HttpWarmUp, FirstRequestsBesideItSucceed) {
  FakeService svc;
  svc.On("GET", "/x", Reply(200, "x"));
  HttpWarmUp();
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&] {
      auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/x"));
      if (res && res->status == 200 && res->body == "x") ok++;
    });
  }
  callers.clear();
  EXPECT_EQ(ok.load(), 4);
}

// Sets a pool setting for the test's lifetime.
template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T& setting, T value) : setting_(setting), saved_(std::exchange(setting, value)) {}
  ~ScopedSetting() { setting_ = saved_; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& setting_;
  T saved_;
};

// The client port of every request to path, in arrival order.
std::vector<int> portsOf(const FakeService& svc, const std::string& path) {
  std::vector<int> out;
  for (const auto& r : svc.Requests(path)) out.push_back(r.remotePort);
  return out;
}

TEST(HttpPool, RequestsToOneHostShareAConnection) {
  FakeService svc({.keepAlive = true});
  svc.On("GET", "/api/sessions/lease", Reply(200, "{}"));
  svc.On("POST", "/api/actuator/ack", Reply(202, "ok"));
  for (int i = 0; i < 4; i++) {
    auto req = get(svc.BaseURL() + (i % 2 == 0 ? "/api/sessions/lease" : "/api/actuator/ack"));
    if (i % 2 == 1) {
      req.method = "POST";
      req.body = R"({"id":"f1"})";
    }
    auto res = HttpDo(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().What();
  }
  std::set<int> ports;
  for (const auto& r : svc.Requests()) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "each request opened a connection of its own";
}

TEST(HttpPool, ConcurrentRequestsOpenConnectionsThatLaterOnesReuse) {
  FakeService svc({.keepAlive = true});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kConcurrent = 3;
  // The first three answers wait until all three requests are in: they are
  // in flight together, on three connections.
  svc.Handle("GET", "/x", [&](const testing::RecordedRequest&) {
    std::unique_lock l(mu);
    if (++arrived <= kConcurrent) {
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [&] { return arrived >= kConcurrent; });
    }
    return Reply(200, "x");
  });
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kConcurrent; i++) {
      callers.emplace_back([&] {
        auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/x"));
        EXPECT_TRUE(res) << res.error().What();
      });
    }
  }
  auto first = portsOf(svc, "/x");
  std::set<int> opened(first.begin(), first.end());
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kConcurrent));
  for (int i = 0; i < 2 * kConcurrent; i++) {
    auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/x"));
    ASSERT_TRUE(res) << res.error().What();
  }
  auto all = portsOf(svc, "/x");
  for (std::size_t i = kConcurrent; i < all.size(); i++) {
    EXPECT_TRUE(opened.contains(all[i])) << "request " << i << " opened a new connection";
  }
}

TEST(HttpPool, AStreamLeftBeforeItsEndTakesItsConnectionAlong) {
  enum class Leave { ReadToEnd, Close, CloseAfterEnding, CloseAfterHeld, CloseAtOnceAfterEndArrived };
  struct Case {
    const char* name;
    Leave leave;
    bool reused;  // the next request goes over the stream's connection
  };
  for (const auto& c : std::vector<Case>{{"read to its end", Leave::ReadToEnd, true},
                                         {"closed while open", Leave::Close, false},
                                         {"closed after an end that came", Leave::CloseAfterEnding, true},
                                         {"closed after waiting for an end that never came", Leave::CloseAfterHeld,
                                          false},
                                         {"closed without waiting, its end already arrived unread",
                                          Leave::CloseAtOnceAfterEndArrived, true}}) {
    SCOPED_TRACE(c.name);
    FakeService svc({.keepAlive = true});
    svc.On("GET", "/next", Reply(200, "{}"));
    auto conn = SseConn().Send("data: {\"id\":1}\n\n");
    if (c.leave == Leave::CloseAfterEnding) conn.Pause(std::chrono::milliseconds(50));
    if (c.leave == Leave::Close || c.leave == Leave::CloseAfterHeld || c.leave == Leave::CloseAtOnceAfterEndArrived) {
      conn.Hold();
    }
    svc.Sse("/stream", {conn});

    auto s = HttpOpenStream(safety(), get(svc.BaseURL() + "/stream"));
    ASSERT_TRUE(s) << s.error().What();
    auto first = (*s)->Read();
    ASSERT_TRUE(first) << first.error().What();
    switch (c.leave) {
      case Leave::ReadToEnd:
        readAll(**s);
        break;
      case Leave::Close:
        (*s)->Close();
        break;
      case Leave::CloseAfterEnding:
        (*s)->CloseAfter(std::chrono::seconds(30));
        break;
      case Leave::CloseAfterHeld:
        ASSERT_TRUE(svc.WaitHolding("/stream"));
        (*s)->CloseAfter(std::chrono::milliseconds(50));
        break;
      case Leave::CloseAtOnceAfterEndArrived: {
        ASSERT_TRUE(svc.WaitHolding("/stream"));
        svc.Release("/stream");
        // The end is in the socket's buffer, unread, when the reader leaves.
        auto req = svc.WaitRequest("/stream");
        ASSERT_TRUE(req);
        int fd = -1;
        for (int open : testing::OpenDescriptors()) {
          sockaddr_in local{};
          socklen_t len = sizeof local;
          if (::getsockname(open, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
              ntohs(local.sin_port) == req->remotePort) {
            fd = open;
          }
        }
        ASSERT_GE(fd, 0) << "the stream's connection was not found";
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the end never arrived";
        (*s)->CloseAfter(std::chrono::milliseconds(0));
        break;
      }
    }
    s->reset();
    auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/next"));
    ASSERT_TRUE(res) << res.error().What();
    auto stream = svc.WaitRequest("/stream");
    auto next = svc.WaitRequest("/next");
    ASSERT_TRUE(stream && next);
    EXPECT_EQ(next->remotePort == stream->remotePort, c.reused);
  }
}

TEST(HttpPool, WhatItKeepsOpenIsCloseOnExec) {
  FakeService svc({.keepAlive = true});
  svc.On("GET", "/x", Reply(200, "x"));
  // The service drops a connection idle for a second: on a machine so loaded
  // that this happens before the pool takes it, the next request tries again.
  std::size_t kept = 0;
  for (int attempt = 0; attempt < 3 && kept == 0; ++attempt) {
    auto before = testing::OpenDescriptors();
    auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/x"));
    ASSERT_TRUE(res) << res.error().What();
    for (int fd : testing::OpenDescriptors()) {
      if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
      // The service's end of the connection lives in this process too.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
          ntohs(local.sin_port) == svc.Port()) {
        continue;
      }
      kept++;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    }
  }
  EXPECT_GT(kept, 0u) << "the idle connection was not kept";
}

TEST(HttpPool, IdleBoundsLetConnectionsGo) {
  struct Case {
    const char* name;
    std::size_t perHost;
    std::chrono::milliseconds timeout;
  };
  for (const auto& c : std::vector<Case>{{"none kept per host", 0, std::chrono::seconds(90)},
                                         {"no idle time", 16, std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.name);
    ScopedSetting perHost(httpIdlePerHost, c.perHost);
    ScopedSetting timeout(httpIdleTimeout, c.timeout);
    FakeService svc({.keepAlive = true});
    svc.On("GET", "/x", Reply(200, "x"));
    for (int i = 0; i < 3; i++) {
      auto res = HttpDo(Context::Background(), get(svc.BaseURL() + "/x"));
      ASSERT_TRUE(res) << res.error().What();
    }
    auto ports = portsOf(svc, "/x");
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);
  }
}

}  // namespace
}  // namespace vostrel::base
