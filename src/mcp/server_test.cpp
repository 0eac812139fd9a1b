/*
 * Drives a Server end to end through PipePeer, which runs Serve on its own thread over pipes and
 * plays the client. Each test writes JSON-RPC lines and reads the server's lines back to check
 * them. Tools are registered with SetTools as name-keyed descriptions paired with handlers that
 * get a base::Context and the call params. Handlers coordinate with the test thread through Latch,
 * mutexes and condition variables, so the order of concurrent calls is fixed where a check needs
 * it. Tests that lower the server's global limits hold a ScopedLimits so those globals are
 * restored afterwards, and most tests end with CloseInput expecting Serve to return success.
 */
#include "mcp/server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/test_peer.h"

namespace vostrel::mcp {
namespace {

using testing::PipePeer;

// An object schema with no properties, enough for the inputSchema field every test tool must
// carry.
Json schema() { return Json{{"type", "object"}}; }

// Builds a tool described as "echo " plus tag whose handler answers with tag as text and the
// call's arguments as structuredContent, so a test can tell which of two same-named tools ran:
// echoTool("set_identity", "local") answers "local".
Tool echoTool(const std::string& name, const std::string& tag = "") {
  return Tool{Json{{"name", name}, {"description", "echo " + tag}, {"inputSchema", schema()}},
              [tag](const base::Context&, const Json& params) -> base::Result<Json> {
                // With the default empty tag the text is empty, which the batch test expects in
                // its content.
                Json r = TextResult(tag);
                // A call without arguments echoes an empty object rather than null.
                r["structuredContent"] = params.value("arguments", Json::object());
                return r;
              }};
}

// A one-shot flag a test thread can wait on.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Only ever goes from false to true; nothing resets it, so each Latch is used once.
  bool set = false;
  void Set() {
    std::lock_guard g(mu);
    // Set under the mutex so a waiter cannot check the flag and then miss the notify.
    set = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    // The predicate form returns at once if Set came first and rides out spurious wakeups.
    cv.wait(l, [&] { return set; });
  }
};

// Parks a tool handler until its context ends: the predicate is never true, so only the context's
// end can return from Wait; the local mutex and cv exist only to fill Wait's parameters.
void blockUntilDone(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  ctx.Wait(l, cv, [] { return false; });
}

// Every test's server has the same name and version, which the initialize test checks in
// serverInfo.
Server makeServer() {
  ServerOptions o;
  o.name = "vostrel";
  o.version = "1.2.3";
  return Server(o);
}

// Each case runs on a fresh server: a known requested revision is echoed back, and an unknown one
// is answered with the newest revision the other cases list.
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
    // No hook is registered here, so the result must carry no instructions field.
    EXPECT_FALSE(r.contains("instructions"));
    // Closing the input is an orderly end, so Serve must return success.
    EXPECT_TRUE(peer.CloseInput());
  }
}

