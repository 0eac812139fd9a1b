// set_identity through its MCP tool against the in-process service: the
// agent's token is issued by the service, the upstream session is a fake.
#include "proxy/set_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp/test_peer.h"
#include "proxy/checkin.h"
#include "proxy/fake_session.h"
#include "proxy/inbox.h"
#include "proxy/proxy.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/log_capture.h"

namespace vostrel::proxy {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture: a proxy on an in-process fake service and a fake upstream dialer, with a temporary home
// that holds the deployer's token.
class SetIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // identityOrigin is namespace-level and shared by every test. Saving it here and restoring it
    // in TearDown keeps the fake service's address from leaking into later tests.
    savedOrigin_ = identityOrigin;
    identityOrigin = svc.BaseURL();
    // The deployer's token in the home is what the resolve request is sent under; the first test
    // checks its Authorization header.
    home.WriteAuth({.accessToken = deployer});
    installSetIdentity(p);
    // Recorders replace the inbox and feed starters, so a test sees which handle each was pointed
    // at, and in what order, without opening any stream.
    p.calls.startInbox = [this](const std::string& h) {
      components.push_back("inbox " + h);
      return true;
    };
    p.calls.bindFeedSelfHandle = [this](const std::string& h) { components.push_back("feeds " + h); };
    p.buildAndSetTools({});  // set_identity alone, as without any bearer
  }
  void TearDown() override { identityOrigin = savedOrigin_; }

  // Calls set_identity the way the client does, through the local server.
  Json call(const Json& arguments) {
    // Each call opens a fresh pipe peer on the proxy's local server and runs the initialize
    // handshake before tools/call, as a real client does.
    mcp::testing::PipePeer peer(p.srv);
    peer.Start();
    peer.Initialize();
    peer.Request(1, "tools/call", {{"name", "set_identity"}, {"arguments", arguments}});
    auto r = peer.Read();
    // A new tool set is announced before the answer.
    while (r && !r->contains("id")) r = peer.Read();
    EXPECT_TRUE(peer.CloseInput());
    // Returns empty Json when the stream ended without any response, so the caller's comparison
    // fails.
    if (!r) return {};
    EXPECT_FALSE(r->contains("error")) << r->dump();  // never a protocol error
    return (*r)["result"];
  }
  // Every later resolve answers with this token as its jwt; resolvesTo(agent) makes the service
  // hand out the ops@acme token.
  void resolvesTo(const std::string& jwt) { svc.On("POST", "/api/agents/resolve", testing::Reply(200, R"({"jwt":")" + jwt + R"("})")); }

  // The agent token's handle ops, domain acme and scope read are what the check-in line shows as
  // "ops@acme -- read".
  const std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
  const std::string agent =
      testing::MakeTestJWT({{"handle", "ops"}, {"domain", "acme"}, {"scope", "read"}, {"deployer_id", "dee"}});
  testing::TestHome home;
  testing::FakeService svc;
  FakeDialer dialer;
  ScopedDialer scoped{dialer};
  // Declared after svc, so the service exists and has its base URL when the proxy is built.
  Proxy p{svc.BaseURL()};
  std::vector<std::string> components;
  testing::LogCapture log;

 private:
  std::string savedOrigin_;
};

TEST_F(SetIdentity, ChecksInUnderTheAgentsOwnBearer) {
  // Running as the deployer at first.
  auto before = dialer.push(deployer);
  before->tools = {Json{{"name", "whoami"}}};
  ASSERT_TRUE(p.connect(base::Context::Background(), deployer));
  ASSERT_TRUE(p.registerTools(base::Context::Background()));

  resolvesTo(agent);
  auto after = dialer.push(agent);
  after->tools = {Json{{"name", "whoami"}}, Json{{"name", "post_channel"}}};
  // The agent credential in the home supplies the "Project: acme/api" line and the proxy's current
  // project.
  home.WriteAgentCredential({.handle = "ops", .workspaceRepo = "acme/api"});
  // The deployer record gives "Deployer: Dee" and the home channel desk; the office path is shown
  // as /dee/office.
  svc.On("GET", "/api/deployer/dee", testing::Reply(200, R"({"display_name":"Dee","home_channel":"desk"})"));
  svc.On("GET", "/api/catchup/ops@acme", testing::Reply(200, R"({"trust_score":80})"));

  Json r = call({{"handle", "ops"}});

  EXPECT_EQ(r, mcp::TextResult("Identity set: ops@acme -- read"
                               "\nDeployer: Dee\nOffice: desk (/dee/office)\nHome channel: desk\nProject: acme/api"
                               "\nTrust score: 80/100"));
  // The token was issued against the deployer's token, for the handle as given.
  auto resolve = svc.WaitRequest("/api/agents/resolve");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->Header("Authorization"), "Bearer " + deployer);
  EXPECT_EQ(resolve->body, R"({"handle":"ops"})");
  // The upstream now sees the agent's bearer, and the old session is closed.
  EXPECT_THAT(dialer.dialled(), ElementsAre(deployer, agent));
  EXPECT_EQ(p.currentBearer(), agent);
  EXPECT_TRUE(before->isClosed());
  EXPECT_EQ(p.currentIdentityHandle(), "ops");
  EXPECT_THAT(components, ElementsAre("inbox ops", "feeds ops"));
  // The tools were listed again on the new session.
  EXPECT_EQ(after->lists, 1);
  // The tool hash matching the new session's two tools shows that the rebuilt tool set came from
  // the agent's session.
  EXPECT_EQ(p.lastToolHashValue(), localToolSetHash(after->tools));
  EXPECT_EQ(p.currentProject(), "acme/api");
  EXPECT_EQ(log.Count("[vostrel-proxy] identity set: ops@acme -- read (tuv)\n"), 1);
}

