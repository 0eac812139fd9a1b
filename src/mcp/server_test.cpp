#include "mcp/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/test_peer.h"

namespace vostrel::mcp {
namespace {

using testing::PipePeer;

Json schema() { return Json{{"type", "object"}}; }

Tool echoTool(const std::string& name, const std::string& tag = "") {
  return Tool{Json{{"name", name}, {"description", "echo " + tag}, {"inputSchema", schema()}},
              [tag](const base::Context&, const Json& params) -> base::Result<Json> {
                Json r = TextResult(tag);
                r["structuredContent"] = params.value("arguments", Json::object());
                return r;
              }};
}

// A one-shot flag a test thread can wait on.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard g(mu);
    set = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return set; });
  }
};

void blockUntilDone(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  ctx.Wait(l, cv, [] { return false; });
}

Server makeServer() {
  ServerOptions o;
  o.name = "vostrel";
  o.version = "1.2.3";
  return Server(o);
}

TEST(ServerTest, InitializeNegotiatesVersionAndAnnouncesServer) {
  struct Case {
    std::string asked;
    std::string answered;
  };
  for (const Case& c : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"},
                        Case{"2024-11-05", "2024-11-05"}, Case{"1999-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    Server srv = makeServer();
    PipePeer peer(srv);
    peer.Start();
    Json r = peer.Initialize(c.asked);
    EXPECT_EQ(r["protocolVersion"], c.answered);
    EXPECT_EQ(r["serverInfo"], (Json{{"name", "vostrel"}, {"version", "1.2.3"}}));
    EXPECT_EQ(r["capabilities"]["tools"]["listChanged"], true);
    EXPECT_FALSE(r.contains("instructions"));
    EXPECT_TRUE(peer.CloseInput());
  }
}

TEST(ServerTest, HookChangesResultAndItsNotificationsFollowTheResponse) {
  Server srv = makeServer();
  std::atomic<int> hookRuns{0};
  srv.AddAfterInitialize([&](const base::Context&, const Json& id, const Json& req, Json& result) {
    hookRuns++;
    EXPECT_EQ(id, 0);
    EXPECT_EQ(req["clientInfo"]["name"], "test");
    result["capabilities"]["experimental"]["claude/channel"] = Json::object();
    result["instructions"] = "be kind";
    // Released by the hook, as a notification gate flush does; one of them
    // from another thread while the hook still runs.
    EXPECT_TRUE(srv.Notify("notifications/claude/channel", {{"content", "held 1"}, {"meta", nullptr}}));
    std::thread([&] { srv.Notify("notifications/claude/channel", {{"content", "held 2"}}); }).join();
  });
  // Before the client initialised nothing is accepted.
  EXPECT_FALSE(srv.Notify("notifications/claude/channel", {{"content", "too early"}}));
  PipePeer peer(srv);
  peer.Start();

  peer.Request(0, "initialize", {{"protocolVersion", "2025-11-25"}, {"clientInfo", {{"name", "test"}}}});
  auto resp = peer.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["id"], 0);
  EXPECT_EQ((*resp)["result"]["capabilities"]["experimental"]["claude/channel"], Json::object());
  EXPECT_EQ((*resp)["result"]["instructions"], "be kind");
  for (const char* text : {"held 1", "held 2"}) {
    auto n = peer.Read();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "notifications/claude/channel");
    EXPECT_EQ((*n)["params"]["content"], text);
    EXPECT_FALSE(n->contains("id"));
  }
  EXPECT_TRUE(srv.Notify("notifications/claude/channel", {{"content", "live"}, {"meta", {{"kind", "dm"}}}}));
  auto live = peer.Read();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["params"], (Json{{"content", "live"}, {"meta", {{"kind", "dm"}}}}));

  // A second initialize runs the hook again.
  peer.Initialize();
  EXPECT_EQ(hookRuns.load(), 2);
  EXPECT_TRUE(peer.CloseInput());
  EXPECT_FALSE(srv.Notify("notifications/claude/channel", {{"content", "after stop"}}));
}

