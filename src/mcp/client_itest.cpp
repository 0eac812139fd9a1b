/*
 * Runs the MCP client against real HTTP served by a fake service, and checks what the client sent
 * by reading back the recorded requests: their headers, bodies and the Last-Event-ID of each GET.
 * Endpoint bridges the client to the project's own stdio Server, so the ordinary path (initialize,
 * listing, calls, Close, session renewal) meets real server answers. Scripted and the handlers
 * written inside single tests produce answers that server never gives: refused versions, broken or
 * resumable event streams, server requests, looping cursors and 404s during a renewal.
 * ShortClientSettings shrinks the client's global resume and paging settings for one test and
 * restores them when it ends.
 */
#include "mcp/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <set>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "mcp/test_peer.h"
#include "testing/fake_service.h"

namespace vostrel::mcp {
namespace {

using ::testing::HasSubstr;
using vostrel::testing::FakeService;
using vostrel::testing::RecordedRequest;
using vostrel::testing::Reply;
using vostrel::testing::SseConn;

// A streamable-HTTP endpoint at /mcp in front of our own stdio server: each
// POST is handed to the server over its pipes, and what the server writes up
// to the answer comes back as JSON or as an event stream. One session at a
// time; Forget() makes the server side lose it.
class Endpoint {
 public:
  // Members are built in declaration order, so srv_ exists before peer_ wraps it. The peer is
  // started before any handler is registered, so every routed POST finds a running server.
  explicit Endpoint(bool eventStream) : eventStream_(eventStream), srv_(options()), peer_(srv_) {
    peer_.Start();
    svc_.Handle("POST", "/mcp", [this](const RecordedRequest& r) { return post(r); });
    // Only the current session can be ended; any other id gets 404, the same answer a forgotten
    // session would get.
    svc_.Handle("DELETE", "/mcp", [this](const RecordedRequest& r) {
      std::lock_guard g(mu_);
      if (r.Header("Mcp-Session-Id") != session_) return Reply(404, "");
      session_.clear();
      return Reply(200, "");
    });
  }
  // The result of closing the server's input is dropped on purpose; a destructor has no way to
  // report it.
  ~Endpoint() { (void)peer_.CloseInput(); }

  std::string URL() const { return svc_.BaseURL() + "/mcp"; }
  Server& McpServer() { return srv_; }
  FakeService& Service() { return svc_; }
  // Clears the session under mu_, so the next request that carries the old id gets 404 from post,
  // and that 404 is what starts the client's renewal.
  void Forget() {
    std::lock_guard g(mu_);
    session_.clear();
  }
  // Keeps the recorded requests whose JSON body names rpcMethod. A body that fails to parse, such
  // as the empty body of a DELETE, is left out.
  std::vector<RecordedRequest> Requests(std::string_view rpcMethod) {
    std::vector<RecordedRequest> out;
    for (auto& r : svc_.Requests("/mcp")) {
      auto j = base::ParseJson(r.body);
      if (j && j->value("method", "") == rpcMethod) out.push_back(r);
    }
    return out;
  }

 private:
  static ServerOptions options() {
    ServerOptions o;
    o.name = "bridge";
    o.version = "9.9";
    o.instructions = "use the tools";
    return o;
  }

  // The whole exchange runs under mu_, so only one request at a time writes to the server's pipe
  // and reads from it, and answers cannot interleave. Initialize always opens the next numbered
  // session (s-1, then s-2), which replaces the old one. A request with no session id gets 400,
  // and one with a stale id gets 404 with a JSON-RPC error body.
  Reply post(const RecordedRequest& r) {
    std::lock_guard g(mu_);
    auto msg = base::ParseJson(r.body);
    if (!msg) return Reply(400, "bad json");
    std::string method = msg->value("method", "");
    if (method == "initialize") {
      session_ = "s-" + std::to_string(++sessions_);
    } else if (r.Header("Mcp-Session-Id").empty()) {
      return Reply(400, "no session");
    } else if (r.Header("Mcp-Session-Id") != session_) {
      return Reply(404, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})");
    }
    // Messages without an id (notifications and the client's own answers) reach the server, but
    // nothing is read back for them; the reply is 202 with no body.
    peer_.Send(*msg);
    if (!msg->contains("id")) return Reply(202, "");
    // Whatever the server writes before the answer travels along with it.
    std::string sse;
    Json answer;
    // Reads server lines until one carries the request's id. Each line read, the answer included,
    // becomes one SSE event. In JSON mode only the answer is returned, so a list-changed notice
    // written before it is dropped. In stream mode the client gets both events and has to skip the
    // first.
    for (;;) {
      auto line = peer_.Read();
      // A closed pipe yields no line; the 500 ends the request instead of leaving the loop
      // waiting.
      if (!line) return Reply(500, "server said nothing");
      sse += "event: message\ndata: " + base::DumpJson(*line) + "\n\n";
      if (line->contains("id") && (*line)["id"] == (*msg)["id"]) {
        answer = *line;
        break;
      }
    }
    Reply reply = eventStream_ ? Reply(200, sse).ContentType("text/event-stream")
                               : Reply(200, base::DumpJson(answer));
    // Every answer carries the session header, initialize included, and that is how the client
    // learns its session id.
    return reply.Header("Mcp-Session-Id", session_);
  }