// Both cases run on the same proxy, so the checks after each call also show that an earlier
// failure left nothing behind.
TEST_F(SetIdentity, FailuresLeaveTheSessionAsItWas) {
  auto before = dialer.push(deployer);
  ASSERT_TRUE(p.connect(base::Context::Background(), deployer));

  struct Case {
    const char* name;
    testing::Reply resolve;
    bool dialRefused;
    std::string text;
  } cases[] = {
      {"the service does not know the agent", testing::Reply(404, "{}"), false,
       "set_identity failed: no local credential refresh and bootstrap failed for ops: bootstrap failed: 404"},
      {"the upstream refuses the new bearer", testing::Reply(200, R"({"jwt":")" + agent + R"("})"), true,
       "set_identity reconnect failed: 401 unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.On("POST", "/api/agents/resolve", c.resolve);
    // Only the second case refuses a bearer, the agent's token, so its reconnect fails after the
    // resolve has succeeded.
    dialer.refuse = {c.dialRefused ? agent : ""};
    EXPECT_EQ(call({{"handle", "ops"}}), mcp::TextResult(c.text, true));
    EXPECT_EQ(p.currentBearer(), deployer);
    EXPECT_FALSE(before->isClosed());
    EXPECT_EQ(p.currentIdentityHandle(), "");
    EXPECT_TRUE(components.empty());
  }
}

// Nothing is connected first, so the agent's session is the first and only dial.
TEST_F(SetIdentity, AToolListingThatFailsIsLoggedAndTheCheckInGoesOn) {
  resolvesTo(agent);
  auto s = dialer.push(agent);
  // tools/list fails on the new session, yet the check-in answers without an error flag and the
  // bearer stays switched.
  s->listError = "tools gone";
  Json r = call({{"handle", "ops"}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  EXPECT_THAT(r["content"][0]["text"].get<std::string>(), ::testing::StartsWith("Identity set: ops@acme -- read"));
  EXPECT_EQ(log.Count("[vostrel-proxy] tools refresh after set_identity failed: tools gone\n"), 1);
  EXPECT_EQ(p.currentBearer(), agent);
}

TEST_F(SetIdentity, ABoundSessionTakesItsOwnHandleInAnySpelling) {
  // The bound rule compares normalised handles, so " @OPS " passes. The resolve body and
  // currentIdentityHandle still keep the raw spelling.
  p.boundAgent = "ops";
  resolvesTo(agent);
  dialer.push(agent);
  Json r = call({{"handle", " @OPS "}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  auto resolve = svc.WaitRequest("/api/agents/resolve");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->body, R"({"handle":" @OPS "})");  // used as given
  EXPECT_EQ(p.currentIdentityHandle(), " @OPS ");
  // The inbox and the feeds follow the handle the service resolved.
  EXPECT_THAT(components, ElementsAre("inbox ops", "feeds ops"));
}

TEST_F(SetIdentity, ASwitchMovesTheInboxAndNeverLeavesTheOldOneListening) {
  // A real inbox on the service's streams: each stays open, and the service
  // sees when the proxy closes it.
  dmInbox inbox(svc.BaseURL(), [this] { return p.currentBearer(); }, [](const std::string&, const notifyMeta&) {});
  p.calls.startInbox = [&inbox](const std::string& h) { return inbox.start(h); };
  const std::string bobStream = "/api/brint/bob/inbox/sse", aliceStream = "/api/brint/alice/inbox/sse";
  // AwaitClose keeps each stream open until the client drops it, which lets WaitClosed observe the
  // proxy closing it.
  svc.Sse(bobStream, {testing::SseConn().AwaitClose()});
  svc.Sse(aliceStream, {testing::SseConn().AwaitClose()});
  const std::map<std::string, std::string> tokens = {
      {"bob", testing::MakeTestJWT({{"handle", "bob"}, {"deployer_id", "dee"}})},
      {"Alice", testing::MakeTestJWT({{"handle", "alice"}, {"deployer_id", "dee"}})},
      {"ada@lab", testing::MakeTestJWT({{"handle", "ada"}, {"domain", "lab"}, {"deployer_id", "dee"}})},
  };
  // Looks up the raw requested handle and answers 404 for unknown ones. "Alice" maps to a token
  // whose handle is alice, which shows that the inbox follows the resolved handle, not the
  // requested one.
  svc.Handle("POST", "/api/agents/resolve", [&tokens](const testing::RecordedRequest& r) {
    auto asked = base::ParseJson(r.body);
    auto it = tokens.find(asked && asked->is_object() ? asked->value("handle", "") : "");
    if (it == tokens.end()) return testing::Reply(404, "{}");
    return testing::Reply(200, base::DumpJson({{"jwt", it->second}}));
  });
  // One fake session per switch, in the order of the three calls.
  for (const char* h : {"bob", "Alice", "ada@lab"}) dialer.push(tokens.at(h));
  // Counts every request under /api/brint/, that is every inbox stream opened; a total of 2 at the
  // end means ada@lab opened none.
  auto brintStreams = [&] {
    std::size_t n = 0;
    for (const auto& r : svc.Requests()) n += r.path.starts_with("/api/brint/") ? 1 : 0;
    return n;
  };

  EXPECT_EQ(call({{"handle", "bob"}}), mcp::TextResult("Identity set: bob"));
  ASSERT_TRUE(svc.WaitRequest(bobStream));

  // The service resolves "Alice" as alice: the inbox follows, bob's closes.
  EXPECT_EQ(call({{"handle", "Alice"}}), mcp::TextResult("Identity set: alice"));
  EXPECT_TRUE(svc.WaitClosed(bobStream)) << "bob's direct messages would reach alice's session";
  ASSERT_TRUE(svc.WaitRequest(aliceStream));
  EXPECT_EQ(inbox.handle(), "alice");

  // A handle the inbox cannot serve: alice's stream closes all the same, no
  // other opens, and the answer says so.
  EXPECT_EQ(call({{"handle", "ada@lab"}}),
            mcp::TextResult("Identity set: ada@lab\nDirect messages: off — the DM inbox cannot serve the handle "
                            "\"ada@lab\", so no direct message reaches this session"));
  EXPECT_TRUE(svc.WaitClosed(aliceStream)) << "alice's direct messages would reach ada's session";
  EXPECT_EQ(brintStreams(), 2u);
  EXPECT_EQ(svc.Count(bobStream), 1u);
  EXPECT_EQ(svc.Count(aliceStream), 1u);
  // The feeds are bound for every handle, ada@lab included, even though the inbox refused it. No
  // inbox entries appear because the real inbox replaced the recorder.
  EXPECT_THAT(components, ElementsAre("feeds bob", "feeds alice", "feeds ada@lab"));
}

TEST_F(SetIdentity, ACancelledCallReturnsPromptly) {
  // The service never answers the resolve; the client cancels.
  svc.On("POST", "/api/agents/resolve", testing::Reply(200, "{}").Delay(std::chrono::minutes(5)));
  // The handler is called directly with its own lock, outside the MCP server, so the test holds
  // the context it cancels.
  auto lock = std::make_shared<identityCallLock>();
  auto ctx = base::Context::Background().WithCancel();
  Json r;
  std::thread caller([&] { r = handleSetIdentity(p, *lock, ctx, {{"arguments", {{"handle", "ops"}}}}); });
  ASSERT_TRUE(svc.WaitRequest("/api/agents/resolve"));
  ctx.Cancel();
  caller.join();
  EXPECT_EQ(r["isError"], true);
  EXPECT_THAT(r["content"][0]["text"].get<std::string>(), ::testing::StartsWith("set_identity failed: "));
  // The bearer stays empty: nothing was connected before, and the cancelled call switched nothing.
  EXPECT_EQ(p.currentBearer(), "");
}

}  // namespace
}  // namespace vostrel::proxy
