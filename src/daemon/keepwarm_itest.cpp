// The keep-warm loop with the stand-in `vostrel` on PATH.
#include "daemon/keepwarm.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "daemon/test_helpers.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using vostrel::testing::ScopedEnv;
using vostrel::testing::TempDir;

class KeepWarm : public ::testing::Test {
 protected:
  void SetUp() override {
    // heartbeatLead, heartbeatUnreadableWait and refreshDeadline are neither saved nor changed, so
    // tests see their real values.
    saved_ = {heartbeatMinWait, heartbeatFailWait, heartbeatMaxWait};
    savedFn_ = refreshFn;
    heartbeatMinWait = 10ms;
    heartbeatFailWait = 1h;  // a failure parks the loop until the test ends it
    bin_ = root_.Join("bin");
    ASSERT_TRUE(base::MkdirAll(bin_));
    std::filesystem::copy_file(std::string(VOSTREL_TESTBIN_DIR) + "/vostrel", bin_ + "/vostrel");
    // The environment guards are optional so they can be made after root_ exists. The tests expect
    // the loop to find the tool in bin_, as checked at the call.
    path_.emplace("PATH", (bin_ + ":/usr/bin:/bin").c_str());
    home_.emplace("HOME", root_.Join("home").c_str());
    cfg_.authPath = root_.Join("home/.vostrel/auth.json");
  }
  void TearDown() override {
    // Stopping comes first, so the loop thread no longer reads the globals while they are being
    // restored.
    stop();
    std::tie(heartbeatMinWait, heartbeatFailWait, heartbeatMaxWait) = saved_;
    refreshFn = savedFn_;
  }
  void start() {
    task_ = std::thread([this] { refreshHeartbeat(ctx_, cfg_); });
  }
  void stop() {
    // Cancelling wakes any waitOrStop in the loop, and the join makes sure every report is written
    // before the test reads it.
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  }

  TempDir root_;
  std::string bin_;
  std::optional<ScopedEnv> path_, home_;
  config cfg_;
  // Tests replace this per case because a cancelled context stays cancelled.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread task_;
  std::tuple<std::chrono::milliseconds, std::chrono::milliseconds, std::chrono::milliseconds> saved_;
  refreshRunner savedFn_;
};

// Each case fakes one refresh and expects a log line, plus the report's state and detail once the
// loop is stopped.
TEST_F(KeepWarm, OutcomesOfOneRefresh) {
  struct Case {
    const char* what;
    std::function<refreshRun(const std::string& authPath)> run;
    std::string logLine;
    std::string state, detail;
    // Expiry of the token before the run: due for renewal at once.
    std::chrono::seconds left = 60s;
  };
  // Expires in 2 h, so after a successful renewal the next plan hits the 55 min cap.
  const std::string later = jwtExpiringAt(unixNow() + 7200);
  std::vector<Case> cases = {
      {"renewed",
       [&](const std::string& p) {
         writeFile(p, authJSON(later));
         return refreshRun{"ok\n", std::nullopt};
       },
       "heartbeat: deployer token kept warm via `vostrel refresh` — dispatch stays alive on an idle box", "ok",
       ""},
      {"failed run",
       [](const std::string&) {
         // The detail is expected as "refresh: HTTP 401": the prefix is stripped and the JSON body
         // after the status is cut.
         return refreshRun{"[vostrel] refresh: HTTP 401 {\"token\":\"x\"}\n", base::Error("exit status 1")};
       },
       "heartbeat: `vostrel refresh` failed (exit status 1) — if dispatch stays down, run `vostrel setup "
       "--reauth`. retrying in 1h0m0s. detail=refresh: HTTP 401",
       "signed_out", "`vostrel refresh` failed: exit status 1 — refresh: HTTP 401"},
      // A token due for renewal that can still sign in (more than 60 s left).
      {"exit 0 without moving the expiry", [](const std::string&) { return refreshRun{"", std::nullopt}; },
       "heartbeat: `vostrel refresh` failed (exited 0 but the token's expiry did not move)", "signed_out",
       "`vostrel refresh` failed: exited 0 but the token's expiry did not move", 200s},
      {"renewed but no refresh token",
       [&](const std::string& p) {
         writeFile(p, authJSON(later, ""));
         return refreshRun{"", std::nullopt};
       },
       "heartbeat: `vostrel refresh` exited 0 but this box still cannot renew itself — no refresh token — sign "
       "in again on this Mac",
       "signed_out", "no refresh token — sign in again on this Mac"},
      // Exit 0 with the token where it was: what the sign-in check finds is
      // what the user must be told, before the expiry rule speaks.
      {"unmoved and no refresh token",
       [](const std::string& p) {
         // This clears the refresh token in the current file and leaves the expiry unchanged. The
         // sign-in reason then takes precedence over the unmoved-expiry failure, and the count
         // check below confirms the latter is never logged here.
         auto auth = base::ParseJson(base::ReadFile(p).value_or("")).value_or(base::Json::object());
         auth["tuv"]["refresh_token"] = "";
         writeFile(p, base::DumpJson(auth));
         return refreshRun{"", std::nullopt};
       },
       "heartbeat: `vostrel refresh` exited 0 but this box still cannot renew itself — no refresh token — sign "
       "in again on this Mac",
       "signed_out", "no refresh token — sign in again on this Mac"},
      {"identity still expired",
       [](const std::string& p) {
         writeFile(p, authJSON(jwtExpiringAt(unixNow() + 30)));
         return refreshRun{"", std::nullopt};
       },
       "heartbeat: `vostrel refresh` exited 0 but this box still cannot renew itself — the identity is still "
       "expired after refreshing — sign in again on this Mac",
       "signed_out", "the identity is still expired after refreshing — sign in again on this Mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    cfg_.auth = std::make_shared<boxAuth>();
    ctx_ = base::Context::Background().WithCancel();
    // With the default 60 s left, the token is inside the 5 min lead, so the plan is the 10 ms
    // minimum and the refresh fires almost at once.
    writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() + c.left.count())));
    refreshFn = [&](const base::Context&, const std::string& tool, const std::string& authPath) {
      EXPECT_EQ(tool, bin_ + "/vostrel");
      return c.run(authPath);
    };
    start();
    ASSERT_TRUE(log.WaitFor(c.logLine)) << log.All();
    // The state is written right after the line; the next plan line (or the
    // park) follows it.
    if (c.state == "ok") {
      // For the ok case, waiting for the next plan line shows the loop carried on past the report;
      // its 55 min wait keeps it from firing again.
      ASSERT_TRUE(log.WaitFor("heartbeat: next refresh in 55m0s", 1)) << log.All();
    }
    stop();
    ASSERT_TRUE(cfg_.auth->report());
    EXPECT_EQ(cfg_.auth->report()->state, c.state);
    EXPECT_EQ(cfg_.auth->report()->detail, c.detail);
    // Exactly one firing per case: a failure parks the loop for 1 h, and a success plans 55 min
    // ahead.
    EXPECT_EQ(log.Count("heartbeat: firing `vostrel refresh` now"), 1) << log.All();
    EXPECT_EQ(log.Count("failed (exited 0 but the token's expiry did not move)"),
              std::string(c.what) == "exit 0 without moving the expiry" ? 1 : 0)
        << log.All();
  }
}