  bool eventStream_;
  Server srv_;
  testing::PipePeer peer_;
  FakeService svc_;
  std::mutex mu_;
  std::string session_;
  int sessions_ = 0;
};

ClientOptions clientOptions(const std::string& url) {
  // The bearer header is checked on every kind of request in the tests below: POST, GET and
  // DELETE.
  return ClientOptions{.url = url, .headers = {{"Authorization", "Bearer tok-1"}}, .name = "vostrel-proxy", .version = "2.0.0"};
}

// The handler counts its calls through the reference, so the counter must outlive the tool. It
// echoes the call's arguments as structuredContent, uses the argument "fail" as the error flag and
// adds a fixed _meta. That lets a test check that all four result fields pass through unchanged.
Tool recordingEcho(std::atomic<int>& calls) {
  return Tool{Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
              [&calls](const base::Context&, const Json& p) -> base::Result<Json> {
                calls++;
                Json r = TextResult("echo", p.value("arguments", Json::object()).value("fail", false));
                r["structuredContent"] = p.value("arguments", Json::object());
                r["_meta"] = Json{{"seen", true}};
                return r;
              }};
}

TEST(ClientTest, SpeaksToOurServerOverJsonAndEventStreams) {
  // The same sequence runs once against a plain JSON body and once against an event stream; the
  // client must give identical results for both.
  for (bool eventStream : {false, true}) {
    SCOPED_TRACE(eventStream ? "event stream" : "json");
    Endpoint ep(eventStream);
    std::atomic<int> calls{0};
    ep.McpServer().SetTools({recordingEcho(calls), Tool{Json{{"name", "second"}, {"inputSchema", {{"type", "object"}}}}, nullptr}});
    Client c(clientOptions(ep.URL()));
    auto ctx = base::Context::Background();

    auto init = c.Initialize(ctx);
    ASSERT_TRUE(init) << init.error().What();
    EXPECT_EQ((*init)["protocolVersion"], "2025-11-25");
    EXPECT_EQ((*init)["serverInfo"]["name"], "bridge");
    EXPECT_EQ((*init)["instructions"], "use the tools");

    auto tools = c.ListTools(ctx);
    ASSERT_TRUE(tools) << tools.error().What();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[1]["name"], "second");

    // The list-changed notice lands in the stream before the next answer.
    ep.McpServer().SetTools({recordingEcho(calls)});
    Json args = {{"channel", "ops"}, {"n", 3}, {"fail", true}};
    auto res = c.CallTool(ctx, "echo", args);
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ((*res)["structuredContent"], args);
    EXPECT_EQ((*res)["isError"], true);
    EXPECT_EQ((*res)["_meta"], (Json{{"seen", true}}));
    EXPECT_EQ(calls.load(), 1);

    // The SetTools above removed "second", so the server answers with a JSON-RPC error. The client
    // must turn it into ErrRPC, with both the message and the code in the error text.
    auto bad = c.CallTool(ctx, "second", Json::object());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrRPC));
    EXPECT_THAT(bad.error().What(), HasSubstr("Unknown tool: second"));
    EXPECT_THAT(bad.error().What(), HasSubstr("-32602"));

    // Headers: the bearer everywhere; session and version only after initialize.
    auto inits = ep.Requests("initialize");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(inits[0].Header("Mcp-Session-Id"), "");
    EXPECT_EQ(inits[0].Header("MCP-Protocol-Version"), "");
    EXPECT_THAT(inits[0].Header("Accept"), HasSubstr("text/event-stream"));
    auto initJson = base::ParseJson(inits[0].body);
    EXPECT_EQ((*initJson)["params"]["clientInfo"], (Json{{"name", "vostrel-proxy"}, {"version", "2.0.0"}}));
    // Only the first request of each method is checked; all of them belong to session s-1.
    for (const char* m : {"notifications/initialized", "tools/list", "tools/call"}) {
      SCOPED_TRACE(m);
      auto rs = ep.Requests(m);
      ASSERT_FALSE(rs.empty());
      EXPECT_EQ(rs[0].Header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(rs[0].Header("Mcp-Session-Id"), "s-1");
      EXPECT_EQ(rs[0].Header("MCP-Protocol-Version"), "2025-11-25");
    }

    // Close must send a DELETE for the current session, and it must be the last request recorded.
    c.Close(ctx);
    auto deletes = ep.Service().Requests("/mcp");
    ASSERT_EQ(deletes.back().method, "DELETE");
    EXPECT_EQ(deletes.back().Header("Mcp-Session-Id"), "s-1");
  }
}

