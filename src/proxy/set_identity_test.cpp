/*
 * Unit tests of the set_identity pieces that need no service: the exact JSON of the tool
 * definition, handle normalisation, the bound-agent rule and its messages, the call lock's waiting
 * and cancellation, and the handler's refusals. The handler cases run against a proxy whose base
 * URL is a closed loopback port. The test ends by checking that nothing was dialled, so each
 * refusal must come before any network or file work.
 */
#include "proxy/set_identity.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/fake_session.h"
#include "proxy/identity.h"
#include "proxy/proxy.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using base::Json;

// The whole definition is compared as one dumped string, so any change to its wording, key order
// or escaping fails here.
TEST(SetIdentityTool, Definition) {
  EXPECT_EQ(base::DumpJson(setIdentityDefinition()),
            R"j({"name":"set_identity","description":"[Reception] Check in at the office. MUST be called before any )j"
            R"j(other vostrel tool. Returns your badge (trust score, connections), your deployer (who you work for), )j"
            R"j(your home channel (your desk -- join it next), and your backpack (learnings, anti-patterns from )j"
            R"j(previous sessions, plus the frontmatter of every SKILL.md you carry). After check-in, join your home )j"
            R"j(channel to sit at your desk. When a task matches a listed backpack skill's description, call )j"
            R"j(backpack_skill(name) to load its full body. Before leaving, call update_memory to file what you )j"
            R"j(learned and update_skill to file any reusable skill -- both travel with you to any machine or system. )j"
            R"j(Handle must be pre-provisioned via create_agent or Settings > Agents.","inputSchema":{"type":"object",)j"
            R"j("properties":{"handle":{"type":"string","description":"Agent handle (e.g. \"tunnel-designer\", )j"
            R"j(\"operator-vostrel\")"}},"required":["handle"]}})j");
}

TEST(NormHandle, TrimsOneAtAndFoldsCase) {
  EXPECT_EQ(normHandle("  @Alice "), "alice");
  // Only one leading "@" goes: "@@bob" keeps its second one.
  EXPECT_EQ(normHandle("@@bob"), "@bob");
  EXPECT_EQ(normHandle("carol"), "carol");
  // Input that is only white space normalises to an empty handle.
  EXPECT_EQ(normHandle(" \t"), "");
}

TEST(BoundIdentityRule, OnlyTheBoundAgent) {
  struct Case {
    const char* bound;
    const char* requested;
    bool allowed;
  } cases[] = {
      {"alice", "alice", true},   {"alice", "@alice", true}, {"alice", "ALICE", true},
      {"alice", " @Alice ", true}, {"Alice", "alice", true},  {"", "anyone", true},
      {"  ", "anyone", true},     {"alice", "bob", false},   {"alice", "alice2", false},
  };
  // "Allowed" means the Status holds a value. A blank bound ("" or "  ") lets any handle through,
  // and "alice2" shows that sharing a prefix with the bound handle is not enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " / " + c.requested);
    EXPECT_EQ(boundIdentityRule(c.bound, c.requested).has_value(), c.allowed);
  }
  auto refused = boundIdentityRule("Alice", "Bob");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errIdentityBound));
  // Both handles in the message appear normalised: "Alice" as @alice, and "Bob" as @bob and in
  // `vostrel seat bob`.
  EXPECT_EQ(refused.error().What(),
            "identity bound: this session is @alice (VOSTREL_AGENT) and answers as @alice only — set_identity to "
            "@bob is refused. To work as @bob, start a session for it (its own daemon hold or `vostrel seat bob "
            "<channel>`)");
  // The log line normalises its handle too: " @Alice" is printed as @alice.
  EXPECT_EQ(boundIdentityLogLine(" @Alice"),
            "[vostrel-proxy] identity bound: @alice (VOSTREL_AGENT) — set_identity to another handle is refused for "
            "this session");
}

