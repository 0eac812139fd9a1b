/*
 * Checks how the upstream side connects, reconnects, lists tools and starts up, as seen through
 * the fixture's dialer, the sessions it hands out and the status the fixture exposes. Sessions are
 * queued on dialer.next before a connect; dialer.urls records each dial, and a dial with nothing
 * queued fails with "refused". Several tests hook into a session (holdCalls, onList, stallList,
 * listError) to reach a state mid-call or mid-listing. The rule checked throughout is that a
 * replaced session is closed, and that a tool list or reconnect is applied only while what it was
 * based on is still current.
 */
#include "proxy/upstream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "mcp/test_peer.h"
#include "proxy/fake_session.h"
#include "proxy/proxy.h"
#include "proxy/test_upstream.h"

namespace vostrel::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two connects in a row: the first session must end up closed while the second stays open, and the
// bearer moves to the new one.
TEST_F(UpstreamTest, ConnectsToMcpUnderTheBearerAndKeepsInstructionsUntilNewOnesCome) {
  auto first = connectNew("tok-1", "use the tools wisely");
  EXPECT_THAT(dialer.urls, ElementsAre("http://127.0.0.1:1/mcp"));
  EXPECT_EQ(p.currentBearer(), "tok-1");

  // The second session brings empty instructions, which is the case the final check relies on.
  auto second = connectNew("tok-2", "");
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);
  EXPECT_EQ(p.currentBearer(), "tok-2");
  Json result = Json::object();
  p.relayInstructions(result);
  EXPECT_EQ(result["instructions"], "use the tools wisely");  // empty ones leave the earlier in place
}

// Each case queues a fresh session and reconnects under a guard; only the guard ("ada", "tok-a"),
// which matches the identity and bearer in force, may apply it.
TEST_F(UpstreamTest, GuardedReconnectAppliesOnlyWhileIdentityAndBearerAreUnchanged) {
  auto current = connectNew("tok-a");
  p.setIdentityHandle("ada");

  struct Case {
    const char* name;
    connectGuard guard;
    bool applied;
  } cases[] = {
      {"unchanged", {"ada", "tok-a"}, true},
      {"identity moved on", {"bob", "tok-a"}, false},
      {"bearer moved on", {"ada", "tok-old"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeSession>("tok-new");
    dialer.next.push_back(fresh);
    std::string before = p.currentBearer();
    auto r = p.connectGuarded(base::Context::Background(), "tok-new", c.guard);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.applied);
    // A reconnect that is not applied must still close the session it dialed, so nothing is left
    // open on the server.
    EXPECT_EQ(fresh->closed, !c.applied);
    EXPECT_EQ(p.currentBearer(), c.applied ? "tok-new" : before);
    // After an applied case the bearer is "tok-new", so the later cases' guards, which expect
    // "tok-a" with the identity unchanged, would not test what they claim without this reset.
    if (c.applied) {
      EXPECT_TRUE(current->closed);
      // Back to the starting state for the next case.
      current = connectNew("tok-a");
    }
  }
}

TEST_F(UpstreamTest, FailedConnectKeepsTheCurrentSession) {
  auto current = connectNew("tok-a");
  // No guard is given, so the reconnect is unconditional; the failure has to come from the dial
  // itself.
  auto r = p.connectGuarded(base::Context::Background(), "tok-b", std::nullopt);  // dialer has none left
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "refused");
  EXPECT_EQ(p.currentBearer(), "tok-a");
  EXPECT_FALSE(current->closed);
}

// The old session blocks its call until released, which lets the reconnect happen while the call
// is still inside it.
TEST_F(UpstreamTest, ARunningCallKeepsItsSessionAliveAcrossAReconnect) {
  auto old = connectNew("tok-a");
  old->holdCalls = true;
  std::weak_ptr<FakeSession> watch = old;

  Json result;
  std::thread caller([&] { result = decoded(p.forward(base::Context::Background(), "echo", call("echo", {}))); });
  {
    std::unique_lock lk(old->mu);
    // Waiting for inCall guarantees the call has entered the session before the reconnect; without
    // it, forward could pick up the new session instead.
    old->cv.wait(lk, [&] { return old->inCall; });
  }
  connectNew("tok-b");
  FakeSession* raw = old.get();
  old.reset();  // the test lets go; only the running call holds the old session now
  // The weak pointer is still alive although neither the test nor the connection state references
  // the old session, so the running call must hold it.
  EXPECT_FALSE(watch.expired());
  {
    // Notified under the lock: once the call returns, the session may be gone.
    std::lock_guard g(raw->mu);
    EXPECT_TRUE(raw->closed);
    // Releasing the held call: it now returns from a session that was closed underneath it.
    raw->holdCalls = false;
    raw->cv.notify_all();
  }
  caller.join();
  // Once the caller has returned, its reference was the last one and the session is destroyed.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(isError(result));
  // The closed session's failure reaches the caller as a tool error result naming the tool, not as
  // a transport error.
  EXPECT_EQ(text(result), "upstream echo failed: session closed");
}