TEST(ClientTest, ForgottenSessionIsRenewedOnceAndTheRequestSentAgain) {
  Endpoint ep(true);
  std::atomic<int> calls{0};
  ep.McpServer().SetTools({recordingEcho(calls)});
  Client c(clientOptions(ep.URL()));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Initialize(ctx));
  // From here on every request that carries s-1 gets a 404.
  ep.Forget();

  // Several threads meet the dead session at once: one new session serves all.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Each thread sends its own i and checks that it gets the same i back, so an answer delivered to
  // the wrong caller fails the count.
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      auto r = c.CallTool(ctx, "echo", {{"i", i}});
      if (r && (*r)["structuredContent"]["i"] == i) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(calls.load(), 4);
  auto inits = ep.Requests("initialize");
  // The first initialize plus exactly one renewal: the four threads that saw the 404 share a
  // single new session.
  EXPECT_EQ(inits.size(), 2u);
  // Each recorded call is either a first attempt on s-1 or a resend on s-2; no other session id
  // appears.
  for (auto& r : ep.Requests("tools/call")) {
    if (r.Header("Mcp-Session-Id") == "s-2") continue;
    EXPECT_EQ(r.Header("Mcp-Session-Id"), "s-1");
  }
  // The renewal's initialized notice carries the new id, so the client adopts s-2 before sending
  // it.
  EXPECT_EQ(ep.Requests("notifications/initialized").back().Header("Mcp-Session-Id"), "s-2");
}

// Scripted answers for the failure paths our server never takes.
TEST(ClientTest, RefusesBadAnswers) {
  // Each case fixes the one reply given to every POST, and want is a substring expected in the
  // error of the first call, Initialize.
  struct Case {
    std::string name;
    Reply initialize;
    std::string want;
  };
  auto initResult = [](const std::string& version) {
    return base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", 1},
                               {"result", {{"protocolVersion", version}, {"capabilities", Json::object()},
                                           {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}});
  };
  // The cases, in order: a 401 whose status and body must reach the error text; an unsupported
  // version; a stream with only a notification and no event id, so it cannot be resumed; an HTML
  // body; a result with 200000 nested arrays, which must fail with a byte position instead of
  // being decoded; and a JSON-RPC error answer.
  for (const Case& c : std::vector<Case>{
           {"unauthorized", Reply(401, "unauthorized\n").ContentType("text/plain"), "HTTP 401: unauthorized"},
           {"old protocol", Reply(200, initResult("2023-01-01")), "unsupported protocol version \"2023-01-01\""},
           {"stream without answer",
            Reply(200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n")
                .ContentType("text/event-stream"),
            "ended without an answer"},
           {"not json", Reply(200, "<html>"), "not JSON"},
           {"nested too deep",
            Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}"),
            "answer is not JSON: invalid JSON at byte"},
           {"rpc error", Reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"nope"}})"), "nope"},
       }) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.On("POST", "/mcp", c.initialize);
    Client cl(clientOptions(svc.BaseURL() + "/mcp"));
    auto r = cl.Initialize(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr(c.want));
  }
}

// The server answers initialize with an older version the client accepts. Every later request must
// carry that version, not the client's own.
TEST(ClientTest, AcceptsAnOlderVersionAndSendsItOnward) {
  FakeService svc;
  svc.Handle("POST", "/mcp", [](const RecordedRequest& r) {
    auto j = base::ParseJson(r.body);
    // Notifications, here notifications/initialized, get 202 and no body.
    if (!j->contains("id")) return Reply(202, "");
    if ((*j)["method"] == "initialize") {
      return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", (*j)["id"]},
                                            {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                                        {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}}))
          .Header("Mcp-Session-Id", "abc");
    }
    // One page per request: the cursor is the page number.
    int page = (*j)["params"].contains("cursor") ? std::stoi((*j)["params"]["cursor"].get<std::string>()) : 0;
    Json result = {{"tools", Json::array({Json{{"name", "t" + std::to_string(page)}}})}};
    if (page < 2) result["nextCursor"] = std::to_string(page + 1);
    return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", (*j)["id"]}, {"result", result}}));
  });
  Client c(clientOptions(svc.BaseURL() + "/mcp"));
  auto ctx = base::Context::Background();
  auto init = c.Initialize(ctx);
  ASSERT_TRUE(init) << init.error().What();
  auto tools = c.ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().What();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[2]["name"], "t2");
  auto reqs = svc.Requests("/mcp");
  // 1 initialize + 1 initialized + 3 tools/list pages = 5 requests.
  ASSERT_EQ(reqs.size(), 5u);  // initialize, initialized, three pages
  EXPECT_EQ(reqs.back().Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(reqs.back().Header("Mcp-Session-Id"), "abc");

  // A cancelled context stops the paging.
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(c.ListTools(done));
}

