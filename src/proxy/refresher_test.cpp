/*
 * Tests the bearer refresher from its settings up to its background task. The settings,
 * expiry-reading and decision tests call the pure helpers directly. The RefresherTest fixture
 * joins them through refreshBearerOnce against a Proxy that connects through a FakeDialer. Each
 * case queues a session for every bearer the refresher is expected to dial, marks the ones the
 * dialer must refuse, runs one check, then compares what was dialled, which bearer the proxy ends
 * on and which log lines were written. The fixture's bearerRefreshState carries from one check to
 * the next, which the repeated-failure test depends on.
 */
#include "proxy/refresher.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "proxy/fake_session.h"
#include "proxy/proxy.h"
#include "proxy/settings.h"
#include "testing/home.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same token helper as the service test: only the expiry and the handle claim vary.
std::string token(std::chrono::seconds life, const std::string& handle) {
  return testing::MakeTestJWTExpiring(life, {{"handle", handle}});
}

TEST(BearerSettings, WholeMillisecondsWithTheDefaultForAnythingElse) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
    bool warned = false;
  } cases[] = {
      {"1500", 1500ms}, {" 1500 ", 1500ms}, {"+1500", 1500ms}, {"0", 300s},   {"-5", 300s},
      {"abc", 300s},    {"", 300s},         {nullptr, 300s},   {"1.5", 300s}, {"86400000", 86400000ms},
      // Past a day is a mistake, and far enough out would overflow the clock.
      {"86400001", 300s, true},
      {"9000000000000000", 300s, true},
      {" 99999999999999999999", 300s, true},
  };
  // "0", "-5", text, decimals and unset fall back without a warning; only values past a day warn,
  // and "86400000", exactly 24h, is still taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Both variables get the same text so one table checks both parsers; their defaults differ, 5m
    // for the check and 10m for the skew.
    testing::ScopedEnv check("VOSTREL_BEARER_CHECK_MS", c.value);
    testing::ScopedEnv skew("VOSTREL_BEARER_SKEW_MS", c.value);
    std::vector<std::string> warnings;
    auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
    loadSettings(warn);
    EXPECT_EQ(bearerCheckInterval, c.want);
    // A taken value sets both settings to it; a rejected one leaves the check at 300s and the skew
    // at 600s.
    EXPECT_EQ(bearerRefreshSkew, c.want == 300s ? std::chrono::milliseconds(600s) : c.want);
    if (c.warned) {
      // The warning quotes the trimmed text, so " 99999999999999999999" appears without its
      // leading blank.
      std::string v = base::TrimSpace(c.value);
      EXPECT_THAT(warnings, ElementsAre("ignoring VOSTREL_BEARER_CHECK_MS=" + v + ": more than 24h0m0s — keeping 5m0s",
                                        "ignoring VOSTREL_BEARER_SKEW_MS=" + v + ": more than 24h0m0s — keeping 10m0s"));
    } else {
      EXPECT_THAT(warnings, IsEmpty());
    }
  }
}

TEST(JwtExpiresAt, OnlyAThreePartTokenWithAnIntegerExp) {
  // Wraps JSON as unpadded base64url between a dummy header and signature; only the middle part is
  // read.
  auto payload = [](const std::string& json) { return "h." + base::Base64URLEncode(json) + ".s"; };
  struct Case {
    const char* name;
    std::string bearer;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"integer exp", payload(R"({"exp":1700000000})"), 1700000000},
      {"two parts", "h." + base::Base64URLEncode(R"({"exp":1700000000})"), std::nullopt},
      {"four parts", payload(R"({"exp":1700000000})") + ".x", std::nullopt},
      {"no exp", payload(R"({"handle":"ada"})"), std::nullopt},
      {"exp 0", payload(R"({"exp":0})"), std::nullopt},
      {"fractional exp", payload(R"({"exp":1700000000.5})"), std::nullopt},
      {"exp as text", payload(R"({"exp":"1700000000"})"), std::nullopt},
      {"padded payload", "h." + base::Base64Encode(R"({"exp":1700000000})") + "=.s", std::nullopt},
      {"payload not JSON", "h.bm90IGpzb24.s", std::nullopt},
      {"exp past any clock", payload(R"({"exp":18446744073709551615})"), 9'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jwtExpiresAt(c.bearer);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      // The "exp past any clock" case expects 9'000'000'000 seconds: an exp beyond that is capped
      // there rather than refused.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.want);
    }
  }
}