TEST(ServerTest, HookChangesResultAndItsNotificationsFollowTheResponse) {
  Server srv = makeServer();
  std::atomic<int> hookRuns{0};
  // The hook receives the request's id and params and may edit the result in place before it is
  // written.
  srv.AddAfterInitialize([&](const base::Context&, const Json& id, const Json& req, Json& result) {
    hookRuns++;
    EXPECT_EQ(id, 0);
    EXPECT_EQ(req["clientInfo"]["name"], "test");
    result["capabilities"]["experimental"]["claude/channel"] = Json::object();
    result["instructions"] = "be kind";
    // Released by the hook, as a notification gate flush does; one of them
    // from another thread while the hook still runs.
    EXPECT_TRUE(srv.Notify("notifications/claude/channel", {{"content", "held 1"}, {"meta", nullptr}}));
    // Joined before the hook returns, so this Notify must complete while the hook is still running
    // rather than wait for it to finish.
    std::thread([&] { srv.Notify("notifications/claude/channel", {{"content", "held 2"}}); }).join();
  });
  // Before the client initialised nothing is accepted.
  EXPECT_FALSE(srv.Notify("notifications/claude/channel", {{"content", "too early"}}));
  PipePeer peer(srv);
  peer.Start();

  // Sent by hand instead of through Initialize so the response is read before
  // notifications/initialized goes out, and the held notifications can be checked to follow it.
  peer.Request(0, "initialize", {{"protocolVersion", "2025-11-25"}, {"clientInfo", {{"name", "test"}}}});
  auto resp = peer.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["id"], 0);
  EXPECT_EQ((*resp)["result"]["capabilities"]["experimental"]["claude/channel"], Json::object());
  EXPECT_EQ((*resp)["result"]["instructions"], "be kind");
  // The held notifications come after the response, in the order they were sent.
  for (const char* text : {"held 1", "held 2"}) {
    auto n = peer.Read();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "notifications/claude/channel");
    EXPECT_EQ((*n)["params"]["content"], text);
    // Notifications carry no id.
    EXPECT_FALSE(n->contains("id"));
  }
  // Once the response is out, Notify writes straight away, and the meta object passes through
  // unchanged.
  EXPECT_TRUE(srv.Notify("notifications/claude/channel", {{"content", "live"}, {"meta", {{"kind", "dm"}}}}));
  auto live = peer.Read();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["params"], (Json{{"content", "live"}, {"meta", {{"kind", "dm"}}}}));

  // A second initialize runs the hook again.
  peer.Initialize();
  // Two runs: the hand-made initialize above and peer.Initialize.
  EXPECT_EQ(hookRuns.load(), 2);
  EXPECT_TRUE(peer.CloseInput());
  // Once Serve has returned, Notify refuses again, as it did before the first initialize.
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

  // The whole set is replaced, so a and b are dropped; of the two set_identity tools the later,
  // "local" one is kept.
  srv.SetTools({echoTool("set_identity", "upstream"), echoTool("c"), echoTool("set_identity", "local")});
  // Replacing the set while a client is initialised sends list_changed without being asked.
  auto changed = peer.Read();
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["method"], "notifications/tools/list_changed");

  peer.Request(2, "tools/list");
  list = peer.Read();
  ASSERT_TRUE(list);
  const Json& tools = (*list)["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // c comes before set_identity although set_identity was given first.
  EXPECT_EQ(tools[0]["name"], "c");
  EXPECT_EQ(tools[1]["name"], "set_identity");
  EXPECT_EQ(tools[1]["description"], "echo local");
  // The list is not paged: no nextCursor.
  EXPECT_FALSE((*list)["result"].contains("nextCursor"));

  peer.Request(3, "tools/call", {{"name", "set_identity"}, {"arguments", {{"handle", "ops"}}}});
  auto call = peer.Read();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["id"], 3);
  EXPECT_EQ((*call)["result"]["content"][0]["text"], "local");
  EXPECT_EQ((*call)["result"]["structuredContent"], (Json{{"handle", "ops"}}));

  // a was removed by the replacement, so calling it is invalid params, not method not found.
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
  // A handler that always fails, to check that a failed call becomes a JSON-RPC error and not a
  // tool result.
  srv.SetTools({Tool{Json{{"name", "broken"}, {"inputSchema", schema()}},
                     [](const base::Context&, const Json&) -> base::Result<Json> {
                       return base::Fail(base::Error("disk on fire"));
                     }}});
  PipePeer peer(srv);
  peer.Start();
  for (const Case& c : {
           // Without initialize the server still answers. A line that is not JSON is a parse
           // error. A non-object, here an array, and a request lacking jsonrpc are invalid
           // requests. An unknown method is method not found. A call without a name or naming no
           // tool is invalid params, and a failing tool is internal error.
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
    // Where an id could be read it is echoed, a string id as well as a number; unparsable lines
    // get null.
    EXPECT_EQ((*r)["id"], c.id);
    EXPECT_EQ((*r)["error"]["code"], c.code);
    EXPECT_TRUE((*r)["error"]["message"].is_string());
  }
  // Notifications, unknown ones included, and answers from the client, well
  // formed or not, are never answered.
  peer.SendRaw(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  peer.SendRaw(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  peer.SendRaw(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  peer.SendRaw(R"({"jsonrpc":"2.0","id":98,"error":{"code":-32601,"message":"Method not found"}})");
  peer.SendRaw(R"({"id":97,"result":{}})");
  peer.SendRaw(R"({"jsonrpc":"2.0","id":96,"result":{},"error":{}})");
  peer.SendRaw(R"({"jsonrpc":"2.0","error":"x"})");
  // An empty line is skipped as well.
  peer.SendRaw("");
  // The ping's answer being the very next line shows that none of the messages above produced any
  // output.
  peer.Request(9, "ping");
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}));
  EXPECT_TRUE(peer.CloseInput());
}