// A tools/call answer is taken apart without decoding its result: the result
// comes back as the server wrote it, on one line, and is still checked as a
// decoder would check it.
TEST(ClientTest, AResultIsHandedOnAsTheServerWroteItOnOneLine) {
  // Text with quotes, escapes, tabs and non-ASCII, large enough to arrive in
  // many pieces.
  std::string big = R"({"content":[{"type":"text","text":")";
  // Each pass adds a JSON-escaped fragment plus raw multibyte bytes, 27 bytes in all, so 40000
  // passes make about 1 MB of text. That is far more than one read of the body, so the client has
  // to assemble the result from many pieces.
  for (int i = 0; i < 40000; i++) big += R"(line \"q\"\t\u00e9 )" "\xE2\x82\xAC" R"( \\n )";
  big += R"("}],"isError":false})";
  // When want is empty, the expected encoded text is result. CallTool's decoded value is compared
  // with result parsed, or with pretty parsed when result is empty.
  struct Case {
    std::string name;
    std::string answer;  // the whole message, with @ID@ for the request's id
    bool eventStream;
    std::string want;    // the result text handed on; empty: as given in `result`
    std::string result;  // the result's text as written in answer
    std::string error;   // when set, the call fails with this
  };
  // CR LF follows the first brace and bare LF the rest. In a stream, "{\r\n  " turns into "{" LF "
  // " and then "{   " (three blanks). In a body, CR and LF each turn into a blank, giving "{    "
  // (four).
  const std::string pretty = "{\r\n  \"content\": [\n    {\"type\": \"text\", \"text\": \"a b\"}\n  ]\n}";
  const std::vector<Case> cases = {
      {"large, in a JSON body", R"({"jsonrpc":"2.0","id":@ID@,"result":)" + big + "}", false, "", big, ""},
      {"large, in an event stream", R"({"result":)" + big + R"(,"id":@ID@, "jsonrpc" : "2.0"})", true, "", big, ""},
      // In an event stream CR LF ends a line and lines are joined with LF;
      // in a JSON body both stay, and each becomes a blank.
      {"pretty-printed, in an event stream", "{\n \"jsonrpc\": \"2.0\",\n \"id\": @ID@,\n \"result\": " + pretty + "\n}\n",
       true, "{   \"content\": [     {\"type\": \"text\", \"text\": \"a b\"}   ] }", "", ""},
      {"pretty-printed, in a JSON body", "{\n \"jsonrpc\": \"2.0\",\n \"id\": @ID@,\n \"result\": " + pretty + "\n}\n",
       false, "{    \"content\": [     {\"type\": \"text\", \"text\": \"a b\"}   ] }", "", ""},
      {"invalid UTF-8 in the result", "{\"jsonrpc\":\"2.0\",\"id\":@ID@,\"result\":{\"t\":\"\xC0\xAF\"}}", true, "",
       "", "not JSON"},
      {"result not an object", R"({"jsonrpc":"2.0","id":@ID@,"result":[1]})", false, "", "", "result is not an object"},
      {"error answer", R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":-32602,"message":"bad args"}})", true, "", "",
       "bad args (code -32602)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    // The handler holds c by reference; that is valid because svc is destroyed at the end of the
    // same loop pass.
    svc.Handle("POST", "/mcp", [&c](const RecordedRequest& r) {
      auto j = base::ParseJson(r.body);
      if (!j->contains("id")) return Reply(202, "");
      std::string id = base::DumpJson((*j)["id"]);
      if ((*j)["method"] == "initialize") {
        return Reply(200, R"({"jsonrpc":"2.0","id":)" + id +
                              R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})");
      }
      std::string msg = c.answer;
      // The client picks the id, so the scripted answer gets the real id only when the request
      // arrives.
      msg.replace(msg.find("@ID@"), 4, id);
      if (!c.eventStream) return Reply(200, msg);
      // Before the answer: a notification, and an answer to another request.
      std::string notice = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
      // An answer with someone else's id comes before ours; the client must pass it over rather
      // than take it as its own.
      std::string other = R"({"jsonrpc":"2.0","id":999999,"result":{"not":"ours"}})";
      // An event's data may span lines; a line break inside the JSON is only whitespace.
      std::string data;
      // Every LF becomes a new data line. SSE joins data lines with LF, so the message is rebuilt
      // with its original breaks.
      for (char ch : msg) data += ch == '\n' ? std::string("\ndata: ") : std::string(1, ch);
      return Reply(200, "data: " + notice + "\n\ndata: " + other + "\n\ndata: " + data + "\n\n")
          .ContentType("text/event-stream");
    });
    Client cl(clientOptions(svc.BaseURL() + "/mcp"));
    auto ctx = base::Context::Background();
    ASSERT_TRUE(cl.Initialize(ctx));
    // Two separate tools/call requests on the same client; the handler answers both identically,
    // so the encoded and decoded forms can be compared.
    auto got = cl.CallToolEncoded(ctx, "t", Json::object());
    auto value = cl.CallTool(ctx, "t", Json::object());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().What(), HasSubstr(c.error));
      ASSERT_FALSE(value);
      EXPECT_THAT(value.error().What(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_TRUE(got->IsEncoded());
    std::string text = std::move(*got).Text();
    EXPECT_EQ(text, c.want.empty() ? c.result : c.want);
    // The encoded text must contain no CR or LF, whatever line ends the server wrote.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(value) << value.error().What();
    EXPECT_EQ(*value, *base::ParseJson(c.result.empty() ? pretty : c.result));
  }
}

