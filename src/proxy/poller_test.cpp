/*
 * Tests the tool-set poller against fake upstream sessions handed out by a fake dialer. They check
 * which listings rebuild the local tool set and log it, and that a failed listing reconnects once
 * under the same bearer. They also check that a connect made meanwhile by a newer identity or
 * session keeps its own set. Each test starts a proxy with start(), edits the fake session's tools
 * or errors, calls refreshToolsOnce, then checks dials, hash and log lines.
 */
#include "proxy/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/test_peer.h"
#include "proxy/fake_session.h"
#include "proxy/proxy.h"
#include "testing/log_capture.h"

namespace vostrel::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The exact line logged, prefix included, when a check installs a new set.
const std::string kChanged = "[vostrel-proxy] upstream tool set changed — sent tools/list_changed\n";

Json tool(const std::string& name, const std::string& description = "d") {
  return Json{{"name", name}, {"description", description}, {"inputSchema", {{"type", "object"}}}};
}

class PollerTest : public ::testing::Test {
 protected:
  // A proxy on a session under bearer "tok" as "ada", listing `tools`.
  std::shared_ptr<FakeSession> start(std::vector<Json> tools) {
    // Queues the session that the next dial under "tok" returns, so connect picks it up before
    // registerTools makes the first listing.
    auto s = dialer.push("tok");
    s->tools = std::move(tools);
    EXPECT_TRUE(p.connect(base::Context::Background(), "tok"));
    p.setIdentityHandle("ada");
    EXPECT_TRUE(p.registerTools(base::Context::Background()));
    return s;
  }
  std::vector<std::string> logLines() { return log.Lines(); }

  FakeDialer dialer;
  // Declared before p, so the dials are routed to dialer when p is built, and this stays in place
  // until after p is torn down.
  ScopedDialer scoped{dialer};
  Proxy p{"http://127.0.0.1:1"};
  testing::LogCapture log;
};

// The cadence as the program starts.
TEST(PollerDefaults, AsTheProgramStarts) {
  EXPECT_EQ(toolPollInterval, std::chrono::seconds(30));
}

