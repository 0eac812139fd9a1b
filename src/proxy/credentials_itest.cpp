// Agent tokens against the fake service: refresh on the identity service,
// else the service-side resolve under the deployer's token.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "proxy/credentials.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using testing::Reply;
using testing::ScopedEnv;

// Member order matters: svc_ is built before tuv_, which reads svc_.BaseURL() to point
// VOSTREL_TUV_URL at the fake service.
class AgentTokenTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    // Paths are relative to the .vostrel directory of the test home.
    home_.Write(".vostrel/" + rel, text);
  }
  base::Json body(const testing::RecordedRequest& r) { return base::ParseJson(r.body).value(); }

  testing::TestHome home_;
  testing::FakeService svc_;
  ScopedEnv tuv_{"VOSTREL_TUV_URL", svc_.BaseURL().c_str()};
  base::RestClient client_{restTimeout};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AgentTokenTest, RefreshSendsOnlyTheRefreshTokenAndNeedsA200WithAJWT) {
  struct tc {
    Reply reply;
    std::string want;  // token, or the error
    bool ok;
  };
  // Each case replaces the refresh handler before its call, so the cases run in order against one
  // service.
  const tc cases[] = {
      {Reply(200, R"({"jwt":"fresh","other":1})"), "fresh", true},
      {Reply(401, R"({"jwt":"ignored"})"), "refresh failed: 401", false},
      {Reply(201, R"({"jwt":"fresh"})"), "refresh failed: 201", false},
      {Reply(200, R"({"jwt":""})"), "refresh returned no jwt", false},
      {Reply(200, R"({})"), "refresh returned no jwt", false},
      {Reply(200, "<html>"), "invalid JSON at byte 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    svc_.On("POST", "/api/token/refresh", c.reply);
    auto got = refreshAgentJWT(ctx_, client_, "R1");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().What(), c.want);
  }
  auto reqs = svc_.Requests("/api/token/refresh");
  // Every case, failing or not, sends exactly one request; only the first request's shape is
  // checked.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // An empty bearer sends no Authorization header.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(base::DumpJson(body(reqs[0])), R"({"refresh_token":"R1"})");
}

TEST_F(AgentTokenTest, BootstrapAsksTheServiceUnderTheDeployerToken) {
  struct tc {
    Reply reply;
    std::string want;
    bool ok;
  };
  const tc cases[] = {
      {Reply(200, R"({"jwt":"issued"})"), "issued", true},
      {Reply(403), "bootstrap failed: 403", false},
      {Reply(200, R"({"jwt":null})"), "bootstrap returned no jwt for ada", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    svc_.On("POST", "/api/agents/resolve", c.reply);
    auto got = bootstrapAgent(ctx_, client_, svc_.BaseURL(), "ada", "DEP");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().What(), c.want);
  }
  auto req = svc_.WaitRequest("/api/agents/resolve");
  ASSERT_TRUE(req.has_value());
  // The deployer token travels as a bearer header, while the body holds only the handle.
  EXPECT_EQ(req->Header("Authorization"), "Bearer DEP");
  EXPECT_EQ(req->Header("Content-Type"), "application/json");
  EXPECT_EQ(base::DumpJson(body(*req)), R"({"handle":"ada"})");
}

