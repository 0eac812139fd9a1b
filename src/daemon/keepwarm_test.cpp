#include "daemon/keepwarm.h"

#include <gtest/gtest.h>

#include "daemon/boxauth.h"
#include "daemon/test_helpers.h"
#include "daemon/token.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using vostrel::testing::ScopedEnv;
using vostrel::testing::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;
const base::SystemTime tNow{std::chrono::seconds(kNow)};

TEST(HeartbeatWait, Table) {
  TempDir dir;
  const std::string path = dir.Join("auth.json");
  struct Case {
    const char* what;
    std::string auth;
    std::chrono::milliseconds want;
  };
  std::vector<Case> cases = {
      {"10 min left", authJSON(jwtExpiringAt(kNow + 600)), 5min},
      {"3 min left", authJSON(jwtExpiringAt(kNow + 180)), 1s},
      {"already expired", authJSON(jwtExpiringAt(kNow - 60)), 1s},
      {"2 h left", authJSON(jwtExpiringAt(kNow + 7200)), 55min},
      {"access token when no identity", authJSON("", "r", jwtExpiringAt(kNow + 900)), 10min},
      {"two-part token", authJSON("a." + b64url(R"({"exp":1})")), 30min},
      {"exp 0", authJSON(jwtExpiringAt(0)), 30min},
      {"not JSON", "{", 30min},
  };
  for (const auto& c : cases) {
    writeFile(path, c.auth);
    EXPECT_EQ(heartbeatWait(path, tNow), c.want) << c.what;
  }
  EXPECT_EQ(heartbeatWait(dir.Join("missing.json"), tNow), 30min);
}

TEST(RefreshFailureLine, Table) {
  struct Case {
    std::string output, want;
  };
  std::vector<Case> cases = {
      {"working...\n[vostrel] refresh failed: HTTP 401 {\"error\":\"bad\"}\n\n  \n",
       "refresh failed: HTTP 401"},
      {"error: http  503 Service Unavailable <html>", "error: http 503"},
      {"  \n \n", ""},
      {"bad token eyJhbGciOi.eyJzdWIiOiJ4.c2lnbmF0dXJl here", "bad token [REDACTED-JWT] here"},
      {"a\tb\x01\x7f  c <b>", "a b c"},
      {"wrote to " + std::string("/home/u") + "/x { \"k\": 1 }", "wrote to ~/x"},
      {std::string(400, 'x'), std::string(300, 'x')},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) EXPECT_EQ(refreshFailureLine(c.output), c.want) << c.output;
}

TEST(RefreshFailureTexts, LogLineAndStoredDetail) {
  ScopedEnv home("HOME", "/home/u");
  auto saved = heartbeatFailWait;
  heartbeatFailWait = 15min;
  base::Error err("exit status 1");
  EXPECT_EQ(heartbeatRefreshFailMsg(err, "\n"),
            "heartbeat: `vostrel refresh` failed (exit status 1) — if dispatch stays down, run `vostrel setup "
            "--reauth`. retrying in 15m0s. detail=");
  heartbeatFailWait = saved;
  EXPECT_EQ(boxAuthRefreshDetail(err, " \n"), "`vostrel refresh` failed: exit status 1");
  EXPECT_EQ(boxAuthRefreshDetail(err, "[vostrel] HTTP 401 {x}"), "`vostrel refresh` failed: exit status 1 — HTTP 401");
  EXPECT_EQ(boxAuthRefreshDetail(std::nullopt, ""), "`vostrel refresh` failed");
}

TEST(BoxAuth, FirstLineCutTo300BytesAndUnsetUntilWritten) {
  boxAuth a;
  EXPECT_FALSE(a.report());
  a.signedOut("  first line \nsecond");
  ASSERT_TRUE(a.report());
  EXPECT_EQ(a.report()->state, "signed_out");
  EXPECT_EQ(a.report()->detail, "first line");
  a.signedOut(std::string(400, 'd'));
  EXPECT_EQ(a.report()->detail, std::string(300, 'd'));
  a.ok();
  EXPECT_EQ(a.report()->state, "ok");
  EXPECT_EQ(a.report()->detail, "");
}

TEST(HomeFromAuthPath, Table) {
  ScopedEnv home("HOME", "/home/me");
  EXPECT_EQ(homeFromAuthPath("/home/other/.vostrel/auth.json"), "/home/other");
  EXPECT_EQ(homeFromAuthPath("/.vostrel/auth.json"), "/");
  EXPECT_EQ(homeFromAuthPath(".vostrel/auth.json"), "/home/me");
  EXPECT_EQ(homeFromAuthPath("/etc/vostrel/auth.json"), "/home/me");
  auto env = heartbeatRefreshEnv("/home/other/.vostrel/auth.json");
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=/home/other"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=/home/me"), 0);
}

class FixedNow : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = now;
    now = [] { return tNow; };
  }
  void TearDown() override { now = saved_; }
  std::function<base::SystemTime()> saved_;
};
using VerifyRefreshedAuth = FixedNow;

TEST_F(VerifyRefreshedAuth, Table) {
  TempDir dir;
  const std::string path = dir.Join("auth.json");
  const std::string live = jwtExpiringAt(kNow + 3600);
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> reason;
  };
  std::vector<Case> cases = {
      {authJSON(live), std::nullopt},
      {authJSON("", "r", live), std::nullopt},
      {authJSON(jwtWithPayload("{}")), std::nullopt},  // expiry unreadable: not expired
      {std::nullopt, "could not read auth.json after refreshing: open " + path + ": No such file or directory"},
      {"[", "could not parse auth.json after refreshing"},
      {authJSON(live, "  "), "no refresh token — sign in again on this Mac"},
      {authJSON("", "r", "a.b.c.d"), "no identity in auth.json after refreshing — sign in again on this Mac"},
      {authJSON(jwtExpiringAt(kNow + 30)),
       "the identity is still expired after refreshing — sign in again on this Mac"},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.file) writeFile(path, *c.file);
    EXPECT_EQ(verifyRefreshedAuth(path), c.reason) << c.file.value_or("(none)");
  }
}

}  // namespace
}  // namespace vostrel::daemon