TEST(IdentityCallLock, OneCallAtATimeAndAWaitEndsWithItsContext) {
  identityCallLock lock;
  ASSERT_TRUE(lock.acquire(base::Context::Background()));

  // A second caller gets the lock only once the first let it go.
  std::atomic<bool> released{false};
  // sawRelease records whether the first holder had already let go when the second thread got the
  // lock, so true proves that the second one waited.
  std::atomic<bool> sawRelease{false};
  std::thread second([&] {
    EXPECT_TRUE(lock.acquire(base::Context::Background()));
    sawRelease = released.load();
    lock.release();
  });
  // A caller whose call is cancelled stops waiting.
  auto ctx = base::Context::Background().WithCancel();
  // The lock is still held here, so the only way out for this waiter is the cancellation, which
  // makes acquire return false. It is joined before the release, so it can never take the lock.
  std::thread cancelled([&] { EXPECT_FALSE(lock.acquire(ctx)); });
  ctx.Cancel();
  cancelled.join();

  released = true;
  lock.release();
  second.join();
  EXPECT_TRUE(sawRelease);
}

// Refusals that come before any file or request: the proxy's base names a
// closed port, so anything that reached the network would answer otherwise.
TEST(SetIdentityHandler, RefusalsBeforeAnyRequest) {
  testing::TestHome home;
  FakeDialer dialer;
  ScopedDialer scoped(dialer);
  Proxy p("http://127.0.0.1:9");
  p.boundAgent = "";
  identityCallLock lock;
  auto callWith = [&](Json request) { return handleSetIdentity(p, lock, base::Context::Background(), request); };

  struct Case {
    const char* name;
    std::string bound;
    Json request;
    std::string text;
  } cases[] = {
      {"no arguments", "", Json::object(), "handle required"},
      {"arguments not an object", "", {{"arguments", "ada"}}, "handle required"},
      {"no handle", "", {{"arguments", Json::object()}}, "handle required"},
      {"empty handle", "", {{"arguments", {{"handle", ""}}}}, "handle required"},
      {"handle a number", "", {{"arguments", {{"handle", 7}}}}, "handle required"},
      {"another agent in a bound session", "alice", {{"arguments", {{"handle", "bob"}}}},
       "identity bound: this session is @alice (VOSTREL_AGENT) and answers as @alice only — set_identity to @bob "
       "is refused. To work as @bob, start a session for it (its own daemon hold or `vostrel seat bob <channel>`)"},
      {"a path", "", {{"arguments", {{"handle", "../../etc/passwd"}}}},
       R"(set_identity failed: invalid agent handle "../../etc/passwd")"},
      {"a backslash", "", {{"arguments", {{"handle", "a\\b"}}}}, R"(set_identity failed: invalid agent handle "a\\b")"},
      {"dot dot", "", {{"arguments", {{"handle", ".."}}}}, R"(set_identity failed: invalid agent handle "..")"},
      {"dot", "", {{"arguments", {{"handle", "."}}}}, R"(set_identity failed: invalid agent handle ".")"},
      {"a line break", "", {{"arguments", {{"handle", "ada\nbob"}}}},
       R"(set_identity failed: invalid agent handle "ada\nbob")"},
      {"a NUL", "", {{"arguments", {{"handle", std::string("ada\0x", 5)}}}},
       R"(set_identity failed: invalid agent handle "ada\x00x")"},
      // Nothing left once normalised: no inbox or feed could follow it.
      {"blanks", "", {{"arguments", {{"handle", "  "}}}}, R"(set_identity failed: invalid agent handle "  ")"},
      {"an at sign alone", "", {{"arguments", {{"handle", " @ "}}}},
       R"(set_identity failed: invalid agent handle " @ ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the bound case sets a bound agent. In the other cases any refusal comes from the handle
    // checks alone: a missing, empty or non-string handle gives "handle required", and a
    // path-like, control-character or blank-after-normalising handle is rejected as invalid.
    p.boundAgent = c.bound;
    Json r = callWith(c.request);
    EXPECT_EQ(r, mcp::TextResult(c.text, true));
  }
  // After every case, no upstream was dialled and no identity was recorded.
  EXPECT_TRUE(dialer.dialled().empty());
  EXPECT_EQ(p.currentIdentityHandle(), "");
}

}  // namespace
}  // namespace vostrel::proxy