// Nesting: as deep as the parser takes is handled (and echoed back) without
// recursion here; deeper is a parse error, and the server goes on.
TEST(ServerTest, NestingBeyondTheParsersLimitIsAParseError) {
  // nested(2) is "[[1]]": levels brackets around 1, each adding one level of depth.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  // Puts value at arguments.x of a call to echo tool a, whose structuredContent sends it back, so
  // an accepted deep value is also written out again.
  auto call = [](int id, const std::string& value) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"a","arguments":{"x":)" + value + "}}}";
  };
  struct Case {
    std::string name;
    std::string line;
    Json wantId;  // null: a parse error
  };
  // The call's object, its params and its arguments are three levels.
  std::size_t fits = base::kMaxJsonDepth - 3;
  // The deeper cases place the depth in arguments, in params and in a top-level array itself, and
  // each must fail with a null id; the last case checks that the next line is read as usual.
  std::vector<Case> cases = {
      {"at the limit", call(1, nested(fits)), 1},
      {"one level deeper", call(2, nested(fits + 1)), nullptr},
      {"200000 levels of arguments", call(3, nested(200000)), nullptr},
      {"200000 levels of params", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":)" + std::string(200000, '[') +
                                      std::string(200000, ']') + "}", nullptr},
      {"a batch 200000 levels deep", nested(200000), nullptr},
      {"the next line", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", 5},
  };
  Server srv = makeServer();
  srv.SetTools({echoTool("a")});
  PipePeer peer(srv);
  peer.Start();
  // Under this revision a top-level array is a batch, so the deep array case is read as one.
  peer.Initialize("2025-03-26");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SendRaw(c.line);
    auto r = peer.Read();
    ASSERT_TRUE(r);
    if (c.wantId.is_null()) {
      EXPECT_EQ((*r)["id"], nullptr);
      EXPECT_EQ((*r)["error"]["code"], kParseError);
    } else {
      EXPECT_EQ((*r)["id"], c.wantId);
      // Only the first 200 characters are shown on failure, since the answer echoes a deep value.
      EXPECT_TRUE(r->contains("result")) << r->dump().substr(0, 200);
    }
  }
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, MessagesSplitAcrossWritesAndALastOneWithoutNewlineAreAnswered) {
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  // The first write stops mid-object, so the server must keep the partial line until the rest
  // arrives.
  peer.SendBytes(R"({"jsonrpc":"2.0","id":1,)");
  // The first line ends in CRLF and must still parse; the second has no newline at all.
  peer.SendBytes("\"method\":\"ping\"}\r\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto first = peer.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 1);
  // Only once the input ends does the unterminated last line count as a whole message.
  EXPECT_TRUE(peer.CloseInput());
  // ReadRest closes the server's write end, so its reading stops at end of file.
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
             // Blocks until the release call runs, so call 1 can only finish if call 2 runs while
             // it still waits; calls handled one at a time would hang here until the read limit.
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
  // The order of the two answers is not fixed, hence a set.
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
                       // Returns once the call's context ends, through a cancel notification or
                       // the end of input.
                       blockUntilDone(ctx);
                       // Counts how many calls saw their context end.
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
  // The ping's answer is the next line read, so the cancelled call 41 wrote nothing before it.
  peer.Request(5, "ping");
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 5);

  // The end of input cancels the other call, which still gets its answer.
  EXPECT_TRUE(peer.CloseInput());
  // Both handlers saw Done: 41 through the cancel, 42 through the end of input.
  EXPECT_EQ(cancelled.load(), 2);
  auto rest = peer.ReadRest();
  // Only 42 is answered; 41's "late" result is dropped because the client cancelled it.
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
  // Nobody reads, so 200 notifications of 4000 bytes, 800000 bytes in all, leave the output stuck
  // on a full pipe.
  for (int i = 0; i < 200; i++) srv.Notify("notifications/claude/channel", {{"content", big}});
  // Cancelling the context must make Serve return with its output blocked and the tool parked in
  // blockUntilDone, and the error it returns is a cancellation.
  auto st = peer.Cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().What();
}

