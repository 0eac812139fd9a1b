// The refresher's second way: a token issued through the service when
// nothing on disk is fresher.
#include "proxy/refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/fake_session.h"
#include "proxy/proxy.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;

// Builds a test JWT that expires life from now and carries the given handle claim, so ada9m and
// ada2h differ only in their expiry.
std::string token(std::chrono::seconds life, const std::string& handle) {
  return testing::MakeTestJWTExpiring(life, {{"handle", handle}});
}

TEST(RefresherThroughTheService, IssuesSwapsOrRefuses) {
  testing::TestHome home;
  testing::ScopedEnv noTuv("VOSTREL_TUV_URL", nullptr);
  testing::ScopedEnv noSkew("VOSTREL_BEARER_SKEW_MS", nullptr);
  // The deployer's token in auth.json authenticates the resolve request; the end of each case
  // checks it as the Authorization header.
  const std::string deployer = token(24h, "dee");
  home.WriteAuth({.accessToken = deployer});
  const std::string ada9m = token(9min, "ada"), ada2h = token(2h, "ada");
  // ada's credential on disk holds the very token the proxy runs on, so nothing on disk is fresher
  // and the refresher must ask the service.
  home.WriteAgentCredential({.handle = "ada", .jwt = ada9m});

  struct Case {
    const char* name;
    testing::Reply answer;
    bool moves;  // another identity takes over while the refresher connects
    bool swapped;
    std::string log;
  } cases[] = {
      {"a fresher token", testing::Reply(200, R"({"jwt":")" + ada2h + R"("})"), false, true,
       "[vostrel-proxy] bearer refreshed for @ada — the lease stays alive past the token's life\n"},
      {"the same token again", testing::Reply(200, R"({"jwt":")" + ada9m + R"("})"), false, false,
       "[vostrel-proxy] bearer refresh: refresh for @ada returned a token that is no fresher — not swapping\n"},
      {"another agent's token", testing::Reply(200, R"({"jwt":")" + token(2h, "bob") + R"("})"), false, false,
       "[vostrel-proxy] bearer refresh: refresh for @ada returned a token for @bob — not swapping\n"},
      {"the service refuses", testing::Reply(500, "down"), false, false,
       "[vostrel-proxy] bearer refresh: could not refresh the bearer for @ada: no local credential refresh and "
       "bootstrap failed for ada: bootstrap failed: 500\n"},
      {"the identity moved meanwhile", testing::Reply(200, R"({"jwt":")" + ada2h + R"("})"), true, false,
       "[vostrel-proxy] the bearer moved while refreshing @ada — dropping that token, the newer one holds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService svc;
    // A new fake service per case, whose resolve endpoint answers with that case's reply.
    svc.On("POST", "/api/agents/resolve", c.answer);
    FakeDialer dialer;
    ScopedDialer scoped(dialer);
    Proxy p(svc.BaseURL());
    // The first queued session serves this connect, so the proxy starts on ada's 9-minute bearer.
    dialer.push(ada9m);
    ASSERT_TRUE(p.connect(base::Context::Background(), ada9m));
    p.setIdentityHandle("ada");
    // Queued for the refresher's reconnect; it is used only if the refresher actually dials.
    dialer.push(ada2h);
    if (c.moves) {
      // When the refresher dials ada2h, a connect as bob completes first, so the refresher must
      // find the identity changed and drop its token. Clearing onDial first keeps the nested
      // connect from firing the hook again.
      dialer.onDial = [&](const std::string& bearer) {
        if (bearer != ada2h) return;
        dialer.onDial = nullptr;
        dialer.push(token(2h, "bob"));
        ASSERT_TRUE(p.connect(base::Context::Background(), token(2h, "bob")));
        p.setIdentityHandle("bob");
      };
    }
    testing::LogCapture log;
    // A new state per case, so the failure-log counting of an earlier case cannot hide this case's
    // line.
    bearerRefreshState state;

    EXPECT_EQ(refreshBearerOnce(p, base::Context::Background(), state), c.swapped);
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(c.log));
    if (c.swapped) {
      EXPECT_EQ(p.currentBearer(), ada2h);
    }
    // Every case, refusals included, must have called resolve with the deployer's bearer and ada's
    // handle as the body.
    auto req = svc.WaitRequest("/api/agents/resolve");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Header("Authorization"), "Bearer " + deployer);
    EXPECT_EQ(req->body, R"({"handle":"ada"})");
  }
}

}  // namespace
}  // namespace vostrel::proxy