TEST_F(UpstreamTest, ToolDefinitionsWithoutATextNameAreSkipped) {
  auto s = connectNew("tok");
  // Four definitions: a numeric name, a bare string, one with no name and one valid. Only "ok" is
  // kept, so the hash covers {"ok", "set_identity"}.
  s->tools = {Json{{"name", 7}}, Json("not an object"), Json{{"description", "nameless"}}, Json{{"name", "ok"}}};
  ASSERT_TRUE(p.registerTools(base::Context::Background()));
  EXPECT_EQ(p.lastToolHashValue(), toolSetHash({"ok", "set_identity"}));
}

TEST_F(UpstreamTest, AToolSetIsInstalledOnlyWhileTheSessionItWasListedOnIsCurrent) {
  auto a = connectNew("tok-a");
  // Listed on a while a is current, so the set is installed.
  ASSERT_TRUE(p.buildAndSetTools({Json{{"name", "a"}}}, a));
  auto b = connectNew("tok-b");
  // After b replaced a, a list taken on a is refused and the installed hash stays that of the "a"
  // set.
  EXPECT_FALSE(p.buildAndSetTools({Json{{"name", "stale"}}}, a));
  EXPECT_EQ(p.lastToolHashValue(), toolSetHash({"a", "set_identity"}));

  // A newer session arrives while b is being listed: b's list is not installed.
  b->tools = {Json{{"name", "stale"}}};
  // The onList hook reconnects while b is being listed, so by the time the list comes back b is no
  // longer current.
  b->onList = [&] { connectNew("tok-c"); };
  // registerTools still reports success; the list is dropped, not treated as an error, and b is
  // listed exactly once with no retry on the newer session.
  EXPECT_TRUE(p.registerTools(base::Context::Background()));
  EXPECT_EQ(b->lists, 1);
  EXPECT_EQ(p.currentBearer(), "tok-c");
  EXPECT_EQ(p.lastToolHashValue(), toolSetHash({"a", "set_identity"}));
}

TEST(ToolSetHash, HashesSortedNamesOnly) {
  // Sorting happens inside toolSetHash: {"b", "a", "set_identity"} hashes the text
  // "a\nb\nset_identity".
  EXPECT_EQ(toolSetHash({"b", "a", "set_identity"}), base::SHA1Hex("a\nb\nset_identity"));
  EXPECT_EQ(toolSetHash({"a", "b"}), toolSetHash({"b", "a"}));
  EXPECT_NE(toolSetHash({"a", "b"}), toolSetHash({"a", "b", "c"}));
}

