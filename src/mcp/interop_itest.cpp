// Our MCP server and client against the official TypeScript SDK.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/node_peer.h"
#include "mcp/server.h"

namespace vostrel::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A string entry is its own name. An object gives its "name" member, or "" when it lacks one, so a
// nameless tool still shows up as a mismatch in ElementsAre.
std::vector<std::string> names(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& t : arr) out.push_back(t.is_string() ? t.get<std::string>() : t.value("name", ""));
  return out;
}

TEST(InteropTest, SdkClientDrivesOurStdioServer) {
  if (auto why = testing::NodeMissing()) GTEST_SKIP() << *why;
  // A non-ASCII letter, an escaped quote, a newline, and a list mixing integer, float, null and
  // bool: the echo round trip must keep each type and byte.
  Json args = {{"text", "héllo \"world\"\n"}, {"nested", {{"list", {1, 2.5, nullptr, true}}}}};
  Json steps = Json::array({
      {{"op", "listTools"}},
      {{"op", "call"}, {"name", "echo"}, {"arguments", args}},
      {{"op", "call"}, {"name", "notify"}, {"arguments", {{"text", "live one"}}}},
      {{"op", "waitNotification"}, {"method", "notifications/claude/channel"}},
      {{"op", "waitNotification"}, {"method", "notifications/claude/channel"}},
      {{"op", "call"}, {"name", "replace_tools"}},
      {{"op", "waitNotification"}, {"method", "notifications/tools/list_changed"}},
      {{"op", "listTools"}},
      {{"op", "cancel"}, {"name", "wait"}},
      {{"op", "waitNotification"}, {"method", "notifications/claude/channel"}},
      {{"op", "call"}, {"name", "nope"}},
      {{"op", "close"}},
  });
  // The client prints the initialize result first and then one line per step, so out[i+1] answers
  // steps[i].
  auto out = testing::RunSdkStdioClient(steps, {std::string(VOSTREL_TESTBIN_DIR) + "/mcp_demo_server"});
  ASSERT_EQ(out.size(), steps.size() + 1);

  EXPECT_EQ(out[0]["serverInfo"], (Json{{"name", "demo"}, {"version", "0.0.1"}}));
  EXPECT_EQ(out[0]["capabilities"]["tools"]["listChanged"], true);
  EXPECT_EQ(out[0]["capabilities"]["experimental"]["claude/channel"], Json::object());
  EXPECT_THAT(names(out[1]["names"]), ElementsAre("echo", "notify", "replace_tools", "wait"));
  EXPECT_EQ(out[2]["result"]["structuredContent"], args);
  EXPECT_EQ(out[3]["result"]["content"][0]["text"], "sent");
  // The one released by the initialize hook comes first, then the live one.
  EXPECT_EQ(out[4]["params"], (Json{{"content", "queued before initialize"}, {"meta", nullptr}}));
  EXPECT_EQ(out[5]["params"], (Json{{"content", "live one"}, {"meta", {{"kind", "test"}}}}));
  // out[7] is the wait for list_changed after replace_tools. No error means the server sent it.
  EXPECT_FALSE(out[7].contains("error")) << out[7];
  EXPECT_THAT(names(out[8]["names"]), ElementsAre("echo", "notify", "replace_tools", "wait", "extra"));
  // The cancel step aborts the client's wait call. The next step then expects "wait cancelled" on
  // the channel.
  EXPECT_EQ(out[9]["aborted"], true);
  EXPECT_EQ(out[10]["params"]["content"], "wait cancelled");
  // The unknown tool "nope" is answered with an Invalid params error, not a tool result.
  EXPECT_EQ(out[11]["error"]["code"], kInvalidParams);
  // End of input ends the server by itself, with status 0.
  EXPECT_EQ(out[12], (Json{{"op", "close"}, {"exitCode", 0}, {"signal", nullptr}}));
}