TEST(BearerDecisions, DueAndBetter) {
  auto now = std::chrono::system_clock::now();
  auto skew = std::chrono::milliseconds(600s);
  std::string in11m = token(11min, "ada"), in9m = token(9min, "ada"), in2h = token(2h, "ada");
  std::string in3h = token(3h, "ada"), noExp = testing::MakeTestJWT({{"handle", "ada"}});
  // With a 10-minute skew an 11-minute token is not due and a 9-minute one is; a token without exp
  // is never due.
  EXPECT_FALSE(bearerDue(in11m, now, skew));
  EXPECT_TRUE(bearerDue(in9m, now, skew));
  EXPECT_FALSE(bearerDue(noExp, now, skew));

  struct Case {
    const char* name;
    std::string candidate, current;
    bool better;
  } cases[] = {
      {"later expiry", in2h, in9m, true},
      {"current has no readable expiry", in2h, noExp, true},
      {"same token", in9m, in9m, false},
      {"empty", "", in9m, false},
      {"expires sooner", in9m, in2h, false},
      {"itself within the skew", in9m, token(5min, "ada"), false},
      {"no readable expiry", noExp, in9m, false},
      {"same expiry", in2h, in2h + "x", false},
      {"later than a later one", in3h, in2h, true},
  };
  // A candidate wins only with a strictly later exp that lies outside the skew. The "same expiry"
  // case differs in text but shares its exp, so it loses, and a 9-minute candidate against a
  // 5-minute current loses because it would itself be due at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearerIsBetter(c.candidate, c.current, now, skew), c.better);
  }
}

class RefresherTest : public ::testing::Test {
 protected:
  // The proxy on bearer as identity handle (empty: the deployer).
  void holding(const std::string& bearer, const std::string& handle) {
    // Queue a session so this connect succeeds on the given bearer.
    dialer.push(bearer);
    ASSERT_TRUE(p.connect(base::Context::Background(), bearer));
    p.setIdentityHandle(handle);
    // dialer.mu guards the dialer's queue and record, which the dial path also uses.
    std::lock_guard g(dialer.mu);
    // Forget this setup dial, so dialer.dialled() lists only what the refresher dials.
    dialer.bearers.clear();
  }
  // One refresh pass with the fixture's state, which keeps its counting between calls.
  bool check() { return refreshBearerOnce(p, base::Context::Background(), state); }

  testing::TestHome home;
  // Unset, so the case runs without that service URL and with the default 10-minute skew.
  testing::ScopedEnv noTuv{"VOSTREL_TUV_URL", nullptr};
  testing::ScopedEnv noSkew{"VOSTREL_BEARER_SKEW_MS", nullptr};
  FakeDialer dialer;
  ScopedDialer scoped{dialer};
  // A local base URL on port 9; the shown cases check only what was dialled and logged.
  Proxy p{"http://127.0.0.1:9"};
  bearerRefreshState state;
  testing::LogCapture log;
};