TEST(ServerTest, OutputFailureEndsServeWithAnError) {
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  // PipePeer ignores SIGPIPE, so writing the ping's answer to a pipe with no reader fails with an
  // error instead of ending the process.
  peer.CloseOutputReader();
  peer.Request(1, "ping");
  auto st = peer.Wait();
  ASSERT_FALSE(st);
  // The failure message names the output write.
  EXPECT_NE(st.error().What().find("write output"), std::string::npos) << st.error().What();
}

// Restores the server's limits however the test ends.
struct ScopedLimits {
  // Puts back each global captured at construction, so a test that stops midway, an ASSERT return
  // included, leaves the next tests the values they started with.
  ~ScopedLimits() {
    maxMessageBytes = message;
    maxRunningCalls = running;
    maxWaitingCalls = waiting;
    maxUnreadOutput = unread;
    releaseAfterBytes = releaseBytes;
    releaseIdle = idle;
    releaseFreeMemory = release;
  }
  // Captured from the globals when the object is built, before the test changes them.
  std::size_t message = maxMessageBytes, running = maxRunningCalls, waiting = maxWaitingCalls,
              unread = maxUnreadOutput, releaseBytes = releaseAfterBytes;
  std::chrono::milliseconds idle = releaseIdle;
  std::function<void()> release = releaseFreeMemory;
};

