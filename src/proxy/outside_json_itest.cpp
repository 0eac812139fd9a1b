// Outside JSON as each of the proxy's entry points meets it: a request on
// standard input, an upstream tool result, a transcript line, a
// direct-message event and a feed event. One table of texts, odd but valid
// or not valid at all, each written into the message the way its writer
// would write it: every entry point reads a text the same way.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "mcp/test_peer.h"
#include "proxy/feeds.h"
#include "proxy/inbox.h"
#include "proxy/tail/test_transcript.h"
#include "testing/fake_service.h"

namespace vostrel::proxy {
namespace {

using base::Json;
using testing::RecordedRequest;
using testing::Reply;

struct textCase {
  const char* what;
  std::string value;  // a JSON string placed as one member's value
  std::optional<std::string> want;  // that member as read; nullopt: the message is refused
  std::string before = "";  // bytes before the message
  std::string after = "";   // bytes after it
  int members = 0;          // members added beside the value, in the same object
};

const std::string kFFFD = "\xEF\xBF\xBD";

const textCase kCases[] = {
    {"a lone high surrogate", R"("x\ud83d")", "x" + kFFFD},
    {"a lone low surrogate", R"("\ude00y")", kFFFD + "y"},
    {"a surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    {"a NUL as an escape inside a string", R"("a\u0000b")", std::string("a\0b", 3)},
    {"a raw NUL after the value", R"("v")", std::nullopt, "", std::string("\0{{{ not json", 13)},
    {"a byte-order mark", R"("v")", std::nullopt, "\xEF\xBB\xBF"},
    {"trailing garbage", R"("v")", std::nullopt, "", " x"},
    {"300000 members", R"("v")", "v", "", "", 300000},
};

// `"k0":0,"k1":0,…` and a comma after them, or nothing: 300000 of them
// fit a request on standard input, which takes up to 4 MiB.
std::string members(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  return s;
}

// The message with the case's value in place of @V@ and its members in
// place of @M@ (both inside one object).
std::string message(const textCase& c, std::string text) {
  text.replace(text.find("@M@"), 3, members(c.members));
  text.replace(text.find("@V@"), 3, c.value);
  return c.before + text + c.after;
}

TEST(OutsideJson, AStdinRequest) {
  mcp::ServerOptions opts;
  opts.name = "vostrel-proxy";
  opts.version = "1";
  mcp::Server srv(opts);
  srv.SetTools({mcp::Tool{Json{{"name", "set_identity"}, {"inputSchema", {{"type", "object"}}}},
                          [](const base::Context&, const Json& p) -> base::Result<Json> {
                            return mcp::TextResult(p["arguments"]["handle"].get<std::string>());
                          }}});
  mcp::testing::PipePeer peer(srv);
  peer.Start();
  peer.Initialize();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    peer.SendRaw(message(c, R"({"jsonrpc":"2.0","id":4,"method":"tools/call",)"
                            R"("params":{"name":"set_identity","arguments":{@M@"handle":@V@}}})"));
    auto answer = peer.Read();
    ASSERT_TRUE(answer);
    if (c.want) {
      EXPECT_EQ((*answer)["id"], 4) << "the call is answered";
      EXPECT_EQ((*answer)["result"]["content"][0]["text"], *c.want);
    } else {
      EXPECT_TRUE((*answer)["id"].is_null());
      EXPECT_EQ((*answer)["error"]["code"], -32700);
    }
  }
  EXPECT_TRUE(peer.CloseInput());
}

TEST(OutsideJson, AnUpstreamResult) {
  const textCase* current = nullptr;
  const std::string initialized =
      R"({"jsonrpc":"2.0","id":@ID@,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})";
  testing::FakeService svc;
  svc.Handle("POST", "/mcp", [&](const RecordedRequest& r) {
    auto req = base::ParseJson(r.body);
    if (!req->contains("id")) return Reply(202, "");  // a notification
    std::string answer = (*req)["method"] == "initialize"
                             ? initialized
                             : message(*current, R"({"jsonrpc":"2.0","id":@ID@,)"
                                                 R"("result":{@M@"content":[{"type":"text","text":@V@}]}})");
    return Reply(200, answer.replace(answer.find("@ID@"), 4, base::DumpJson((*req)["id"])));
  });
  mcp::Client cl(mcp::ClientOptions{.url = svc.BaseURL() + "/mcp", .headers = {}, .name = "vostrel-proxy", .version = "1"});
  ASSERT_TRUE(cl.Initialize(base::Context::Background()));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    current = &c;
    auto r = cl.CallToolEncoded(base::Context::Background(), "post_channel", Json::object());
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().What());
    if (!c.want) continue;
    auto value = std::move(*r).Value();
    ASSERT_TRUE(value) << value.error().What();
    EXPECT_EQ((*value)["content"][0]["text"], *c.want);
  }
}

TEST(OutsideJson, ATranscriptLine) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    tail::testlines::recordedTail r;
    r.t->handleLine(message(c, R"({"type":"assistant",@M@"message":{"role":"assistant",)"
                               R"("content":[{"type":"text","text":@V@}],"stop_reason":"end_turn"}})"));
    if (c.want) {
      // The answer that ends the turn closes it: the lease hears the line's
      // end, a closed turn (boundary, state), then the frame.
      ASSERT_EQ(r.events.size(), 3u);
      EXPECT_EQ(r.events.front(), "closed");
      EXPECT_EQ(r.events.back(), "frame text_delta#0 " + *c.want);
      EXPECT_EQ(r.t->currentWorkState(), "stopped");
    } else {
      EXPECT_TRUE(r.events.empty());
    }
    EXPECT_FALSE(r.t->turnInFlight());
  }
}

// An event's data through its record reader; bodyOf gives the member read,
// nullopt when the record is refused.
void readsEvents(const std::string& data, const std::function<std::optional<std::string>(std::string_view)>& bodyOf) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bodyOf(message(c, data)), c.want);
  }
}

TEST(OutsideJson, ADirectMessageEvent) {
  readsEvents(R"({"msg_id":"m1","sender_handle":"ada",@M@"body":@V@})", [](std::string_view data) {
    auto e = parseDMEvent(data);
    return e ? std::optional(e->Body) : std::nullopt;
  });
}

TEST(OutsideJson, AFeedEvent) {
  readsEvents(R"({"id":"u1","author_name":"ops",@M@"body":@V@})", [](std::string_view data) {
    auto u = parseFeedUpdate(data);
    return u ? std::optional(u->body) : std::nullopt;
  });
}

}  // namespace
}  // namespace vostrel::proxy
