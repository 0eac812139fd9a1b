/*
 * Tests the tool relay: how channelFromResult picks a channel name, and Proxy::forward and
 * selfBindSpawnChannel against a proxy connected through the UpstreamTest fixture's fake dialer.
 * Each FakeSession records the tool calls it receives and answers with a canned result, raw text
 * or error, so a test can check both what went upstream and what came back. Rewrite hooks and
 * component callbacks are function members of the proxy's calls, wired per case and reset
 * afterwards. ChannelRecorder stands in for the feed, DM-inbox and membership components and
 * records under a mutex, because the beat runs on another task.
 */
#include "proxy/relay.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "proxy/fake_session.h"
#include "proxy/proxy.h"
#include "proxy/test_upstream.h"

namespace vostrel::proxy {
namespace {

using ::testing::ElementsAre;

// The relay's tests run on the upstream session's fixture: a call is
// relayed on the session the fake dialer handed out.
class RelayTest : public UpstreamTest {};

TEST(ChannelFromResult, TakesTheFirstTextItemNamingAChannel) {
  struct Case {
    const char* name;
    std::optional<Json> result;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"plain text", mcp::TextResult("hello"), ""},
      {"object without channel", mcp::TextResult(R"({"ok":true})"), ""},
      {"empty channel", mcp::TextResult(R"({"channel":""})"), ""},
      {"non-text channel", mcp::TextResult(R"({"channel":5})"), ""},
      {"second item", Json{{"content", Json::array({{{"type", "text"}, {"text", "[1]"}},
                                                     {{"type", "image"}, {"text", R"({"channel":"x"})"}},
                                                     {{"type", "text"}, {"text", R"({"channel":"y"})"}}})}},
       "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an absent result. In "second item" the first text item is not an
    // object and the image item is skipped for its type despite its channel, so the third item
    // gives "y".
    EXPECT_EQ(channelFromResult(c.result ? &*c.result : nullptr), c.want);
  }
}

TEST_F(RelayTest, ForwardRelaysOnlyNameAndObjectArgumentsAndReturnsTheResultUnchanged) {
  auto s = connectNew("tok");
  s->callResult = Json{{"content", Json::array({{{"type", "text"}, {"text", "done"}}})},
                       {"structuredContent", {{"n", 3}}},
                       {"_meta", {{"k", "v"}}}};
  // Object arguments go upstream as they are, and the whole result comes back equal,
  // structuredContent and _meta included, since search is not a channel tool.
  Json r = decoded(p.forward(base::Context::Background(), "search", call("search", {{"q", "x"}})));
  EXPECT_EQ(r, s->callResult);
  // Arguments that are not an object are sent as null.
  p.forward(base::Context::Background(), "search", call("search", "not an object"));
  ASSERT_EQ(s->calls.size(), 2u);
  EXPECT_EQ(s->calls[0].first, "search");
  EXPECT_EQ(s->calls[0].second, (Json{{"q", "x"}}));
  EXPECT_TRUE(s->calls[1].second.is_null());

  // The server's own text goes back byte for byte: nothing decodes it and
  // writes it again (which would reorder, dedupe or reformat it).
  s->callText = R"({ "isError":false, "content":[{"type":"text","text":"aé"}], "content":[] })";
  auto kept = p.forward(base::Context::Background(), "search", call("search", {}));
  // The result still holds the server's raw text rather than decoded JSON.
  ASSERT_TRUE(kept.IsEncoded());
  EXPECT_EQ(std::move(kept).Text(), *s->callText);
}

TEST_F(RelayTest, RelayFailuresAreToolResultsFlaggedAsErrors) {
  // Before any connect, forward answers with the not-connected text as an error result.
  Json r = decoded(p.forward(base::Context::Background(), "search", call("search", {})));
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(text(r), "not connected — call set_identity(handle) first");

  auto s = connectNew("tok");
  // A transport error comes back with its text after "upstream search failed: ".
  s->callError = "upstream said no (-32603)";
  r = decoded(p.forward(base::Context::Background(), "search", call("search", {})));
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(text(r), "upstream search failed: upstream said no (-32603)");
}

TEST_F(RelayTest, AFailingRewriteEndsTheCallWithAResultAndRelaysNothing) {
  auto s = connectNew("tok");
  struct Case {
    const char* name;
    std::string tool;
    std::function<void(ComponentCalls&)> wire;
    std::string text;
  } cases[] = {
      {"attachments", "post_channel",
       [](ComponentCalls& c) {
         c.resolveAttachFiles = [](const base::Context&, Json&) -> std::optional<Json> {
           throw std::runtime_error("disk on fire");
         };
       },
       "prepare post_channel failed: disk on fire"},
      {"project", "create_vek",
       [](ComponentCalls& c) {
         // Throws through a missing key; the expected text is only the prefix because the
         // exception's own message is the library's.
         c.injectProjectArgs = [](const std::string&, Json& args) { args.at("missing"); };
       },
       "prepare create_vek failed: "},
      {"trust profile", "join_channel",
       [](ComponentCalls& c) {
         // A thrown value that is no std::exception reaches the catch-all, which adds no detail.
         c.injectTrustProfile = [](const std::string&, Json&) { throw 42; };
       },
       "prepare join_channel failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset the hooks so one case's throwing hook cannot fire in the next.
    p.calls = {};
    c.wire(p.calls);
    Json r = decoded(p.forward(base::Context::Background(), c.tool, call(c.tool, {{"channel", "ops"}})));
    EXPECT_TRUE(isError(r));
    EXPECT_THAT(text(r), ::testing::StartsWith(c.text));
  }
  // No case reached upstream: every failing rewrite ended the call first.
  EXPECT_TRUE(s->calls.empty());
  p.calls = {};
}

// Records the side effects of channel tools; the membership beat runs on a
// task of the proxy's own, which the proxy joins when it ends.
struct ChannelRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  int beats = 0;

  void wire(ComponentCalls& c) {
    // Makes one recorder per kind of event, logging it as the kind followed by the channel, for
    // example "subscribe ch-a".
    auto rec = [this](std::string what) {
      return [this, what](const std::string& ch) {
        std::lock_guard g(mu);
        events.push_back(what + " " + ch);
      };
    };
    c.subscribeFeed = rec("subscribe");
    c.unsubscribeFeed = rec("unsubscribe");
    c.addSeat = rec("seat");
    c.removeSeat = rec("unseat");
    c.rejoinChannel = rec("rejoin");
    c.beatMembership = [this] {
      std::lock_guard g(mu);
      ++beats;
    };
  }
};

TEST_F(RelayTest, ChannelToolsSubscribeSeatAndBeatByTheirResult) {
  Json named = mcp::TextResult(R"({"ok":true,"channel":"ch-b"})");
  Json plain = mcp::TextResult("joined");
  Json refused = mcp::TextResult(R"({"channel":"ch-b"})", true);
  struct Case {
    const char* name;
    std::string tool;
    Json result;
    std::optional<std::string> callError;
    std::vector<std::string> events;
    int beats;
  } cases[] = {
      {"join names another channel", "join_channel", named, {}, {"subscribe ch-b", "seat ch-b"}, 1},
      {"join falls back to the argument", "join_channel", plain, {}, {"subscribe ch-a", "seat ch-a"}, 1},
      {"join refused upstream", "join_channel", refused, {}, {}, 1},
      {"join failing at the transport", "join_channel", plain, "connection reset", {}, 0},
      {"leave refused still leaves", "leave_channel", mcp::TextResult("no", true), {},
       {"unsubscribe ch-a", "unseat ch-a"}, 1},
      {"other tools touch nothing", "post_channel", named, {}, {}, 0},
  };
  // A join flagged as an error upstream subscribes nothing but still beats; a transport failure
  // returns before any side effect, so it does not beat either; a refused leave still
  // unsubscribes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRecorder rec;
    auto s = std::make_shared<FakeSession>("tok");
    s->callResult = c.result;
    s->callError = c.callError;
    // The queued session serves px's connect.
    dialer.next.push_back(s);
    {
      // A Proxy per case inside a block, so its end joins the beat task before the counts are
      // read.
      Proxy px("http://127.0.0.1:1");
      rec.wire(px.calls);
      ASSERT_TRUE(px.connect(base::Context::Background(), "tok"));
      Json r = decoded(px.forward(base::Context::Background(), c.tool, call(c.tool, {{"channel", "ch-a"}})));
      // An error result is expected when either the transport failed or upstream flagged its
      // result.
      EXPECT_EQ(isError(r), c.callError.has_value() || isError(c.result));
      // The proxy's end joins every task the call started: a beat that was
      // started at all has been counted by then.
    }
    std::lock_guard g(rec.mu);
    EXPECT_EQ(rec.events, c.events);
    EXPECT_EQ(rec.beats, c.beats);
  }
}

TEST_F(RelayTest, SelfBindJoinsTheSpawnChannelWithoutCallingUpstream) {
  auto s = connectNew("tok");
  ChannelRecorder rec;
  rec.wire(p.calls);
  p.selfBindSpawnChannel("ada");  // no channel part: nothing
  p.selfBindSpawnChannel("ada@ops.team");
  EXPECT_THAT(rec.events, ElementsAre("rejoin ops.team", "subscribe ops.team", "seat ops.team"));
  // The beat is called directly here, so it is counted before the call returns.
  EXPECT_EQ(rec.beats, 1);
  EXPECT_TRUE(s->calls.empty());
}

}  // namespace
}  // namespace vostrel::proxy