// Settings of the client shortened for one test, restored however it ends.
struct ShortClientSettings {
  // Only the delays are set here. The other settings are saved because tests assign them directly
  // and need them restored. The default member initializers run before this body, so the saved
  // values are the originals.
  ShortClientSettings() {
    resumeDelay = std::chrono::milliseconds(5);
    resumeMinDelay = std::chrono::milliseconds(1);
  }
  ~ShortClientSettings() {
    resumeDelay = savedDelay;
    resumeMinDelay = savedMin;
    resumeAttempts = savedAttempts;
    resumeLimit = savedLimit;
    listPageLimit = savedPages;
  }
  std::chrono::milliseconds savedDelay = resumeDelay, savedMin = resumeMinDelay;
  int savedAttempts = resumeAttempts, savedLimit = resumeLimit, savedPages = listPageLimit;
};

// One server-sent event carrying msg (nothing for a null msg), with an id and
// a retry when given, lines ended by `end`.
std::string event(const Json& msg, const std::string& id = "", int retry = -1, const std::string& end = "\n") {
  std::string e;
  if (!id.empty()) e += "id: " + id + end;
  if (retry >= 0) e += "retry: " + std::to_string(retry) + end;
  e += "data: " + (msg.is_null() ? std::string() : base::DumpJson(msg)) + end;
  return e + end;
}

Json answerTo(const Json& id, const std::string& text) {
  // Tests read the text back as content[0].text.
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", TextResult(text)}};
}

// A scripted MCP endpoint at /mcp: initialize opens session "s-1",
// notifications and the client's own answers get 202, every other request is
// answered by onRequest and every GET by onGet (405 when unset).
struct Scripted {
  FakeService svc;
  std::function<Reply(const Json& request)> onRequest;
  std::function<Reply(const RecordedRequest&)> onGet;

  // onRequest is called with no check, so it must be set before the client sends anything after
  // initialize. Posts without an id or without a method get 202; that covers notifications and the
  // client's answers to the server.
  Scripted() {
    svc.Handle("POST", "/mcp", [this](const RecordedRequest& r) {
      auto j = base::ParseJson(r.body);
      if (!j) return Reply(400, "bad json");
      if (!j->contains("id") || !j->contains("method")) return Reply(202, "");
      if ((*j)["method"] == "initialize") {
        return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", (*j)["id"]},
                                              {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                                          {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}}))
            .Header("Mcp-Session-Id", "s-1");
      }
      // Every scripted answer is stamped with s-1, matching the session initialize gave out.
      return onRequest(*j).Header("Mcp-Session-Id", "s-1");
    });
    svc.Handle("GET", "/mcp", [this](const RecordedRequest& r) { return onGet ? onGet(r) : Reply(405, ""); });
    svc.Handle("DELETE", "/mcp", [](const RecordedRequest&) { return Reply(200, ""); });
  }
  std::string URL() const { return svc.BaseURL() + "/mcp"; }
  // The bodies the client posted with this method ("" for its answers).
  std::vector<Json> Posted(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& r : svc.Requests("/mcp")) {
      auto j = base::ParseJson(r.body);
      if (r.method == "POST" && j && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }
  std::vector<RecordedRequest> Gets() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : svc.Requests("/mcp")) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }
};

// The body is left empty because the SseConn script writes the stream.
Reply streamOf(SseConn conn) { return Reply(200, "").Stream(std::move(conn)); }

