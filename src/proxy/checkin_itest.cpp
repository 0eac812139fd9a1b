// The check-in's reads against the in-process service, and the caches they
// leave in the proxy.
#include "proxy/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/proxy.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/log_capture.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Fixture: a test home for credentials, a fake service, a proxy whose base is that service, and a
// log capture.
class CheckinReads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = identityOrigin;
    // The catch-up read goes to identityOrigin, so pointing it at the fake service lets one fake
    // answer all three reads; TearDown restores it.
    identityOrigin = svc.BaseURL();
  }
  void TearDown() override { identityOrigin = saved_; }

  testing::TestHome home;
  testing::FakeService svc;
  Proxy p{svc.BaseURL()};
  testing::LogCapture log;

 private:
  std::string saved_;
};

TEST_F(CheckinReads, ReadsTheThreeRecordsUnderTheBearerAndCachesWhatTheyTell) {
  home.WriteAgentCredential({.handle = "ops", .workspaceRepo = "acme/api", .workspacePrefix = "API"});
  svc.On("GET", "/api/deployer/dee/x", testing::Reply(200, R"({"display_name":"Dee","home_channel":"desk"})"));
  svc.On("GET", "/api/catchup/ops@acme", testing::Reply(200, R"({"trust_score":70,"trust_profile":{"status":"ok"}})"));
  svc.On("GET", "/api/identity/ops@acme", testing::Reply(200, R"({"sizing_notes":"small"})"));
  // A git-remote project that the credential's workspace should override.
  p.project = "git/remote";

  // The deployer id dee/x contains a slash, which must travel escaped.
  std::string text = fetchIdentityBackpack(p, base::Context::Background(), "tok", "ops@acme", "dee/x");

  // Header, badge and profile blocks come in that order, each line after a newline, with the
  // memory note after a blank line.
  EXPECT_EQ(text,
            "\nDeployer: Dee\nOffice: desk (/dee/office)\nHome channel: desk\nProject: API (acme/api)"
            "\nTrust score: 70/100\nProfile: status=ok"
            "\nSizing: small\n"
            "\nKeep each memory blob ≤ 64KB. On HTTP 413 from update_memory, compact aggressively (drop oldest "
            "entries, merge duplicates) before retry — there is no log model in v1, so truncation is the only knob.");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Each id is one path segment: everything but the unreserved characters
  // travels percent-encoded, which the service decodes back.
  EXPECT_EQ(reqs[0].target, "/api/deployer/dee%2Fx");
  EXPECT_EQ(reqs[1].target, "/api/catchup/ops%40acme");
  EXPECT_EQ(reqs[2].target, "/api/identity/ops%40acme");
  // Every read carries the bearer, including the one sent to identityOrigin.
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Bearer tok");

  // The trust profile is cached as the exact member text.
  EXPECT_EQ(p.currentIdentityCaches(), (identityCaches{.deployerName = "Dee",
                                                       .homeChannel = "desk",
                                                       .officeChannel = "desk",
                                                       .workspaceRepo = "acme/api",
                                                       .workspacePrefix = "API",
                                                       .trustProfile = R"({"status":"ok"})"}));
  EXPECT_EQ(p.currentProject(), "acme/api");
  EXPECT_THAT(log.Lines(), ElementsAre("[vostrel-proxy] workspace: API (acme/api) — overrides git remote\n"));
}

TEST_F(CheckinReads, AnIdOfDotsStaysItsOwnSegment) {
  // Sent as they are, "." and ".." would be removed with the segment before
  // them and the bearer would reach /api/ or /api/deployer/ instead.
  fetchIdentityBackpack(p, base::Context::Background(), "tok", "..", ".");
  std::vector<std::string> targets;
  for (const auto& r : svc.Requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ElementsAre("/api/deployer/%2E", "/api/catchup/%2E%2E", "/api/identity/%2E%2E"));
}

TEST_F(CheckinReads, ALaterCheckInThatReadsNothingEmptiesEveryCache) {
  // The caches are filled beforehand, to show that a check-in replaces them whole.
  p.setIdentityCaches({.deployerName = "Dee", .workspaceRepo = "acme/api", .trustProfile = "{}"});
  p.project = "git/remote";
  svc.On("GET", "/api/catchup/ops", testing::Reply(503, "busy"));
  // A 503 and a body that is not JSON both count as nothing read.
  svc.On("GET", "/api/identity/ops", testing::Reply(200, "not json"));

  // No credential and no decoded body leave every block empty, so the text is empty.
  EXPECT_EQ(fetchIdentityBackpack(p, base::Context::Background(), "tok", "ops", ""), "");
  EXPECT_EQ(svc.Count("/api/deployer/"), 0u);  // no deployer id, no deployer read
  EXPECT_EQ(svc.Requests().size(), 2u);
  EXPECT_EQ(p.currentIdentityCaches(), identityCaches{});
  // With the workspace gone, the proxy's project falls back to the git remote.
  EXPECT_EQ(p.currentProject(), "git/remote");
  EXPECT_EQ(p.currentTrustProfile(), "");
  // No workspace, so no workspace log line.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CheckinReads, ASlowReadGivesUpAndTheOthersStillRun) {
  auto saved = identityFetchTimeout;
  // A 30 s reply delay against a 300 ms timeout makes the catch-up read give up.
  identityFetchTimeout = 300ms;
  svc.On("GET", "/api/catchup/ops", testing::Reply(200, R"({"trust_score":1})").Delay(30s));
  svc.On("GET", "/api/identity/ops", testing::Reply(200, "{}"));
  std::string text = fetchIdentityBackpack(p, base::Context::Background(), "tok", "ops", "");
  // Restored straight after the call, so later tests see the default.
  identityFetchTimeout = saved;
  // The badge is missing, but the profile read still ran.
  EXPECT_EQ(text.find("Trust score"), std::string::npos);
  EXPECT_THAT(text, ::testing::HasSubstr("Keep each memory blob"));
}

TEST_F(CheckinReads, StartUpSeedsTheWorkspaceOfTheConnectedIdentity) {
  home.WriteAgentCredential({.handle = "ada", .workspaceRepo = "acme/web", .workspacePrefix = "WEB"});
  home.WriteAgentCredential({.handle = "bob"});
  p.project = "git/remote";
  // A cached trust profile that seeding must leave alone.
  p.setIdentityCaches({.trustProfile = "{}"});

  // ghost has no @, so its whole id is looked up as a handle.
  seedWorkspaceFromCredential(p, "bob@lab");  // no workspace: nothing
  seedWorkspaceFromCredential(p, "ghost");    // no credential: nothing
  EXPECT_EQ(p.currentProject(), "git/remote");
  seedWorkspaceFromCredential(p, "ada@lab");
  EXPECT_EQ(p.currentProject(), "acme/web");
  // Only the workspace fields changed; the trust profile set earlier survives.
  EXPECT_EQ(p.currentIdentityCaches(),
            (identityCaches{.workspaceRepo = "acme/web", .workspacePrefix = "WEB", .trustProfile = "{}"}));
  EXPECT_THAT(log.Lines(), ElementsAre("[vostrel-proxy] workspace: WEB (acme/web) — overrides git remote\n"));
}

}  // namespace
}  // namespace vostrel::proxy
