/*
 * Tests the tmux-backed list and probe runners against a real sandboxed tmux server, and the
 * death-watch pass, post and task against a fake service with the global runners swapped for
 * fakes. The runner tests check that only spawn- sessions are listed, that names are matched
 * exactly, and that a live server whose socket file was removed yields no listing and no definite
 * probe. The fixture restores the swapped runners after each test so fakes do not leak between
 * tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "daemon/deathwatch.h"
#include "daemon/test_helpers.h"
#include "daemon/tmuxlist.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::daemon {
namespace {

using testing::FakeService;
using testing::Reply;

// The default runners against a real tmux server of the test's own.
TEST(TmuxRunners, ListAndProbeUnderTheRealSessionNames) {
  testing::TmuxSandbox tmux;
  auto ctx = base::Context::Background();
  // Before any server ran: no sessions, and every key is definitely gone.
  EXPECT_EQ(listSessionsRunner(ctx), std::optional(std::vector<std::string>{}));
  goneProbe none = hasSessionRunner(ctx, "ops@eu.west");
  EXPECT_TRUE(none.gone && none.definite);

  tmux.NewSession("spawn-ops@eu_west");
  tmux.NewSession("scratch");
  tmux.NewSession("spawn-opsx@eu_west");
  EXPECT_EQ(listSessionsRunner(ctx),
            std::optional(std::vector<std::string>{"ops@eu.west", "opsx@eu.west"}));
  goneProbe up = hasSessionRunner(ctx, "ops@eu.west");
  EXPECT_FALSE(up.gone);
  EXPECT_TRUE(up.definite);

  // The exact name: a longer name that begins the same does not count.
  tmux.Tmux({"kill-session", "-t", "=spawn-ops@eu_west"});
  goneProbe gone = hasSessionRunner(ctx, "ops@eu.west");
  EXPECT_TRUE(gone.gone && gone.definite);
}

// A temporary-folder cleaner removes the socket file while the server and
// its sessions live on: nothing may be reported dead, until the socket is
// back or the server is really gone.
TEST(TmuxRunners, ARemovedSocketOfALiveServerIsNoListing) {
  testing::TmuxSandbox tmux;
  testhelp::LogCapture log;
  auto ctx = base::Context::Background();
  // Polls every 20 ms for up to 30 s and checks once more at the end.
  auto eventually = [](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  };
  tmux.NewSession("spawn-ops@dev");
  ASSERT_EQ(listSessionsRunner(ctx), std::optional(std::vector<std::string>{"ops@dev"}));
  std::string socket = tmux.Tmux({"display-message", "-p", "#{socket_path}"});
  pid_t server = std::stoi(tmux.Tmux({"display-message", "-p", "#{pid}"}));
  // Only the socket file is removed; the server process and its session keep running.
  ASSERT_EQ(::unlink(socket.c_str()), 0) << socket;

  EXPECT_TRUE(tmuxServerAlive(socket));
  // Two calls in a row both give nullopt, so deathWatchStep would keep the baseline and probe
  // nothing.
  EXPECT_EQ(listSessionsRunner(ctx), std::nullopt);
  EXPECT_EQ(listSessionsRunner(ctx), std::nullopt);
  goneProbe probe = hasSessionRunner(ctx, "ops@dev");
  // Neither gone nor definite, so even a direct probe reports nothing.
  EXPECT_FALSE(probe.gone || probe.definite);
  // Three calls saw the missing socket but the warning is logged exactly once.
  EXPECT_EQ(log.Count("tmux socket \"" + socket + "\" is missing while its server still runs"), 1) << log.All();

  // The server makes its socket again on SIGUSR1.
  ASSERT_EQ(::kill(server, SIGUSR1), 0);
  // The listing returns once the server has recreated its socket.
  EXPECT_TRUE(eventually([&] { return listSessionsRunner(ctx) == std::vector<std::string>{"ops@dev"}; }));

  // A server that is really gone leaves no sessions behind.
  tmux.Tmux({"kill-server"});
  EXPECT_TRUE(eventually([&] { return !tmuxServerAlive(socket); }));
  // With the server dead, the listing is empty again rather than nullopt, and the probe is
  // definite.
  EXPECT_EQ(listSessionsRunner(ctx), std::optional(std::vector<std::string>{}));
  goneProbe gone = hasSessionRunner(ctx, "ops@dev");
  EXPECT_TRUE(gone.gone && gone.definite);
}

// The fixture points the settings at the fake service and a test home, and saves the global
// runners so TearDown can put them back.
class DeathWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = testing::MakeTestJWTExpiring(std::chrono::hours(1));
    cfg_.baseURL = svc_.BaseURL();
    // The access token is left empty; the Authorization check below expects the id token as the
    // bearer.
    cfg_.authPath = home_.WriteAuth({.accessToken = "", .idToken = token_, .refreshToken = "rt"});
    savedList_ = listSessionsFn;
    savedHas_ = hasSessionFn;
  }
  void TearDown() override {
    listSessionsFn = savedList_;
    hasSessionFn = savedHas_;
  }
  testing::TestHome home_;
  FakeService svc_;
  config cfg_;
  std::string token_;
  testhelp::LogCapture log_;
  decltype(listSessionsFn) savedList_;
  decltype(hasSessionFn) savedHas_;
};

TEST_F(DeathWatch, ConfirmedDeathIsPostedUnderTheDecodedKey) {
  svc_.On("POST", "/api/presence/death", Reply(200, "{}"));
  std::vector<std::string> probed;
  listSessionsFn = [](const base::Context&) {
    return std::optional(std::vector<std::string>{"ada@dev"});
  };
  hasSessionFn = [&](const base::Context&, const std::string& key) {
    probed.push_back(key);
    return goneProbe{true, true};
  };
  // The baseline holds two keys and the listing one, so only the vanished key is probed, posted
  // and dropped from the next baseline.
  keySet next = deathWatchOnce(base::Context::Background(), cfg_, {"ada@dev", "ops@eu.west"});
  EXPECT_EQ(next, keySet{"ada@dev"});
  EXPECT_EQ(probed, std::vector<std::string>{"ops@eu.west"});
  auto req = svc_.WaitRequest("/api/presence/death");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->body, R"({"session":"ops@eu.west"})");
  EXPECT_EQ(req->Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(req->Header("Content-Type"), "application/json");
  EXPECT_EQ(log_.Count("death pushed: ops@eu.west went absent (confirmed gone)"), 1);
}

TEST_F(DeathWatch, PostOutcomesAreLoggedOncePerKey) {
  struct Case {
    Reply reply;
    std::string line;
  };
  // Only 200 counts as pushed; 202 is logged as rejected like 500.
  std::vector<Case> cases = {
      {Reply(200), "death pushed: ops@dev went absent (confirmed gone)"},
      {Reply(202), "death push rejected for ops@dev: HTTP 202"},
      {Reply(500), "death push rejected for ops@dev: HTTP 500"},
  };
  for (const auto& c : cases) {
    svc_.On("POST", "/api/presence/death", c.reply);
    postDeath(base::Context::Background(), cfg_, token_, "ops@dev");
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
  }
  config down = cfg_;
  // Port 1 on loopback is taken as one with no listener, so the POST itself fails and the failure
  // line is logged.
  down.baseURL = "http://127.0.0.1:1";
  postDeath(base::Context::Background(), down, token_, "ops@dev");
  EXPECT_EQ(log_.Count("death push POST failed for ops@dev: "), 1) << log_.All();
}

// The test expects an id token that expires in 10 seconds to be refused: the pass posts nothing
// and logs nothing, yet the baseline still moves to the empty listing.
TEST_F(DeathWatch, ExpiredTokenDropsThePassSilently) {
  home_.WriteAuth({.accessToken = "",
                   .idToken = testing::MakeTestJWTExpiring(std::chrono::seconds(10)),
                   .refreshToken = "rt"});
  listSessionsFn = [](const base::Context&) { return std::optional(std::vector<std::string>{}); };
  hasSessionFn = [](const base::Context&, const std::string&) { return goneProbe{true, true}; };
  keySet next = deathWatchOnce(base::Context::Background(), cfg_, {"ops@dev"});
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(svc_.Count("/api/presence/death"), 0u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

TEST_F(DeathWatch, TaskLogsItsCadenceAndReportsAVanishedSession) {
  svc_.On("POST", "/api/presence/death", Reply(200));
  auto savedInterval = deathWatchInterval;
  // Shortened so the second pass comes quickly; restored only after the task has joined.
  deathWatchInterval = std::chrono::milliseconds(20);
  // Atomic because the fake runner is called from the task thread.
  std::atomic<int> passes{0};
  // The first pass records ops@dev, the second sees it gone and reports it; later passes start
  // from an empty baseline and report nothing more.
  listSessionsFn = [&](const base::Context&) {
    // The session is there for the first pass and gone afterwards.
    return std::optional(passes++ == 0 ? std::vector<std::string>{"ops@dev"}
                                       : std::vector<std::string>{});
  };
  hasSessionFn = [](const base::Context&, const std::string&) { return goneProbe{true, true}; };
  auto root = base::Context::Background().WithCancel();
  std::thread task([&] { deathWatch(root, cfg_); });
  auto req = svc_.WaitRequest("/api/presence/death");
  // Cancelling root makes deathWatch return so the thread can join.
  root.Cancel();
  task.join();
  deathWatchInterval = savedInterval;
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->body, R"({"session":"ops@dev"})");
  EXPECT_EQ(svc_.Count("/api/presence/death"), 1u);
  // The cadence line shows the shortened interval, formatted as "20ms".
  EXPECT_EQ(
      log_.Count(
          "deathwatch: watching for vanished spawn-* sessions every 20ms (event-immediate death, "
          "VSR-748)"),
      1);
}

}  // namespace
}  // namespace vostrel::daemon
