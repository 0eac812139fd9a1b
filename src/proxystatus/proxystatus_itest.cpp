// The probe against the in-process service.
#include "proxystatus/proxystatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_service.h"
#include "testing/tempdir.h"

namespace vostrel::proxystatus {
namespace {

using namespace std::chrono_literals;

// Passes each request unchanged to base::HttpDo, so any header or time limit the fake service sees
// comes from the probe's own request.
HttpClient plainClient() {
  return [](const base::Context& ctx, base::HttpRequest req) { return base::HttpDo(ctx, req); };
}

// written joins every piece of text the probe writes and writes counts the calls, so a test can
// tell a notice written in one call from one written in pieces.
struct Probe {
  std::string written;
  int writes = 0;
  // The default own version 2.198.0 is also what every expected notice below is computed against.
  void run(const std::string& base, const std::string& version = "2.198.0") {
    probeProxyStaleness(base::Context::Background(), plainClient(), base, version, [this](std::string_view t) {
      written += t;
      ++writes;
    });
  }
};

TEST(StalenessProbe, WhereTheVersionComesFrom) {
  // Clears the variable for this test's scope, because any value at all, "0" included, turns the
  // probe off.
  testing::ScopedEnv noSkip("VOSTREL_SKIP_AUTOUPDATE", nullptr);
  struct Case {
    const char* name;
    testing::Reply manifest, health;
    std::string server;  // the version the notice names; empty: nothing written
    // How often /health must be asked: 0 shows the probe stops at the manifest once it yields a
    // version, even one that is not ahead.
    std::size_t healthReads;
  } cases[] = {
      {"the proxy's version of the manifest", testing::Reply(200, R"({"proxy":{"version":"2.200.5"},"server_version":"9.9.9"})"),
       testing::Reply(200, R"({"version":"9.9.9"})"), "2.200.5", 0},
      {"the server version when the proxy's is empty",
       testing::Reply(200, R"({"proxy":{"version":""},"server_version":"2.199.0"})"), testing::Reply(404), "2.199.0",
       0},
      {"health when the manifest fails", testing::Reply(500), testing::Reply(200, R"({"version":"2.199.0"})"),
       "2.199.0", 1},
      {"health when the manifest names nothing", testing::Reply(200, "{}"),
       testing::Reply(200, R"({"version":"2.199.0"})"), "2.199.0", 1},
      {"health when the manifest does not decode", testing::Reply(200, R"({"proxy":{"version":5}})"),
       testing::Reply(200, R"({"version":"2.199.0"})"), "2.199.0", 1},
      {"nothing when neither answers", testing::Reply(404), testing::Reply(503), "", 1},
      {"nothing when the server is not ahead", testing::Reply(200, R"({"server_version":"2.198.0"})"),
       testing::Reply(404), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService svc;
    svc.On("GET", "/dl/manifest.json", c.manifest);
    svc.On("GET", "/health", c.health);
    Probe probe;
    // The base ends in two slashes, yet the cases expect requests counted under /health, so the
    // probe must join paths without the extra slashes breaking the match.
    probe.run(svc.BaseURL() + "//");
    if (c.server.empty()) {
      EXPECT_EQ(probe.writes, 0);
    } else {
      EXPECT_EQ(probe.writes, 1);
      // The expected text comes from stalenessNotice itself, so this checks which version was
      // chosen; the wording is checked in the unit tests.
      EXPECT_EQ(probe.written, stalenessNotice("2.198.0", c.server));
    }
    EXPECT_EQ(svc.Count("/health"), c.healthReads);
    for (const auto& r : svc.Requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.Header("Authorization"), "");  // no credentials travel with the probe
    }
  }
}

TEST(StalenessProbe, DisabledOrWithoutAVersionAsksNothing) {
  testing::FakeService svc;
  svc.On("GET", "/dl/manifest.json", testing::Reply(200, R"({"server_version":"3.0.0"})"));
  {
    testing::ScopedEnv skip("VOSTREL_SKIP_AUTOUPDATE", "0");  // any value disables it
    Probe probe;
    probe.run(svc.BaseURL());
    EXPECT_EQ(probe.writes, 0);
  }
  testing::ScopedEnv noSkip("VOSTREL_SKIP_AUTOUPDATE", nullptr);
  // An empty or "dev" own version is turned away before any request, like the skip variable.
  for (const char* version : {"", "dev"}) {
    Probe probe;
    probe.run(svc.BaseURL(), version);
    EXPECT_EQ(probe.writes, 0);
  }
  // All three runs together sent nothing, so each check happens before the probe touches the
  // network.
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(StalenessProbe, ASilentServiceIsGivenUpOn) {
  testing::ScopedEnv noSkip("VOSTREL_SKIP_AUTOUPDATE", nullptr);
  // probeTimeout is process-wide, so it is saved here and restored right after the run.
  auto saved = probeTimeout;
  // The limit that gives up on the silent manifest must leave the health
  // probe after it time to answer on a loaded machine.
  probeTimeout = 2s;
  testing::FakeService svc;
  // The 30s delay far outlasts the 2s limit, so the manifest request fails and the probe falls
  // back to /health; had the manifest answered, its 3.0.0 would have produced the banner instead
  // of the 2.199.0 hint expected below.
  svc.On("GET", "/dl/manifest.json", testing::Reply(200, R"({"server_version":"3.0.0"})").Delay(30s));
  svc.On("GET", "/health", testing::Reply(200, R"({"version":"2.199.0"})"));
  Probe probe;
  probe.run(svc.BaseURL());
  probeTimeout = saved;
  EXPECT_EQ(probe.written, stalenessNotice("2.198.0", "2.199.0"));
}

}  // namespace
}  // namespace vostrel::proxystatus
