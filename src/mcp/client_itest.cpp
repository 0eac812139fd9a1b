#include "mcp/client.h"

#include <atomic>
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

// A streamable-HTTP endpoint at /mcp in front of our own stdio server: each
// POST is handed to the server over its pipes, and what the server writes up
// to the answer comes back as JSON or as an event stream. One session at a
// time; Forget() makes the server side lose it.
class Endpoint {
 public:
  explicit Endpoint(bool eventStream) : eventStream_(eventStream), srv_(options()), peer_(srv_) {
    peer_.Start();
    svc_.Handle("POST", "/mcp", [this](const RecordedRequest& r) { return post(r); });
    svc_.Handle("DELETE", "/mcp", [this](const RecordedRequest& r) {
      std::lock_guard g(mu_);
      if (r.Header("Mcp-Session-Id") != session_) return Reply(404, "");
      session_.clear();
      return Reply(200, "");
    });
  }
  ~Endpoint() { (void)peer_.CloseInput(); }

  std::string URL() const { return svc_.BaseURL() + "/mcp"; }
  Server& McpServer() { return srv_; }
  FakeService& Service() { return svc_; }
  void Forget() {
    std::lock_guard g(mu_);
    session_.clear();
  }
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
    peer_.Send(*msg);
    if (!msg->contains("id")) return Reply(202, "");
    // Whatever the server writes before the answer travels along with it.
    std::string sse;
    Json answer;
    for (;;) {
      auto line = peer_.Read();
      if (!line) return Reply(500, "server said nothing");
      sse += "event: message\ndata: " + base::DumpJson(*line) + "\n\n";
      if (line->contains("id") && (*line)["id"] == (*msg)["id"]) {
        answer = *line;
        break;
      }
    }
    Reply reply = eventStream_ ? Reply(200, sse).ContentType("text/event-stream")
                               : Reply(200, base::DumpJson(answer));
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
  return ClientOptions{.url = url, .headers = {{"Authorization", "Bearer tok-1"}}, .name = "vostrel-proxy", .version = "2.0.0"};
}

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
    for (const char* m : {"notifications/initialized", "tools/list", "tools/call"}) {
      SCOPED_TRACE(m);
      auto rs = ep.Requests(m);
      ASSERT_FALSE(rs.empty());
      EXPECT_EQ(rs[0].Header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(rs[0].Header("Mcp-Session-Id"), "s-1");
      EXPECT_EQ(rs[0].Header("MCP-Protocol-Version"), "2025-11-25");
    }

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
  ep.Forget();

  // Several threads meet the dead session at once: one new session serves all.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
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
  EXPECT_EQ(inits.size(), 2u);
  for (auto& r : ep.Requests("tools/call")) {
    if (r.Header("Mcp-Session-Id") == "s-2") continue;
    EXPECT_EQ(r.Header("Mcp-Session-Id"), "s-1");
  }
  EXPECT_EQ(ep.Requests("notifications/initialized").back().Header("Mcp-Session-Id"), "s-2");
}

// Scripted answers for the failure paths our server never takes.
TEST(ClientTest, RefusesBadAnswers) {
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
  for (const Case& c : std::vector<Case>{
           {"unauthorized", Reply(401, "unauthorized\n").ContentType("text/plain"), "HTTP 401: unauthorized"},
           {"old protocol", Reply(200, initResult("2023-01-01")), "unsupported protocol version \"2023-01-01\""},
           {"stream without answer",
            Reply(200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n")
                .ContentType("text/event-stream"),
            "ended without an answer"},
           {"not json", Reply(200, "<html>"), "not JSON"},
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

TEST(ClientTest, AcceptsAnOlderVersionAndSendsItOnward) {
  FakeService svc;
  svc.Handle("POST", "/mcp", [](const RecordedRequest& r) {
    auto j = base::ParseJson(r.body);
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
  ASSERT_EQ(reqs.size(), 5u);  // initialize, initialized, three pages
  EXPECT_EQ(reqs.back().Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(reqs.back().Header("Mcp-Session-Id"), "abc");

  // A cancelled context stops the paging.
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(c.ListTools(done));
}

}  // namespace
}  // namespace vostrel::mcp