// A stream closed before the answer is resumed from its last event id after
// the server's delay, within bounds; requests of the server on the way are
// answered; every line end counts.
TEST(ClientTest, ResponseStreamsAreResumedAndServerRequestsAnswered) {
  // The 5 ms delay and 1 ms floor keep the resume waits short; resumeLimit 4 sets the count that
  // the "never bring the answer" case expects.
  ShortClientSettings settings;
  resumeLimit = 4;
  struct Case {
    std::string name;
    std::function<SseConn(const Json& id)> post;                        // the stream of the tools/call POST
    std::function<Reply(int n, const Json& id)> get;                    // the n-th GET (1-based)
    std::string want;                                                  // "" : answered "done"; else the error
    std::vector<std::string> lastEventIds;                             // of the GETs, in order
    std::vector<Json> replies;                                          // what the client answered the server
  };
  // An event with id p1 and a 5 ms retry, then close: the client has an id to resume from, so it
  // must GET.
  auto primed = [](const Json&) { return SseConn().Send(event(nullptr, "p1", 5)).Close(); };
  // The resumed stream carries the answer with a fresh id, which ends the call.
  auto answering = [](int, const Json& id) { return streamOf(SseConn().Send(event(answerTo(id, "done"), "p9"))); };
  std::vector<Case> cases = {
      {"closed after the priming event", primed, answering, "", {"p1"}, {}},
      {"closed again on the resumed stream",
       primed,
       [](int n, const Json& id) {
         if (n == 1) return streamOf(SseConn().Send(event(nullptr, "p2")).Close());
         return streamOf(SseConn().Send(event(answerTo(id, "done"))));
       },
       "", {"p1", "p2"}, {}},
      {"connection broken after an event",
       [](const Json&) { return SseConn().Send(event(nullptr, "p1")).Drop(); }, answering, "", {"p1"}, {}},
      {"bare CR line ends",
       [](const Json& id) { return SseConn().Send(event(nullptr, "p1", -1, "\r") + event(answerTo(id, "done"), "", -1, "\r")); },
       nullptr, "", {}, {}},
      {"server requests on the way",
       [](const Json& id) {
         // A ping must get an empty result. The batch holds a sampling request, which must get
         // method-not-found, and a notification, which gets no answer. That makes two posted
         // replies.
         return SseConn()
             .Send(event(Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}}))
             .Send(event(Json::array({Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "sampling/createMessage"}, {"params", Json::object()}},
                                      Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}}})))
             .Send(event(answerTo(id, "done")));
       },
       nullptr, "", {},
       {Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", Json::object()}},
        Json{{"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", kMethodNotFound}, {"message", "Method not found"}}}}}},
      {"no event id to resume from",
       [](const Json&) { return SseConn().Send(event(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}})).Close(); },
       nullptr, "response stream ended without an answer", {}, {}},
      {"server without resumable streams", primed, [](int, const Json&) { return Reply(405, ""); },
       "resuming the response stream: HTTP 405", {"p1"}, {}},
      {"session forgotten meanwhile", primed, [](int, const Json&) { return Reply(404, "gone"); },
       "resuming the response stream: HTTP 404: gone", {"p1"}, {}},
      {"reconnects failing in a row", primed, [](int, const Json&) { return Reply(503, ""); },
       "resuming the response stream: HTTP 503", {"p1", "p1", "p1"}, {}},
      {"resumed streams that never bring the answer", primed,
       [](int n, const Json&) { return streamOf(SseConn().Send(event(nullptr, "q" + std::to_string(n))).Close()); },
       "after 4 resumptions", {"p1", "q1", "q2", "q3"}, {}},
      {"an answer that is not JSON fails the call",
       [](const Json&) { return SseConn().Send("id: p1\ndata: {\"jsonrpc\":\n\n").Hold(); }, nullptr, "answer is not JSON", {}, {}},
      {"an answer nested too deep fails the call",
       [](const Json& id) {
         std::string deep = std::string(200000, '[') + std::string(200000, ']');
         return SseConn()
             .Send("id: p1\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + base::DumpJson(id) + ",\"result\":{\"x\":" + deep + "}}\n\n")
             .Hold();
       },
       nullptr, "answer is not JSON: invalid JSON at byte", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted ep;
    Json callId;
    std::mutex mu;
    // The call id is stored under mu, because onGet runs in another request and must answer with
    // the same id.
    ep.onRequest = [&](const Json& req) {
      std::lock_guard g(mu);
      callId = req["id"];
      return streamOf(c.post(req["id"]));
    };
    std::atomic<int> gets{0};
    ep.onGet = [&](const RecordedRequest&) {
      int n = ++gets;
      std::lock_guard g(mu);
      return c.get ? c.get(n, callId) : Reply(405, "");
    };
    Client cl(clientOptions(ep.URL()));
    // The 30 s timeout bounds any case in which the client would keep waiting.
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(cl.Initialize(ctx));
    auto r = cl.CallTool(ctx, "slow", Json::object());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ((*r)["content"][0]["text"], "done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), HasSubstr(c.want));
    }
    auto getReqs = ep.Gets();
    std::vector<std::string> ids;
    // Every GET must repeat the session, version, bearer and an Accept limited to event streams.
    for (const auto& g : getReqs) {
      ids.push_back(g.Header("Last-Event-ID"));
      EXPECT_EQ(g.Header("Mcp-Session-Id"), "s-1");
      EXPECT_EQ(g.Header("MCP-Protocol-Version"), "2025-11-25");
      EXPECT_EQ(g.Header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(g.Header("Accept"), "text/event-stream");
    }
    EXPECT_EQ(ids, c.lastEventIds);
    EXPECT_EQ(ep.Posted(""), c.replies);
    // A call that was answered or failed by itself is not cancelled.
    EXPECT_TRUE(ep.Posted("notifications/cancelled").empty());
  }
}