TEST_F(UpstreamTest, MirroredToolsAreServedWithTheLocalSetIdentityLast) {
  auto s = connectNew("tok", "upstream instructions");
  s->tools = {Json{{"name", "search"}, {"description", "d1"}, {"inputSchema", {{"type", "object"}}},
                   {"annotations", {{"readOnlyHint", true}}}},
              Json{{"name", "set_identity"}, {"description", "upstream's own"}},
              Json{{"name", "post"}, {"description", "d2"}}};
  p.calls.setIdentityTool = [] {
    return mcp::Tool{Json{{"name", "set_identity"}, {"description", "local"}},
                     [](const base::Context&, const Json&) -> base::Result<Json> { return mcp::TextResult("me"); }};
  };
  int flushes = 0;
  p.calls.flushGate = [&] { ++flushes; };
  ASSERT_TRUE(p.registerTools(base::Context::Background()));
  // The hash is taken over the upstream names in their order, including upstream's set_identity,
  // followed by the local set_identity, so the name occurs twice.
  EXPECT_EQ(p.lastToolHashValue(), toolSetHash({"search", "set_identity", "post", "set_identity"}));

  mcp::testing::PipePeer peer(p.srv);
  peer.Start();
  Json init = peer.Initialize();
  // The flush gate runs once, during the initialize handshake.
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(init["capabilities"]["experimental"]["claude/channel"], Json::object());
  EXPECT_TRUE(init["capabilities"]["tools"]["listChanged"].get<bool>());
  EXPECT_EQ(init["instructions"], "upstream instructions");
  EXPECT_EQ(init["serverInfo"]["name"], "vostrel");

  peer.Request(1, "tools/list");
  auto list = peer.Read();
  ASSERT_TRUE(list);
  const Json& tools = (*list)["result"]["tools"];
  // Three tools are served, not four: upstream's set_identity is left out and the local one comes
  // last.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], s->tools[0]);  // exactly as listed upstream
  EXPECT_EQ(tools[1]["name"], "post");
  EXPECT_EQ(tools[2]["description"], "local");

  peer.Request(2, "tools/call", {{"name", "post"}, {"arguments", {{"x", 1}}}});
  auto res = peer.Read();
  ASSERT_TRUE(res);
  // The call to "post" goes upstream unchanged, and the session's answer comes back as the result.
  EXPECT_EQ((*res)["result"], mcp::TextResult("ok"));
  ASSERT_EQ(s->calls.size(), 1u);
  EXPECT_EQ(s->calls[0].second, (Json{{"x", 1}}));
  EXPECT_TRUE(peer.CloseInput());
}

TEST_F(UpstreamTest, AFailedListingLeavesTheToolSetAsItWas) {
  auto s = connectNew("tok");
  s->tools = {Json{{"name", "search"}}};
  ASSERT_TRUE(p.registerTools(base::Context::Background()));
  std::string hash = p.lastToolHashValue();
  // The next listing fails; its error must come back as is while the earlier tool set stays
  // installed.
  s->listError = "boom";
  auto st = p.registerTools(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "boom");
  EXPECT_EQ(p.lastToolHashValue(), hash);
}

TEST_F(UpstreamTest, StartUpGivesUpOnAStalledServiceWithTheStepsFatalText) {
  // Restored however the test ends.
  struct Restore {
    std::chrono::milliseconds connect = startConnectTimeout, tools = startToolsTimeout;
    ~Restore() {
      startConnectTimeout = connect;
      startToolsTimeout = tools;
    }
  } restore;
  startConnectTimeout = std::chrono::milliseconds(30);
  startToolsTimeout = std::chrono::milliseconds(30);

  dialer.stall = true;
  auto r = p.connectAtStart(base::Context::Background(), "env-agent:ada", "tok", {});
  ASSERT_FALSE(r);
  // Start-up words a stalled dial as a fatal text naming the URL, hinting at authentication, with
  // the deadline error appended.
  EXPECT_EQ(r.error().What(), "connect to http://127.0.0.1:1/mcp failed (auth?): context deadline exceeded");

  dialer.stall = false;
  auto s = std::make_shared<FakeSession>("tok");
  // The dial now succeeds, but listing stalls, so the second start-up step is the one that must
  // hit its deadline.
  s->stallList = true;
  dialer.next.push_back(s);
  ASSERT_TRUE(p.connectAtStart(base::Context::Background(), "deployer", "tok", {"tok"}));
  auto st = p.registerToolsAtStart(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "tools/list from upstream failed: context deadline exceeded");
}

TEST_F(UpstreamTest, DeployerBearerFallsBackToTheCrossBoxToken) {
  // The service refuses the access token and takes the identity token.
  auto accept = dialer.slot();
  dialer.next.push_back(std::make_shared<FakeSession>("id-token"));
  dialUpstream = [&](const base::Context& ctx, const std::string& url, const std::string& bearer)
      -> base::Result<std::shared_ptr<UpstreamSession>> {
    // The first bearer in the list is refused with a 401, so connectAtStart must go on to the next
    // one.
    if (bearer == "access") return base::Fail(base::Error("401"));
    return accept(ctx, url, bearer);
  };
  auto r = p.connectAtStart(base::Context::Background(), "deployer", "access", {"access", "id-token"});
  ASSERT_TRUE(r);
  // connectAtStart returns the bearer that was accepted, and that bearer becomes the current one.
  EXPECT_EQ(*r, "id-token");
  EXPECT_EQ(p.currentBearer(), "id-token");
}

}  // namespace
}  // namespace vostrel::proxy