TEST(ServerTest, ToolSetReplacementKeysByNameAndAnnouncesTheChange) {
  Server srv = makeServer();
  srv.SetTools({echoTool("a"), echoTool("b")});  // before any client: nothing to announce
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();

  peer.Request(1, "tools/list");
  auto list = peer.Read();
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["result"]["tools"].size(), 2u);

  srv.SetTools({echoTool("set_identity", "upstream"), echoTool("c"), echoTool("set_identity", "local")});
  auto changed = peer.Read();
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["method"], "notifications/tools/list_changed");

  peer.Request(2, "tools/list");
  list = peer.Read();
  ASSERT_TRUE(list);
  const Json& tools = (*list)["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "c");
  EXPECT_EQ(tools[1]["name"], "set_identity");
  EXPECT_EQ(tools[1]["description"], "echo local");
  EXPECT_FALSE((*list)["result"].contains("nextCursor"));

  peer.Request(3, "tools/call", {{"name", "set_identity"}, {"arguments", {{"handle", "ops"}}}});
  auto call = peer.Read();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["id"], 3);
  EXPECT_EQ((*call)["result"]["content"][0]["text"], "local");
  EXPECT_EQ((*call)["result"]["structuredContent"], (Json{{"handle", "ops"}}));

  peer.Request(4, "tools/call", {{"name", "a"}});
  auto gone = peer.Read();
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error"]["code"], kInvalidParams);
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, MalformedAndUnknownMessagesGetStandardErrors) {
  struct Case {
    std::string line;
    Json id;
    int code;
  };
  Server srv = makeServer();
  srv.SetTools({Tool{Json{{"name", "broken"}, {"inputSchema", schema()}},
                     [](const base::Context&, const Json&) -> base::Result<Json> {
                       return base::Fail(base::Error("disk on fire"));
                     }}});
  PipePeer peer(srv);
  peer.Start();
  for (const Case& c : {
           Case{"{not json", nullptr, kParseError},
           Case{"[1,2]", nullptr, kInvalidRequest},
           Case{R"({"id":5,"method":"ping"})", 5, kInvalidRequest},
           Case{R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", 6, kMethodNotFound},
           Case{R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{}})", "x", kInvalidParams},
           Case{R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", 7, kInvalidParams},
           Case{R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"broken"}})", 8, kInternalError},
       }) {
    SCOPED_TRACE(c.line);
    peer.SendRaw(c.line);
    auto r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["jsonrpc"], "2.0");
    EXPECT_EQ((*r)["id"], c.id);
    EXPECT_EQ((*r)["error"]["code"], c.code);
    EXPECT_TRUE((*r)["error"]["message"].is_string());
  }
  // Notifications, unknown ones included, and stray responses are never answered.
  peer.SendRaw(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  peer.SendRaw(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  peer.SendRaw("");
  peer.Request(9, "ping");
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}));
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, MessagesSplitAcrossWritesAndALastOneWithoutNewlineAreAnswered) {
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  peer.SendBytes(R"({"jsonrpc":"2.0","id":1,)");
  peer.SendBytes("\"method\":\"ping\"}\r\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto first = peer.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_TRUE(peer.CloseInput());
  auto rest = peer.ReadRest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], 2);
}

TEST(ServerTest, ToolCallsRunBesideEachOther) {
  Server srv = makeServer();
  Latch released;
  srv.SetTools({
      Tool{Json{{"name", "wait"}, {"inputSchema", schema()}},
           [&](const base::Context&, const Json&) -> base::Result<Json> {
             released.Wait();
             return TextResult("waited");
           }},
      Tool{Json{{"name", "release"}, {"inputSchema", schema()}},
           [&](const base::Context&, const Json&) -> base::Result<Json> {
             released.Set();
             return TextResult("released");
           }},
  });
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  peer.Request(1, "tools/call", {{"name", "wait"}});
  peer.Request(2, "tools/call", {{"name", "release"}});
  std::set<int> ids;
  for (int i = 0; i < 2; i++) {
    auto r = peer.Read();
    ASSERT_TRUE(r);
    ids.insert((*r)["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, CancelledCallSeesItsContextEndAndGetsNoResponse) {
  Server srv = makeServer();
  Latch started;
  std::atomic<int> cancelled{0};
  srv.SetTools({Tool{Json{{"name", "slow"}, {"inputSchema", schema()}},
                     [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
                       started.Set();
                       blockUntilDone(ctx);
                       if (ctx.Done()) cancelled++;
                       return TextResult("late");
                     }}});
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  peer.Request(41, "tools/call", {{"name", "slow"}});
  peer.Request(42, "tools/call", {{"name", "slow"}});
  started.Wait();
  peer.Notification("notifications/cancelled", {{"requestId", 41}, {"reason", "user"}});
  peer.Request(5, "ping");
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 5);

  // The end of input cancels the other call, which still gets its answer.
  EXPECT_TRUE(peer.CloseInput());
  EXPECT_EQ(cancelled.load(), 2);
  auto rest = peer.ReadRest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], 42);
  EXPECT_EQ(rest[0]["result"]["content"][0]["text"], "late");
}

TEST(ServerTest, CancelledContextStopsWithAnErrorEvenWhenTheClientReadsNothing) {
  Server srv = makeServer();
  Latch running;
  srv.SetTools({Tool{Json{{"name", "block"}, {"inputSchema", schema()}},
                     [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
                       running.Set();
                       blockUntilDone(ctx);
                       return TextResult("stopped");
                     }}});
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  peer.Request(1, "tools/call", {{"name", "block"}});
  running.Wait();
  // Far more than a pipe holds, with nobody reading.
  std::string big(4000, 'x');
  for (int i = 0; i < 200; i++) srv.Notify("notifications/claude/channel", {{"content", big}});
  auto st = peer.Cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().What();
}

TEST(ServerTest, OutputFailureEndsServeWithAnError) {
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  peer.CloseOutputReader();
  peer.Request(1, "ping");
  auto st = peer.Wait();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("write output"), std::string::npos) << st.error().What();
}

}  // namespace
}  // namespace vostrel::mcp