// A call whose context ends while the server has it is cancelled there; one
// that ended before it was sent is never sent.
TEST(ClientTest, ACancelledCallIsCancelledUpstream) {
  Scripted ep;
  // The stream sends one event and then stays open with no answer, so the call stays pending on
  // the server until the context ends.
  ep.onRequest = [](const Json&) { return streamOf(SseConn().Send(event(nullptr, "p1")).Hold()); };
  Client cl(clientOptions(ep.URL()));
  ASSERT_TRUE(cl.Initialize(base::Context::Background()));

  auto ctx = base::Context::Background().WithCancel();
  // Starts as a failure, so the check below cannot pass if the thread never assigns r.
  base::Result<Json> r = base::Fail(base::Error("not run"));
  std::thread caller([&] { r = cl.CallTool(ctx, "post_channel", {{"text", "hi"}}); });
  // Waits until the tools/call POST is held open, so the cancel lands while the server has the
  // call.
  ASSERT_TRUE(ep.svc.WaitHolding("/mcp", 1, std::chrono::seconds(20)));
  ctx.Cancel();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().What();
  auto calls = ep.Posted("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  auto notes = ep.Posted("notifications/cancelled");
  ASSERT_EQ(notes.size(), 1u);
  // The notice must name the very id of the cancelled call, and its reason must be a string.
  EXPECT_EQ(notes[0]["params"]["requestId"], calls[0]["id"]);
  EXPECT_TRUE(notes[0]["params"]["reason"].is_string());
  for (const auto& req : ep.svc.Requests("/mcp")) EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");

  // The context is already cancelled, so the call fails with ErrCanceled and nothing is posted;
  // neither count grows.
  auto gone = cl.CallTool(ctx, "post_channel", {{"text", "again"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrCanceled));
  EXPECT_EQ(ep.Posted("tools/call").size(), 1u);
  EXPECT_EQ(ep.Posted("notifications/cancelled").size(), 1u);
}

TEST(ClientTest, ToolListingsEndOnAnyRepeatedCursorAndAtThePageLimit) {
  ShortClientSettings settings;
  // With a limit of 5, a fifth page that names a next cursor is an error, while five pages that
  // end are accepted.
  listPageLimit = 5;
  struct Case {
    std::string name;
    std::function<std::string(const std::string& cursor)> next;  // "" ends the listing
    std::string want;
    std::size_t pages;
  };
  std::vector<Case> cases = {
      {"three cursors in a cycle",
       [](const std::string& c) { return c.empty() ? "a" : c == "a" ? "b" : c == "b" ? "c" : "a"; },
       "tools/list: the server repeated a cursor", 4},
      {"the same cursor at once", [](const std::string&) { return "a"; }, "tools/list: the server repeated a cursor", 2},
      {"cursors without end", [](const std::string& c) { return c + "x"; }, "tools/list: more than 5 pages", 5},
      {"five pages are fine", [](const std::string& c) { return c.size() < 4 ? c + "x" : ""; }, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted ep;
    ep.onRequest = [&](const Json& req) {
      std::string cursor = req["params"].value("cursor", "");
      Json result = {{"tools", Json::array({Json{{"name", "t" + cursor}}})}};
      if (auto n = c.next(cursor); !n.empty()) result["nextCursor"] = n;
      return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}));
    };
    Client cl(clientOptions(ep.URL()));
    ASSERT_TRUE(cl.Initialize(base::Context::Background()));
    auto tools = cl.ListTools(base::Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(tools) << tools.error().What();
      EXPECT_EQ(tools->size(), c.pages);
    } else {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().What(), c.want);
    }
    // The post count shows that the client stops as soon as it sees the repeated cursor or passes
    // the limit.
    EXPECT_EQ(ep.Posted("tools/list").size(), c.pages);
  }
}