TEST_F(PollerTest, OnlyAChangeOfNamesRebuildsTheToolSet) {
  struct Case {
    const char* name;
    std::vector<Json> now;
    bool rebuilt;
  } cases[] = {
      {"same list", {tool("a"), tool("b")}, false},
      {"only a description changed", {tool("a", "new words"), tool("b")}, false},
      {"same names in another order", {tool("b"), tool("a")}, false},
      {"a tool added", {tool("a"), tool("b"), tool("c")}, true},
      {"a tool renamed", {tool("a"), tool("b2")}, true},
      {"a tool removed", {tool("a")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case connects a fresh session listing a and b, so every comparison starts from the same
    // hash.
    auto s = start({tool("a"), tool("b")});
    std::string before = p.lastToolHashValue();
    s->tools = c.now;
    log.Clear();

    refreshToolsOnce(p, base::Context::Background());

    // Two listings on the session: one from start(), one from the check.
    EXPECT_EQ(s->lists, 2);
    EXPECT_EQ(p.lastToolHashValue() != before, c.rebuilt);
    // Only a change of names counts: a new description or another order, e.g. [b, a] against [a,
    // b], keeps the hash.
    EXPECT_EQ(p.lastToolHashValue(), c.rebuilt ? localToolSetHash(c.now) : before);
    if (c.rebuilt) {
      EXPECT_THAT(logLines(), ElementsAre(kChanged));
    } else {
      EXPECT_THAT(logLines(), IsEmpty());
    }
    EXPECT_THAT(dialer.dialled(), ElementsAre("tok"));  // no reconnect
    // Clears the recorded dials so the next case sees only its own.
    dialer.bearers.clear();
  }
}

TEST_F(PollerTest, ARebuildTellsAnInitialisedClientToListAgain) {
  auto s = start({tool("a")});
  mcp::testing::PipePeer peer(p.srv);
  peer.Start();
  peer.Initialize();
  s->tools = {tool("a"), tool("b")};
  refreshToolsOnce(p, base::Context::Background());
  auto note = peer.Read();
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["method"], "notifications/tools/list_changed");
  peer.Request(1, "tools/list");
  auto list = peer.Read();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_THAT(names, ElementsAre("a", "b"));  // set_identity is not wired in this proxy
  EXPECT_TRUE(peer.CloseInput());
}

TEST_F(PollerTest, AFailedListingReconnectsOnceWithTheCurrentBearer) {
  struct Case {
    const char* name;
    bool reconnects;  // the dial succeeds
    std::optional<std::string> relistError;
    std::vector<Json> relisted;
    std::vector<std::string> log;
  } cases[] = {
      {"session expired, names unchanged", true, {}, {tool("a")}, {}},
      {"session expired, names changed", true, {}, {tool("a"), tool("z")}, {kChanged}},
      {"reconnect refused", false, {}, {},
       {"[vostrel-proxy] tool-refresh reconnect failed (will retry): 401 unauthorized\n"}},
      {"new session cannot list either", true, "boom", {},
       {"[vostrel-proxy] tool-refresh re-list failed (will retry): boom\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start({tool("a")});
    dialer.bearers.clear();
    // The current session now fails to list, which sends the check down the reconnect path.
    s->listError = "session not found";
    std::shared_ptr<FakeSession> fresh;
    if (c.reconnects) {
      fresh = dialer.push("tok");
      fresh->tools = c.relisted;
      fresh->listError = c.relistError;
    } else {
      // The dial under "tok" fails; its error shows in the log as 401 unauthorized.
      dialer.refuse = {"tok"};
    }
    log.Clear();

    refreshToolsOnce(p, base::Context::Background());

    // Exactly one dial per case, under the bearer the check started with.
    EXPECT_THAT(dialer.dialled(), ElementsAre("tok"));
    EXPECT_EQ(logLines(), c.log);
    if (fresh) {
      EXPECT_EQ(fresh->lists, 1);
    }
    // Whatever the reconnect or re-list did, the bearer stays "tok".
    EXPECT_EQ(p.currentBearer(), "tok");
    dialer.refuse.clear();
  }
}

TEST_F(PollerTest, WithoutASessionThereIsNothingToPoll) {
  refreshToolsOnce(p, base::Context::Background());
  EXPECT_THAT(dialer.dialled(), IsEmpty());
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(PollerTest, ANewerIdentityWinsOverTheReconnect) {
  auto s = start({tool("a")});
  dialer.bearers.clear();
  s->listError = "session not found";
  auto stale = dialer.push("tok");
  stale->tools = {tool("old-identity-tool")};
  auto newer = std::make_shared<FakeSession>("tok-bob");
  // set_identity completes while the poller is reconnecting.
  dialer.onDial = [&](const std::string& bearer) {
    if (bearer != "tok") return;
    dialer.onDial = nullptr;
    {
      std::lock_guard g(dialer.mu);
      dialer.next.push_front(newer);
    }
    ASSERT_TRUE(p.connect(base::Context::Background(), "tok-bob"));
    p.setIdentityHandle("bob");
  };
  std::string before = p.lastToolHashValue();

  refreshToolsOnce(p, base::Context::Background());

  EXPECT_EQ(p.currentBearer(), "tok-bob");
  EXPECT_EQ(p.upstreamState().remote, newer);
  // Neither the stale session's tools nor any rebuild reached the tool set.
  EXPECT_EQ(p.lastToolHashValue(), before);
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(PollerTest, AListTakenOverByANewerSessionIsNotInstalled) {
  auto s = start({tool("a")});
  s->tools = {tool("a"), tool("from-the-old-session")};
  auto newer = dialer.push("tok-bob");
  // While the old session lists, a connect under tok-bob makes newer current, so buildAndSetTools
  // refuses the old session's list.
  s->onList = [&] {
    s->onList = nullptr;
    EXPECT_TRUE(p.connect(base::Context::Background(), "tok-bob"));
  };
  std::string before = p.lastToolHashValue();

  refreshToolsOnce(p, base::Context::Background());

  EXPECT_EQ(p.upstreamState().remote, newer);
  EXPECT_EQ(p.lastToolHashValue(), before);
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(PollerTest, ThePollerChecksOnItsCadenceAndStopsWithItsContext) {
  // Puts the interval back when the test ends, even after a failed assertion.
  struct restore {
    std::chrono::milliseconds saved = toolPollInterval;
    ~restore() { toolPollInterval = saved; }
  } restoreInterval;
  toolPollInterval = std::chrono::milliseconds(20);
  auto s = start({tool("a")});
  s->tools = {tool("a"), tool("b")};
  auto ctx = base::Context::Background().WithCancel();
  startToolRefreshPoller(p, ctx);
  // Waits for a check on the 20 ms cadence to find tool b and rebuild.
  EXPECT_TRUE(log.WaitFor("upstream tool set changed"));
  ctx.Cancel();
  // After the cancel, the installed hash is that of a and b.
  EXPECT_EQ(p.lastToolHashValue(), localToolSetHash(s->tools));
}

}  // namespace
}  // namespace vostrel::proxy