TEST(InteropTest, OurClientAgainstTheSdkHttpServer) {
  if (auto why = testing::NodeMissing()) GTEST_SKIP() << *why;
  // This runs twice: once with answers as event streams, and once with --json for plain JSON
  // answers. SCOPED_TRACE labels each failure with its mode.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json answers" : "event streams");
    // Three filler tools at two per page: the six tools expected below span three pages, all
    // gathered by ListTools.
    std::vector<std::string> flags = {"--page-size", "2", "--tools", "3", "--instructions", "Mind the gap"};
    if (json) flags.push_back("--json");
    testing::SdkHttpServer up(flags);
    Client c(ClientOptions{.url = up.URL(), .headers = {{"Authorization", "Bearer tok-9"}}, .name = "vostrel-proxy", .version = "1"});
    auto ctx = base::Context::Background();

    auto init = c.Initialize(ctx);
    ASSERT_TRUE(init) << init.error().What();
    EXPECT_EQ((*init)["protocolVersion"], "2025-11-25");
    EXPECT_EQ((*init)["instructions"], "Mind the gap");

    auto tools = c.ListTools(ctx);
    ASSERT_TRUE(tools) << tools.error().What();
    EXPECT_THAT(names(Json(*tools)), ElementsAre("echo", "fail", "rpc_error", "tool_01", "tool_02", "tool_03"));
    EXPECT_EQ((*tools)[0]["inputSchema"]["additionalProperties"], true);

    // 12345678901234 does not fit in 32 bits, so it checks that 64-bit integers survive.
    Json args = {{"channel", "ops"}, {"text", "ünïcode ✓"}, {"n", 12345678901234LL}};
    auto echo = c.CallTool(ctx, "echo", args);
    ASSERT_TRUE(echo) << echo.error().What();
    EXPECT_EQ((*echo)["structuredContent"]["arguments"], args);
    // The echo tool reports the Authorization header it saw, showing that ClientOptions headers
    // reach the server.
    EXPECT_EQ((*echo)["structuredContent"]["authorization"], "Bearer tok-9");
    auto text = base::ParseJson((*echo)["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["channel"], "ops");

    auto fail = c.CallTool(ctx, "fail", Json::object());
    ASSERT_TRUE(fail) << fail.error().What();
    // A tool failure comes back as a normal result with isError. rpc_error instead gives a
    // JSON-RPC error, which CallTool returns as an ErrRPC failure.
    EXPECT_EQ((*fail)["isError"], true);
    auto rpc = c.CallTool(ctx, "rpc_error", Json::object());
    ASSERT_FALSE(rpc);
    EXPECT_TRUE(base::Is(rpc.error(), ErrRPC));
    EXPECT_THAT(rpc.error().What(), HasSubstr("upstream exploded"));

    // The server loses the session: the call is answered through a new one.
    up.Forget();
    auto again = c.CallTool(ctx, "echo", {{"k", "v"}});
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_EQ((*again)["structuredContent"]["arguments"], (Json{{"k", "v"}}));

    Json log = up.Log();
    std::vector<std::string> tail;
    // The last four log entries are the call refused for the old session, a new initialize, its
    // initialized notification, and the retried call.
    for (std::size_t i = log.size() - 4; i < log.size(); i++) {
      tail.push_back(log[i]["method"].get<std::string>() + " " + std::to_string(log[i]["status"].get<int>()));
    }
    EXPECT_THAT(tail, ElementsAre("tools/call 404", "initialize 200", "notifications/initialized 202", "tools/call 200"));
    // The retried call carries a different session than the refused one.
    EXPECT_NE(log.back()["session"], log[log.size() - 4]["session"]);
    EXPECT_EQ(log.back()["protocol"], "2025-11-25");
    for (const auto& e : log) EXPECT_EQ(e["authorization"], "Bearer tok-9");

    // Close ends the session with an HTTP DELETE, which the log shows last.
    c.Close(ctx);
    log = up.Log();
    EXPECT_EQ(log.back()["method"], "DELETE");
    EXPECT_EQ(log.back()["status"], 200);
  }
}

// The SDK's server with resumable streams: a stream it closes mid-call is
// resumed, its requests on the way are answered, and a call we give up on is
// cancelled there.
TEST(InteropTest, OurClientResumesAnswersAndCancelsAgainstTheSdkServer) {
  if (auto why = testing::NodeMissing()) GTEST_SKIP() << *why;
  // Resumable streams with a 20 ms retry interval, so resuming a closed stream does not slow the
  // test.
  testing::SdkHttpServer up({"--resumable", "--retry-ms", "20"});
  Client c(ClientOptions{.url = up.URL(), .headers = {{"Authorization", "Bearer tok-9"}}, .name = "vostrel-proxy", .version = "1"});
  // A 60-second limit on every call, so a stream that is never resumed fails the test instead of
  // hanging it.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(c.Initialize(ctx));

  auto closed = c.CallTool(ctx, "close_stream", {{"k", "v"}});
  ASSERT_TRUE(closed) << closed.error().What();
  EXPECT_EQ((*closed)["structuredContent"]["arguments"], (Json{{"k", "v"}}));
  // The answer came after the server closed the call's own stream: on the
  // resumed one.
  Json log = up.Log();
  // The last two entries are the call's POST and then the GET that resumed its stream.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2]["method"], "tools/call");
  EXPECT_EQ(log.back()["method"], "GET");
  EXPECT_EQ(log.back()["authorization"], "Bearer tok-9");
  EXPECT_EQ(log.back()["protocol"], "2025-11-25");

  // The server pings our client during the call; "pong" shows the client answered. ask_client then
  // sends a request our client does not handle, and the tool reports the error code it got back.
  auto pong = c.CallTool(ctx, "ping_client", Json::object());
  ASSERT_TRUE(pong) << pong.error().What();
  EXPECT_EQ((*pong)["content"][0]["text"], "pong");
  auto refused = c.CallTool(ctx, "ask_client", Json::object());
  ASSERT_TRUE(refused) << refused.error().What();
  EXPECT_EQ((*refused)["content"][0]["text"], "refused " + std::to_string(kMethodNotFound));

  // A child of ctx, so cancelling it ends only this call and the session stays usable.
  auto callCtx = ctx.WithCancel();
  base::Result<Json> waited = base::Fail(base::Error("not run"));
  std::thread caller([&] { waited = c.CallTool(callCtx, "wait_cancel", Json::object()); });
  // Cancelling only after the tool has started makes sure the cancel reaches a running call on the
  // server.
  EXPECT_TRUE(up.WaitEvent("started", "wait_cancel"));
  callCtx.Cancel();
  caller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled)) << waited.error().What();
  // The server logs the cancel notification together with the reason our client gave.
  auto cancelled = up.WaitEvent("cancelled", "wait_cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["reason"], "the caller no longer waits for the answer");

  // The session goes on.
  auto echo = c.CallTool(ctx, "echo", {{"n", 1}});
  ASSERT_TRUE(echo) << echo.error().What();
  EXPECT_EQ((*echo)["structuredContent"]["arguments"], (Json{{"n", 1}}));
}

}  // namespace
}  // namespace vostrel::mcp