// After a large answer, once the output has been idle a while, the memory
// goes back to the system; every later large answer arms it again.
TEST(ServerTest, MemoryIsHandedBackOnceTheOutputIdlesAfterALargeAnswer) {
  ScopedLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;
  // Answers over 10000 bytes arm the release; the tool's 20000-byte text is over it.
  releaseAfterBytes = 10000;
  // After such an answer the output must stay idle for 30 ms before releaseFreeMemory runs.
  releaseIdle = std::chrono::milliseconds(30);
  // Counts calls under the mutex and wakes the waiter.
  releaseFreeMemory = [&] {
    std::lock_guard g(mu);
    ++releases;
    cv.notify_all();
  };
  // Waits up to 20 s for at least n releases; false on timeout.
  auto released = [&](int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return releases >= n; });
  };
  Server srv = makeServer();
  srv.SetTools({Tool{Json{{"name", "big"}, {"inputSchema", schema()}},
                     [](const base::Context&, const Json&) -> base::Result<ToolResult> {
                       return TextResult(std::string(20000, 'x'));
                     }}});
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  for (int round = 1; round <= 2; ++round) {
    peer.Request(round, "tools/call", {{"name", "big"}});
    auto r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["id"], round);
    EXPECT_TRUE(released(round)) << "no release after large answer " << round;
  }
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, BatchesOnlyUnderTheRevisionThatHasThem) {
  struct Case {
    std::string name;
    std::string revision;
    std::string line;
    Json want;  // null: no answer at all
  };
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const Json pong1 = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}};
  // The answer to a batch or member that is not a request object: invalid request with a null id
  // and this exact message.
  const Json invalid = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", kInvalidRequest}, {"message", "Invalid Request"}}}};
  std::vector<Case> cases = {
      {"requests and a notification", "2025-03-26",
       "[" + ping1 + "," + note + R"(,{"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"a","arguments":{"k":1}}}])",
       Json::array({pong1, {{"jsonrpc", "2.0"}, {"id", "t"}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", ""}}})}, {"structuredContent", {{"k", 1}}}}}}})},
      {"only notifications", "2025-03-26", "[" + note + "," + note + "]", nullptr},
      {"only answers of the client", "2025-03-26", R"([{"jsonrpc":"2.0","id":5,"result":{}}])", nullptr},
      {"empty batch", "2025-03-26", "[]", invalid},
      {"bad members answered one by one", "2025-03-26", R"([1,[],{"jsonrpc":"2.0","id":3,"method":"nope"}])",
       Json::array({invalid, invalid, {{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", kMethodNotFound}, {"message", "Method not found"}}}}})},
      {"initialize is never batched", "2025-03-26", R"([{"jsonrpc":"2.0","id":4,"method":"initialize","params":{}}])",
       Json::array({{{"jsonrpc", "2.0"}, {"id", 4}, {"error", {{"code", kInvalidRequest}, {"message", "Invalid Request: initialize cannot be batched"}}}}})},
      {"later revision", "2025-06-18", "[" + ping1 + "]", invalid},
      {"latest revision", "2025-11-25", "[" + ping1 + "]", invalid},
      {"earliest revision", "2024-11-05", "[" + ping1 + "]", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv = makeServer();
    srv.SetTools({echoTool("a")});
    PipePeer peer(srv);
    peer.Start();
    // Each known revision asked for is granted, so the case runs under the one it names.
    EXPECT_EQ(peer.Initialize(c.revision)["protocolVersion"], c.revision);
    peer.SendRaw(c.line);
    // A ping after it, answered beside the batch (whose tool calls may still
    // run) or alone when the batch needs no answer.
    peer.Request(100, "ping");
    Json batchAnswer;
    // Stops once the pong is in and, when want is not null, a batch answer too; with want null the
    // pong alone ends the loop.
    for (bool pong = false; !pong || (!c.want.is_null() && batchAnswer.is_null());) {
      auto m = peer.Read();
      ASSERT_TRUE(m);
      // is_object is checked first because a batch answer may be an array.
      if (m->is_object() && (*m)["id"] == 100) {
        pong = true;
      } else {
        // A second message that is not the pong would mean the batch got more than one answer.
        EXPECT_TRUE(batchAnswer.is_null()) << *m;
        batchAnswer = *m;
      }
    }
    EXPECT_EQ(batchAnswer, c.want);
    EXPECT_TRUE(peer.CloseInput());
    // Nothing more after the end of input: the batch got at most one answer.
    EXPECT_TRUE(peer.ReadRest().empty());
  }
}

// A response reads the same whether its result is a value, encoded text,
// or encoded text with room before it to build the response in.
TEST(ServerTest, ResponseTextIsTheSameHoweverTheResultCame) {
  const std::string obj = R"({"content":[{"type":"text","text":"hi"}],"isError":false})";
  for (const Json& id : {Json(7), Json("a request id far longer than any room the message had before its result")}) {
    SCOPED_TRACE(base::DumpJson(id));
    const std::string want = R"({"jsonrpc":"2.0","id":)" + base::DumpJson(id) + R"(,"result":)" + obj + "}";
    // The result as a parsed value.
    EXPECT_EQ(ResponseText(id, *base::ParseJson(obj)), want);
    // The result as encoded text alone.
    EXPECT_EQ(ResponseText(id, ToolResult::Encoded(obj)), want);
    // A whole response head followed by the result; the second argument, message.size() -
    // obj.size(), is the offset where the result starts, so everything before it is room the
    // response may be built in, too short for the long string id.
    const std::string message = R"({"jsonrpc":"2.0","id":123456,"result":)" + obj;
    EXPECT_EQ(ResponseText(id, ToolResult::Encoded(message, message.size() - obj.size())), want);
  }
}

// An encoded result is written as it came (key order and all), alone or in
// a batch, and one far larger than a pipe holds arrives whole.
TEST(ServerTest, EncodedResultsAreWrittenAsTheyCame) {
  // Keys not in sorted order, so comparing the dumped text shows the order survived.
  const std::string small = R"({"z":1,"content":[],"a":{"k":"v"}})";
  // 3 << 20 is 3145728 bytes of x, far beyond a pipe's buffer, so the answer goes out in many
  // pieces while the test reads.
  std::string large = R"({"content":[{"type":"text","text":")" + std::string(3 << 20, 'x') + R"("}]})";
  Server srv = makeServer();
  srv.SetTools({Tool{Json{{"name", "enc"}, {"inputSchema", schema()}},
                     [&](const base::Context&, const Json& p) -> base::Result<ToolResult> {
                       // Arguments {"large": true} choose the large text; anything else, no
                       // arguments included, the small one.
                       return ToolResult::Encoded(p.value("arguments", Json::object()).value("large", false) ? large : small);
                     }}});
  PipePeer peer(srv);
  peer.Start();
  // The revision that accepts batches, needed by the batch further down.
  peer.Initialize("2025-03-26");
  peer.Request(1, "tools/call", {{"name", "enc"}});
  auto one = peer.Read();
  ASSERT_TRUE(one);
  EXPECT_EQ(base::DumpJson(*one), R"({"jsonrpc":"2.0","id":1,"result":)" + small + "}");

  peer.SendRaw(R"([{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"enc"}},)"
               R"({"jsonrpc":"2.0","id":3,"method":"ping"}])");
  auto batch = peer.Read();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->is_array());
  ASSERT_EQ(batch->size(), 2u);
  // Members of a batch answer may come in either order.
  const Json& call = (*batch)[0]["id"] == 2 ? (*batch)[0] : (*batch)[1];
  EXPECT_EQ(call["id"], 2);
  EXPECT_EQ(base::DumpJson(call["result"]), small);

  // A ping behind the call is answered whole too, before or after it.
  peer.Request(4, "tools/call", {{"name", "enc"}, {"arguments", {{"large", true}}}});
  peer.Request(5, "ping");
  // Keyed by id because the ping's answer may come before or after the large call's.
  std::map<int, Json> byId;
  for (int i = 0; i < 2; i++) {
    auto m = peer.Read();
    ASSERT_TRUE(m);
    byId[(*m)["id"].get<int>()] = *m;
  }
  EXPECT_EQ(base::DumpJson(byId[4]["result"]), large);
  EXPECT_EQ(byId[5]["result"], Json::object());
  EXPECT_TRUE(peer.CloseInput());
}

TEST(ServerTest, ALineOverTheCapGetsAParseErrorAndTheServerGoesOn) {
  ScopedLimits limits;
  // Lines longer than 100 bytes are refused.
  maxMessageBytes = 100;
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  std::string fits = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // Pads the line to exactly 100 bytes; the 3 subtracted are the closing quote and two braces.
  fits += std::string(100 - fits.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(fits.size(), 100u);
  std::string over = fits;
  // One more x makes 101 bytes; the id becomes 2 so any answer to it could be told apart, though a
  // parse error with null id is expected.
  over.insert(over.find('x'), "x");
  over.replace(over.find("\"id\":1"), 6, "\"id\":2");
  // Over 300000 bytes, sent in three writes below, so the cap must hold across reads and the rest
  // of the line must be skipped.
  std::string huge = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + std::string(300000, 'y') + "\"}}";
  struct Step {
    std::string name;
    std::vector<std::string> writes;
    Json wantId;  // null: a parse error
  };
  for (const Step& st : std::vector<Step>{
           {"at the cap", {fits + "\n"}, 1},
           {"one byte over, in one write", {over + "\n"}, nullptr},
           {"far over, in many writes", {huge.substr(0, 70000), huge.substr(70000, 150000), huge.substr(220000) + "\n"}, nullptr},
           {"the next line is read as usual", {R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n"}, 4},
       }) {
    SCOPED_TRACE(st.name);
    // Every piece of a step goes out before reading, so one overlong line yields exactly one parse
    // error.
    for (const auto& w : st.writes) peer.SendBytes(w);
    auto r = peer.Read();
    ASSERT_TRUE(r);
    if (st.wantId.is_null()) {
      EXPECT_EQ((*r)["id"], nullptr);
      EXPECT_EQ((*r)["error"]["code"], kParseError);
    } else {
      EXPECT_EQ((*r)["id"], st.wantId);
      EXPECT_TRUE(r->contains("result"));
    }
  }
  EXPECT_TRUE(peer.CloseInput());
  // No stray answers: each overlong line was answered once.
  EXPECT_TRUE(peer.ReadRest().empty());
}

// Calls beyond the running limit wait their turn and are all answered; a
// waiting call the client cancels never runs; at the end of the input the
// calls still waiting are answered with an error without running.
TEST(ServerTest, CallsBeyondTheRunningLimitWaitTheirTurn) {
  ScopedLimits limits;
  // Two calls may run at once; the other three of the five requests wait.
  maxRunningCalls = 2;
  Server srv = makeServer();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, released = 0;
  std::vector<int> ran;
  srv.SetTools({Tool{Json{{"name", "gate"}, {"inputSchema", schema()}},
                     [&](const base::Context& ctx, const Json& params) -> base::Result<Json> {
                       // n is also the request id, which tells the test which calls ran.
                       int n = params["arguments"]["n"].get<int>();
                       std::unique_lock lk(mu);
                       ran.push_back(n);
                       // most records the highest number running at once, checked to be 2 at the
                       // end.
                       most = std::max(most, ++running);
                       cv.notify_all();
                       // Wait lets go of the lock before it returns: the
                       // release is taken only once it is held again.
                       bool got = false;
                       // Each handler waits for a release token or its context's end, whichever
                       // comes first; a token taken is consumed, so one ++released lets exactly
                       // one handler go.
                       while (!got && !ctx.Done()) {
                         ctx.Wait(lk, cv, [&] { return released > 0; });
                         if (released > 0) {
                           --released;
                           got = true;
                         }
                       }
                       --running;
                       // A handler whose context ended without a token answers "cancelled".
                       return TextResult(got ? "ran" : "cancelled");
                     }}});
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  for (int n = 1; n <= 5; n++) peer.Request(n, "tools/call", {{"name", "gate"}, {"arguments", {{"n", n}}}});
  {
    std::unique_lock lk(mu);
    // Both running slots are taken, so the other calls are waiting.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return running == 2; }));
  }
  // Call 3 waits: cancelled now, it never runs and gets no answer.
  peer.Notification("notifications/cancelled", {{"requestId", 3}});
  // The ping's answer shows the cancel was read before any release.
  peer.Request(6, "ping");
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["id"], 6);
  std::set<int> answered;
  // Each round hands out one token and reads one answer, and the freed slot lets a waiting call
  // start: 1, 2 and one of 4 and 5.
  for (int i = 0; i < 3; i++) {
    {
      std::lock_guard g(mu);
      ++released;
    }
    cv.notify_all();
    auto r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"]["content"][0]["text"], "ran");
    answered.insert((*r)["id"].get<int>());
  }
  // 1 and 2 ran first; of 4 and 5 one ran, the other runs at the end of the
  // input, which cancels it.
  {
    std::unique_lock lk(mu);
    // Waits until the fourth call has started, so the last one is running, not waiting, when the
    // input ends.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran.size() == 4u; }));
  }
  EXPECT_TRUE(peer.CloseInput());
  auto rest = peer.ReadRest();
  ASSERT_EQ(rest.size(), 1u);
  // The end of input ends the running call's context, so it answers "cancelled".
  EXPECT_EQ(rest[0]["result"]["content"][0]["text"], "cancelled");
  answered.insert(rest[0]["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{1, 2, 4, 5}));
  std::lock_guard g(mu);
  // The limit held: never more than two ran together.
  EXPECT_EQ(most, 2);
  // Call 3 never ran.
  EXPECT_EQ(std::set<int>(ran.begin(), ran.end()), (std::set<int>{1, 2, 4, 5}));
}

TEST(ServerTest, CallsStillWaitingAtTheEndOfInputAreAnsweredWithoutRunning) {
  ScopedLimits limits;
  // One call at a time, so call 2 must wait behind the blocking call 1.
  maxRunningCalls = 1;
  Server srv = makeServer();
  Latch started;
  std::atomic<int> runs{0};
  srv.SetTools({Tool{Json{{"name", "block"}, {"inputSchema", schema()}},
                     [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
                       runs++;
                       started.Set();
                       blockUntilDone(ctx);
                       return TextResult("stopped");
                     }}});
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  peer.Request(1, "tools/call", {{"name", "block"}});
  peer.Request(2, "tools/call", {{"name", "block"}});
  started.Wait();
  peer.Request(3, "ping");  // read after both calls: call 2 is waiting by now
  auto pong = peer.Read();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(peer.CloseInput());
  auto rest = peer.ReadRest();
  ASSERT_EQ(rest.size(), 2u);
  std::map<int, Json> byId;
  for (auto& r : rest) byId[r["id"].get<int>()] = r;
  // Call 1 saw its context end at the end of input and answered normally.
  EXPECT_EQ(byId[1]["result"]["content"][0]["text"], "stopped");
  // Call 2 was still waiting, so it got an internal error without its handler running, as runs ==
  // 1 confirms.
  EXPECT_EQ(byId[2]["error"]["code"], kInternalError);
  EXPECT_EQ(runs.load(), 1);
}

// Claude Code going away closes both pipes: whichever the server notices
// first, and whatever it still had to write, the end is orderly.
TEST(ServerTest, AClientGoneWithACallInFlightIsAnOrderlyEnd) {
  // Both orders in which a departing client's two pipes may be noticed.
  for (bool outputFirst : {true, false}) {
    SCOPED_TRACE(outputFirst ? "output closed first" : "input closed first");
    Server srv = makeServer();
    Latch started;
    srv.SetTools({Tool{Json{{"name", "block"}, {"inputSchema", schema()}},
                       [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
                         started.Set();
                         blockUntilDone(ctx);
                         // 200000 bytes cannot fit in an unread pipe, so this answer's write meets
                         // the closed reader in both orders.
                         return TextResult(std::string(200000, 'z'));  // more than a pipe holds
                       }}});
    PipePeer peer(srv);
    peer.Start();
    peer.Initialize();
    peer.Request(1, "tools/call", {{"name", "block"}});
    started.Wait();
    if (outputFirst) {
      peer.CloseOutputReader();
      peer.Request(2, "ping");  // its answer meets the closed pipe
    }
    peer.EndInput();
    if (!outputFirst) peer.CloseOutputReader();
    auto st = peer.Wait();
    // With the input also ended, the failed write is not reported: Serve must succeed, unlike in
    // the output-failure test.
    EXPECT_TRUE(st) << st.error().What();
  }
}

// A notification written straight from its sender's thread while the input
// ends: the writer, told to drain and stop while that write went on, must
// still be woken once it is done, or Serve waits on it for good.
TEST(ServerTest, NotificationsWrittenAsTheInputEndsNeverHoldTheStop) {
  // Repeated 200 times because the race depends on timing.
  for (int round = 0; round < 200; ++round) {
    Server srv = makeServer();
    PipePeer peer(srv);
    peer.Start();
    peer.Initialize();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      // Four threads send notifications nonstop so some write is always under way when the input
      // ends.
      senders.emplace_back([&] {
        while (!stop.load()) srv.Notify("notifications/message", {{"level", "info"}, {"data", "x"}});
      });
    }
    // Keeps the output drained so no write blocks for want of a reader.
    std::thread reader([&] { peer.DrainUntil(stop); });
    peer.EndInput();
    auto st = peer.Wait();
    // The senders stop only after Serve returns, so they overlap the whole shutdown.
    stop = true;
    for (auto& t : senders) t.join();
    reader.join();
    // A stuck Serve would hang the test; a returned error fails it and names the round.
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().What();
  }
}

TEST(ServerTest, OutputTheClientHasNotReadHoldsInputBackWithoutLosingAnything) {
  ScopedLimits limits;
  // A limit of 1 is reached by almost any unread output.
  maxUnreadOutput = 1;
  Server srv = makeServer();
  PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  // All 300 requests are written before any answer is read.
  for (int i = 1; i <= 300; i++) peer.Request(i, "ping");
  // Every request is answered, in order, though input was held back while answers went unread.
  for (int i = 1; i <= 300; i++) {
    auto r = peer.Read();
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["id"], i);
  }
  EXPECT_TRUE(peer.CloseInput());
}

}  // namespace
}  // namespace vostrel::mcp