// resolveAgentJWT: the agent's own refresh token first, then the deployer's
// token; which requests were made and what came back.
TEST_F(AgentTokenTest, ResolveRefreshesElseBootstraps) {
  struct tc {
    std::string name;
    const char* credential;  // agents/ada.json, nullptr for none
    const char* auth;        // auth.json, nullptr for none
    Reply refresh, resolve;
    std::string want;
    bool ok;
    std::size_t refreshes, resolves;
  };
  const char* cred = R"({"handle":"ada","jwt":"stale","refresh_token":"R-ada"})";
  const char* auth = R"({"tokens":{"access_token":"DEP"}})";
  // The last two counts are how many refresh and resolve requests each case should make; "nothing
  // to use" still refreshes once before finding no auth.json.
  const tc cases[] = {
      {"own refresh", cred, auth, Reply(200, R"({"jwt":"refreshed"})"),
       Reply(200, R"({"jwt":"issued"})"), "refreshed", true, 1, 0},
      {"refresh refused, deployer issues", cred, auth, Reply(401),
       Reply(200, R"({"jwt":"issued"})"), "issued", true, 1, 1},
      {"refresh without jwt, deployer issues", cred, auth, Reply(200, R"({"jwt":""})"),
       Reply(200, R"({"jwt":"issued"})"), "issued", true, 1, 1},
      {"no credential file", nullptr, auth, Reply(200, R"({"jwt":"refreshed"})"),
       Reply(200, R"({"jwt":"issued"})"), "issued", true, 0, 1},
      {"credential without refresh token", R"({"handle":"ada","jwt":"stale"})", auth,
       Reply(200, R"({"jwt":"refreshed"})"), Reply(200, R"({"jwt":"issued"})"), "issued", true, 0,
       1},
      {"nothing to use", cred, nullptr, Reply(401), Reply(200, R"({"jwt":"issued"})"),
       "no credentials for ada — run `vostrel login` or `vostrel setup`", false, 1, 0},
      {"deployer refused", nullptr, auth, Reply(401), Reply(403),
       "no local credential refresh and bootstrap failed for ada: bootstrap failed: 403", false, 0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake service and VOSTREL_TUV_URL per case keep request counts separate; the local
    // ScopedEnv hides the fixture's.
    testing::FakeService svc;
    ScopedEnv tuv("VOSTREL_TUV_URL", svc.BaseURL().c_str());
    // Clears files left by the previous case, so a null credential or auth really means absent.
    std::filesystem::remove_all(home_.VostrelDir());
    if (c.credential) write("agents/ada.json", c.credential);
    if (c.auth) write("auth.json", c.auth);
    svc.On("POST", "/api/token/refresh", c.refresh);
    svc.On("POST", "/api/agents/resolve", c.resolve);

    auto got = resolveAgentJWT(ctx_, client_, svc.BaseURL(), "ada");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().What(), c.want);
    EXPECT_EQ(svc.Count("/api/token/refresh"), c.refreshes);
    EXPECT_EQ(svc.Count("/api/agents/resolve"), c.resolves);
    if (c.refreshes > 0) {
      // Whenever a refresh happened, it carried the agent's own refresh token.
      EXPECT_EQ(base::DumpJson(body(svc.Requests("/api/token/refresh")[0])),
                R"({"refresh_token":"R-ada"})");
    }
  }
}

TEST_F(AgentTokenTest, ACraftedHandleReachesNeitherFilesNorService) {
  write("auth.json", R"({"tokens":{"access_token":"DEP"}})");
  // escape.json sits where "../escape" would lead from the agents directory, so a missing handle
  // check would find its refresh token.
  write("escape.json", R"({"refresh_token":"R-escape"})");
  svc_.On("POST", "/api/token/refresh", Reply(200, R"({"jwt":"refreshed"})"));
  svc_.On("POST", "/api/agents/resolve", Reply(200, R"({"jwt":"issued"})"));
  for (std::string h : {"../escape", "a/b", ".."}) {
    auto got = resolveAgentJWT(ctx_, client_, svc_.BaseURL(), h);
    ASSERT_FALSE(got.has_value()) << h;
    EXPECT_EQ(got.error().What(), "invalid agent handle \"" + h + "\"");
  }
  // No request was made for any of the three handles.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(AgentTokenTest, ARefusedRefreshURLNeverReceivesTheRefreshToken) {
  write("agents/ada.json", R"({"refresh_token":"R-ada"})");
  write("auth.json", R"({"tokens":{"access_token":"DEP"}})");
  svc_.On("POST", "/api/agents/resolve", Reply(200, R"({"jwt":"issued"})"));
  // Plain http to a host other than this machine fails validation before anything is sent.
  ScopedEnv tuv("VOSTREL_TUV_URL", "http://tuv.example.org");
  auto got = refreshAgentJWT(ctx_, client_, "R-ada");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().What(),
      R"(VOSTREL_TUV_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://tuv.example.org"))");
  // The refused refresh is dropped, and resolving falls back to the deployer's bootstrap.
  EXPECT_EQ(resolveAgentJWT(ctx_, client_, svc_.BaseURL(), "ada").value_or("?"), "issued");
}

}  // namespace
}  // namespace vostrel::proxy
