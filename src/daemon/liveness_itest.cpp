// The liveness pass with tmux, the bindings and the registry replaced,
// reported to the fake service.
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "daemon/liveness.h"
#include "daemon/slots.h"
#include "daemon/test_helpers.h"
#include "daemon/tmuxlist.h"
#include "daemon/token.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::daemon {
namespace {

using testing::FakeService;
using testing::Reply;
using Keys = std::optional<std::vector<std::string>>;

spawn::Record row(std::string agent, std::string channel, std::string seen) {
  spawn::Record r;
  r.SpawnID = agent + "-" + channel;
  r.Agent = std::move(agent);
  r.ChannelSpawned = std::move(channel);
  r.SessionSeenAt = std::move(seen);
  return r;
}

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.baseURL = svc_.BaseURL();
    cfg_.authPath = home_.WriteAuth({.accessToken = "",
                                     .idToken = testing::MakeTestJWTExpiring(std::chrono::hours(1)),
                                     .refreshToken = "rt"});
    svc_.On("POST", "/api/presence/live", Reply(200));
    saved_ = {listSessionsFn, refreshBindingsFn, loadRegistryFn};
    listSessionsFn = [this](const base::Context&) {
      calls_.push_back("list");
      return keys_;
    };
    refreshBindingsFn = [this](const base::Context&) {
      calls_.push_back("refresh");
      return refreshed_;
    };
    loadRegistryFn = [this]() -> base::Result<spawn::SessionRegistry> {
      calls_.push_back("registry");
      if (!registry_) return base::Fail(base::Error("registry is corrupt (registry.json)"));
      return *registry_;
    };
    // Fresh evidence for the listening candidates.
    recent_ = base::FormatRFC3339(now() - std::chrono::hours(1));
  }
  void TearDown() override { std::tie(listSessionsFn, refreshBindingsFn, loadRegistryFn) = saved_; }

  testing::TestHome home_;
  FakeService svc_;
  config cfg_;
  testhelp::LogCapture log_;
  std::tuple<decltype(listSessionsFn), decltype(refreshBindingsFn), decltype(loadRegistryFn)>
      saved_;
  std::vector<std::string> calls_;
  Keys keys_;
  spawn::BindingRefresh refreshed_;
  std::optional<spawn::SessionRegistry> registry_;
  std::string recent_;
};

TEST_F(Liveness, ReportBodies) {
  struct Case {
    const char* name;
    Keys keys;
    bool registryReadable;
    std::optional<std::pair<std::string, std::string>> auth;
    std::string body;
  };
  std::vector<Case> cases = {
      {"live keys, candidates not running, auth with detail", Keys({"ops@eu.west", "ada"}), true,
       std::pair<std::string, std::string>{"signed_out", "no refresh token <sign in>"},
       R"({"sessions":["ops@eu.west","ada"],"listening":["bob@dev"],)"
       R"("auth":{"state":"signed_out","detail":"no refresh token \u003csign in\u003e"}})"},
      {"no sessions, auth ok without detail", Keys(std::vector<std::string>{}), true,
       std::pair<std::string, std::string>{"ok", ""},
       R"({"sessions":[],"listening":["bob@dev","ops@eu.west"],"auth":{"state":"ok"}})"},
      {"registry unreadable, auth never set", Keys({"ops@eu.west"}), false, std::nullopt,
       R"({"sessions":["ops@eu.west"]})"},
  };
  for (const auto& c : cases) {
    keys_ = c.keys;
    registry_.reset();
    if (c.registryReadable) {
      registry_ = spawn::SessionRegistry{};
      registry_->Records = {row("ops", "eu.west", recent_), row("bob", "dev", recent_),
                            row("old", "dev", "2020-01-01T00:00:00Z"), row("solo", "", recent_)};
    }
    cfg_.auth = std::make_shared<boxAuth>();
    if (c.auth) cfg_.auth->set(c.auth->first, c.auth->second);
    std::size_t n = svc_.Count("/api/presence/live") + 1;
    reportLivenessOnce(base::Context::Background(), cfg_);
    auto req = svc_.WaitRequest("/api/presence/live", n);
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->body, c.body) << c.name;
    EXPECT_EQ(req->Header("Content-Type"), "application/json");
    EXPECT_TRUE(base::HasPrefix(req->Header("Authorization"), "Bearer eyJ"));
  }
  EXPECT_EQ(
      log_.Count(
          "listening: registry unreadable (registry is corrupt (registry.json)) — not reporting a "
          "listening set this pass (existing claims ride their TTL)"),
      1)
      << log_.All();
}

TEST_F(Liveness, BindingsAreRefreshedEvenWhenNothingIsPosted) {
  refreshed_ = {.Updated = 1, .Failed = 2};
  registry_ = spawn::SessionRegistry{};
  // tmux could not list: the pass stops before anything else.
  keys_ = std::nullopt;
  reportLivenessOnce(base::Context::Background(), cfg_);
  EXPECT_EQ(calls_, std::vector<std::string>{"list"});
  // The token has lapsed: the bindings are still refreshed, nothing is posted.
  calls_.clear();
  keys_ = Keys({"ops@dev"});
  home_.WriteAuth({.accessToken = "",
                   .idToken = testing::MakeTestJWTExpiring(std::chrono::seconds(20)),
                   .refreshToken = "rt"});
  reportLivenessOnce(base::Context::Background(), cfg_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"list", "refresh"}));
  EXPECT_EQ(svc_.Count("/api/presence/live"), 0u);
  EXPECT_EQ(
      log_.Count(
          "liveness: 2 session binding(s) could not be refreshed — those agents' bindings are "
          "aging (see refresh_failed_at in the registry)"),
      1)
      << log_.All();
}

TEST_F(Liveness, PostOutcomes) {
  keys_ = Keys({"ops@dev"});
  registry_ = spawn::SessionRegistry{};
  svc_.On("POST", "/api/presence/live", Reply(500));
  reportLivenessOnce(base::Context::Background(), cfg_);
  EXPECT_EQ(log_.Count("liveness report rejected: HTTP 500"), 1) << log_.All();
  config down = cfg_;
  down.baseURL = "http://127.0.0.1:1";
  reportLivenessOnce(base::Context::Background(), down);
  EXPECT_EQ(log_.Count("liveness report POST failed: "), 1) << log_.All();
  svc_.On("POST", "/api/presence/live", Reply(200));
  std::size_t before = log_.Lines().size();
  reportLivenessOnce(base::Context::Background(), cfg_);
  EXPECT_EQ(log_.Lines().size(), before) << "a report the service took logs nothing";
}

}  // namespace
}  // namespace vostrel::daemon