// Sessions the client opened but will not use are ended on the server.
TEST(ClientTest, SessionsOfARefusedInitializeAreEnded) {
  // Every initialize reply hands out session s-refused; the client must end that session whichever
  // way it refuses it.
  auto initWith = [](const std::string& version) {
    return [version](const Json& id) {
      return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id},
                                            {"result", {{"protocolVersion", version}, {"capabilities", Json::object()},
                                                        {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}}))
          .Header("Mcp-Session-Id", "s-refused");
    };
  };
  struct Case {
    std::string name;
    std::function<Reply(const Json& id)> initialize;
    int initializedStatus;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unsupported version", initWith("2023-01-01"), 202, "unsupported protocol version"},
      {"initialized notice refused", initWith("2025-11-25"), 500, "notifications/initialized: HTTP 500"},
      {"error answer",
       [](const Json& id) {
         return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32600}, {"message", "nope"}}}}))
             .Header("Mcp-Session-Id", "s-refused");
       },
       202, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.Handle("POST", "/mcp", [&](const RecordedRequest& r) {
      auto j = base::ParseJson(r.body);
      if (j->value("method", "") == "initialize") return c.initialize((*j)["id"]);
      // The only other POST is the initialized notice; it gets the status the case chooses.
      return Reply(c.initializedStatus, "");
    });
    svc.On("DELETE", "/mcp", Reply(200, ""));
    Client cl(clientOptions(svc.BaseURL() + "/mcp"));
    auto r = cl.Initialize(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr(c.want));
    auto reqs = svc.Requests("/mcp");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "DELETE");
    EXPECT_EQ(reqs.back().Header("Mcp-Session-Id"), "s-refused");
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer tok-1");
  }
}

// Close while a renewal is opening a new session: the new one is ended too,
// and the call that needed it fails instead of going on after Close.
TEST(ClientTest, ACloseDuringARenewalEndsTheRenewedSession) {
  FakeService svc;
  std::mutex mu;
  std::condition_variable cv;
  int sessions = 0;
  bool renewing = false, letRenewalGo = false;
  std::set<std::string> live;
  // The second initialize, which is the renewal, blocks inside the handler. cv.wait releases mu
  // while it waits, so the test thread and the DELETE handler can still take the lock.
  svc.Handle("POST", "/mcp", [&](const RecordedRequest& r) {
    auto j = base::ParseJson(r.body);
    std::string method = j->value("method", "");
    std::unique_lock lk(mu);
    if (method == "initialize") {
      std::string id = "s-" + std::to_string(++sessions);
      if (sessions == 2) {
        renewing = true;
        cv.notify_all();
        cv.wait(lk, [&] { return letRenewalGo; });
      }
      // live holds every session the server has opened and not yet seen ended.
      live.insert(id);
      return Reply(200, base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", (*j)["id"]},
                                            {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                                        {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}}))
          .Header("Mcp-Session-Id", id);
    }
    if (!j->contains("id")) return Reply(202, "");
    // The first session is forgotten as soon as it is used.
    if (r.Header("Mcp-Session-Id") == "s-1") return Reply(404, "");
    return Reply(200, base::DumpJson(answerTo((*j)["id"], "late")));
  });
  svc.Handle("DELETE", "/mcp", [&](const RecordedRequest& r) {
    std::lock_guard g(mu);
    return Reply(live.erase(r.Header("Mcp-Session-Id")) > 0 ? 200 : 404, "");
  });

  Client cl(clientOptions(svc.BaseURL() + "/mcp"));
  ASSERT_TRUE(cl.Initialize(base::Context::Background()));
  {
    std::lock_guard g(mu);
    // The server has forgotten s-1, so afterwards live holds only sessions the client must end.
    live.erase("s-1");  // forgotten by the server
  }
  base::Result<Json> r = base::Fail(base::Error("not run"));
  std::thread caller([&] { r = cl.CallTool(base::Context::Background(), "echo", Json::object()); });
  {
    std::unique_lock lk(mu);
    // Waits until the renewal's initialize is blocked in the handler.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return renewing; }));
  }
  // Close has to return while the renewal is still blocked, because the renewal is released only
  // after Close returns.
  cl.Close(base::Context::Background());
  {
    std::lock_guard g(mu);
    letRenewalGo = true;
  }
  cv.notify_all();
  caller.join();
  ASSERT_FALSE(r);
  // After the renewal opens s-2, the client sees it was closed; the call fails instead of being
  // resent.
  EXPECT_TRUE(base::Is(r.error(), ErrClientClosed)) << r.error().What();
  std::lock_guard g(mu);
  // The streamed name is evaluated only when the expectation fails, so begin() is dereferenced
  // only when the set is not empty.
  EXPECT_TRUE(live.empty()) << *live.begin();
  auto last = svc.Requests("/mcp").back();
  EXPECT_EQ(last.method, "DELETE");
  // The session the renewal opened after Close is ended with a DELETE of its own.
  EXPECT_EQ(last.Header("Mcp-Session-Id"), "s-2");
}

}  // namespace
}  // namespace vostrel::mcp