TEST_F(RefresherTest, Decisions) {
  std::string ada9m = token(9min, "ada");
  std::string ada2h = token(2h, "ada");
  std::string dee9m = token(9min, "dee");
  std::string dee2h = token(2h, "dee"), dee3h = token(3h, "dee");
  struct Case {
    const char* name;
    std::string current, handle;
    testing::DeployerAuth auth;
    std::string credentialJWT;  // ada's credential file, when not empty
    std::vector<std::string> refuse;
    bool swapped;
    std::vector<std::string> dialled;
    std::string bearerAfter;
    std::vector<std::string> log;
  } cases[] = {
      {"not due yet", token(11min, "ada"), "ada", {}, ada2h, {}, false, {}, "", {}},
      {"no readable expiry", testing::MakeTestJWT({{"handle", "ada"}}), "ada", {}, ada2h, {}, false, {}, "", {}},
      {"agent: a fresher token on disk", ada9m, "ada", {}, ada2h, {}, true, {ada2h}, ada2h,
       {"[vostrel-proxy] bearer refreshed from disk for @ada — the lease stays alive\n"}},
      {"agent: the token on disk is another agent's", ada9m, "ada", {}, token(2h, "bob"), {}, false, {}, ada9m,
       {"[vostrel-proxy] bearer refresh: the fresher token on disk for @ada belongs to @bob — not swapping\n"}},
      {"agent: the disk token is refused", ada9m, "ada", {}, ada2h, {ada2h}, false, {ada2h}, ada9m,
       {"[vostrel-proxy] bearer refresh: re-read credential for @ada but could not reconnect: 401 unauthorized\n"}},
      {"agent: nothing fresher and no way to refresh", ada9m, "ada", {}, ada9m, {}, false, {}, ada9m,
       {"[vostrel-proxy] bearer refresh: could not refresh the bearer for @ada: no credentials for ada — run "
        "`vostrel login` or `vostrel setup`\n"}},
      {"deployer: auth.json holds the same token", dee9m, "", {.accessToken = dee9m}, "", {}, false, {}, dee9m,
       {"[vostrel-proxy] bearer refresh: the deployer bearer is near expiry and auth.json holds nothing fresher "
        "— `vostrel refresh` owns it; this process picks the new one up off disk on a later pass\n"}},
      {"deployer: a fresher access token", dee9m, "", {.accessToken = dee2h, .idToken = dee9m}, "", {}, true,
       {dee2h}, dee2h, {"[vostrel-proxy] bearer refreshed from disk for the deployer — the lease stays alive\n"}},
      {"deployer: the box's token is refused, the cross-box one is taken", dee9m, "",
       {.accessToken = dee3h, .idToken = dee2h}, "", {dee3h}, true, {dee3h, dee2h}, dee2h,
       {"[vostrel-proxy] bearer refreshed from disk for the deployer — the lease stays alive\n"}},
      {"deployer: the fresher token that is not fresher is not tried", dee9m, "",
       {.accessToken = token(5min, "dee"), .idToken = dee2h}, "", {}, true, {dee2h}, dee2h,
       {"[vostrel-proxy] bearer refreshed from disk for the deployer — the lease stays alive\n"}},
      {"deployer: every fresher token refused", dee9m, "", {.accessToken = dee3h, .idToken = dee2h}, "",
       {dee3h, dee2h}, false, {dee3h, dee2h}, dee9m,
       {"[vostrel-proxy] bearer refresh: re-read credential for the deployer but could not reconnect: 401 "
        "unauthorized\n"}},
      {"deployer: a token of somebody else in auth.json", dee9m, "", {.accessToken = token(2h, "eve")}, "", {},
       false, {}, dee9m,
       {"[vostrel-proxy] bearer refresh: the fresher token on disk for the deployer belongs to @eve — not "
        "swapping\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove(home.Join(".vostrel/auth.json").c_str());
    if (!c.auth.accessToken.empty() || !c.auth.idToken.empty()) home.WriteAuth(c.auth);
    // ada's credential file is written on every case, even with an empty JWT.
    home.WriteAgentCredential({.handle = "ada", .jwt = c.credentialJWT});
    holding(c.current, c.handle);
    dialer.refuse = c.refuse;
    // Refused bearers are not queued but still show in dialled, because the dial is attempted. For
    // example, in "the box's token is refused" dee3h is dialled and refused, then dee2h is dialled
    // and taken.
    for (const auto& b : c.dialled) {
      if (std::find(c.refuse.begin(), c.refuse.end(), b) == c.refuse.end()) dialer.push(b);
    }
    log.Clear();
    state.clear();

    EXPECT_EQ(check(), c.swapped);

    EXPECT_EQ(dialer.dialled(), c.dialled);
    // An empty bearerAfter means the proxy must still be on the bearer it started with.
    EXPECT_EQ(p.currentBearer(), c.bearerAfter.empty() ? c.current : c.bearerAfter);
    EXPECT_EQ(log.Lines(), c.log);
    // Clear the refusals and any session left queued, so they cannot serve the next case's
    // holding().
    dialer.refuse.clear();
    std::lock_guard g(dialer.mu);
    dialer.next.clear();
  }
}

TEST_F(RefresherTest, ARepeatedFailureIsLoggedAtTheFirstAndEveryTwelfthCheck) {
  std::string dee9m = token(9min, "dee");
  home.WriteAuth({.accessToken = dee9m});
  holding(dee9m, "");
  std::vector<int> loggedAt;
  // The same near-expiry deployer token on every pass: each check fails, and the log line appears
  // at the 1st, 12th and 24th check.
  for (int i = 1; i <= 25; ++i) {
    int before = log.Count("the deployer bearer is near expiry");
    EXPECT_FALSE(check());
    if (log.Count("the deployer bearer is near expiry") > before) loggedAt.push_back(i);
  }
  EXPECT_THAT(loggedAt, ElementsAre(1, 12, 24));

  // A swap starts the count again.
  std::string dee2h = token(2h, "dee");
  // A fresher token on disk lets this check swap, which resets the failure count.
  home.WriteAuth({.accessToken = dee2h});
  dialer.push(dee2h);
  EXPECT_TRUE(check());
  std::string dee8m = token(8min, "dee");
  // A new near-expiry bearer with nothing fresher on disk: the first failing check after the swap
  // logs at once rather than waiting for the twelfth.
  holding(dee8m, "");
  home.WriteAuth({.accessToken = dee8m});
  log.Clear();
  EXPECT_FALSE(check());
  EXPECT_EQ(log.Count("the deployer bearer is near expiry"), 1);
}

TEST_F(RefresherTest, ANewerIdentityWinsOverTheSwap) {
  std::string ada9m = token(9min, "ada"), ada2h = token(2h, "ada"), bob = token(2h, "bob");
  home.WriteAgentCredential({.handle = "ada", .jwt = ada2h});
  holding(ada9m, "ada");
  // A session of its own, so the test can tell the proxy kept bob's upstream rather than the
  // refresher's.
  auto newer = std::make_shared<FakeSession>(bob);
  dialer.push(ada2h);
  // set_identity completes while the refresher is connecting.
  dialer.onDial = [&](const std::string& bearer) {
    if (bearer != ada2h) return;
    dialer.onDial = nullptr;
    {
      std::lock_guard g(dialer.mu);
      // push_front puts newer ahead of anything still queued, so bob's connect takes it.
      dialer.next.push_front(newer);
    }
    ASSERT_TRUE(p.connect(base::Context::Background(), bob));
    p.setIdentityHandle("bob");
  };
  // The refresher reports no swap, leaves bob's bearer and session in place, and on this disk path
  // writes no log line.
  EXPECT_FALSE(check());
  EXPECT_EQ(p.currentBearer(), bob);
  EXPECT_EQ(p.upstreamState().remote, newer);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(RefresherTest, WithoutABearerEveryCheckEndsAtOnce) {
  // The proxy never connected, so even with a fresh token on disk the check returns at once
  // without dialling or logging.
  home.WriteAuth({.accessToken = token(2h, "dee")});
  EXPECT_FALSE(check());
  EXPECT_THAT(dialer.dialled(), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(RefresherTest, TheTaskChecksOnItsCadenceAndStopsWithItsContext) {
  // A 20 ms cadence, picked up only by the loadSettings call that follows.
  testing::ScopedEnv fast("VOSTREL_BEARER_CHECK_MS", "20");
  loadSettings();
  std::string ada9m = token(9min, "ada"), ada2h = token(2h, "ada");
  home.WriteAgentCredential({.handle = "ada", .jwt = ada2h});
  holding(ada9m, "ada");
  dialer.push(ada2h);
  auto ctx = base::Context::Background().WithCancel();
  startBearerRefresher(p, ctx);
  // Blocks until the task's pass writes the disk refresh line.
  EXPECT_TRUE(log.WaitFor("bearer refreshed from disk for @ada"));
  // Cancelling the context stops the task; the swapped bearer stays.
  ctx.Cancel();
  EXPECT_EQ(p.currentBearer(), ada2h);
}

}  // namespace
}  // namespace vostrel::proxy