TEST_F(KeepWarm, UnmovedTokenWithTimeToSpareIsNotAFailure) {
  LogCapture log;
  cfg_.auth = std::make_shared<boxAuth>();
  // The plan is capped at 50 ms. The unchanged expiry then leaves a wait far above the 10 ms
  // minimum, so the unmoved token is not counted as a failure.
  heartbeatMaxWait = 50ms;  // fire well before the two-hour token is due
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() + 7200)));
  refreshFn = [](const base::Context&, const std::string&, const std::string&) {
    return refreshRun{"", std::nullopt};  // leaves auth.json as it was
  };
  start();
  ASSERT_TRUE(log.WaitFor("heartbeat: deployer token kept warm via `vostrel refresh`")) << log.All();
  // A second plan line shows the loop went on planning after the successful pass.
  ASSERT_TRUE(log.WaitFor("heartbeat: next refresh in", 2)) << log.All();
  stop();
  ASSERT_TRUE(cfg_.auth->report());
  EXPECT_EQ(cfg_.auth->report()->state, "ok");
  EXPECT_EQ(log.Count("did not move"), 0) << log.All();
}

TEST_F(KeepWarm, DefaultRunnerGivesTheToolTheHomeOfTheAuthFile) {
  LogCapture log;
  TempDir other;
  ScopedEnv ctl("FAKE_VOSTREL_DIR", root_.Path().c_str());
  ScopedEnv calls("FAKE_VOSTREL_LOG", root_.Join("calls.log").c_str());
  writeFile(root_.Join("refresh.auth"), authJSON(jwtExpiringAt(unixNow() + 7200)));
  // The auth file sits under another directory than HOME, so the tool's HOME must come from the
  // auth path.
  cfg_.authPath = other.Join(".vostrel/auth.json");
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(unixNow() + 30)));
  start();
  ASSERT_TRUE(log.WaitFor("heartbeat: next refresh in 55m0s")) << log.All();
  stop();
  EXPECT_EQ(cfg_.auth->report()->state, "ok");
  auto called = base::ReadFile(root_.Join("calls.log"));
  ASSERT_TRUE(called);
  // The HOME the tool saw must be the directory holding .vostrel, not the fixture's HOME.
  EXPECT_NE(called->find("argv refresh\nenv HOME=" + other.Path() + "\n"), std::string::npos) << *called;
}

TEST_F(KeepWarm, UnreadableExpiryPlansTheFallbackCadence) {
  LogCapture log;
  // The test expects a token built with expiry 0 to read as unreadable, giving the 30 min fallback
  // plan.
  writeFile(cfg_.authPath, authJSON(jwtExpiringAt(0)));
  start();
  ASSERT_TRUE(log.WaitFor("heartbeat: next refresh in 30m0s (token exp UNREADABLE — 30m0s fallback cadence)"))
      << log.All();
  stop();
  // No refresh ran before the stop, so nothing was reported.
  EXPECT_FALSE(cfg_.auth->report());
}

TEST_F(KeepWarm, MissingToolDisablesTheTask) {
  LogCapture log;
  ::unlink((bin_ + "/vostrel").c_str());
  // This is called on the test thread because, without the tool, it returns at once.
  refreshHeartbeat(ctx_, cfg_);  // returns at once
  EXPECT_EQ(log.Count("heartbeat: WARNING — token keep-warm DISABLED"), 1);
  // A disabled task never touches the report.
  EXPECT_FALSE(cfg_.auth->report());
}

}  // namespace
}  // namespace vostrel::daemon
