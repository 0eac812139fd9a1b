// postAck against the fake service.
#include "daemon/ack.h"

#include <gtest/gtest.h>

#include "daemon/test_helpers.h"
#include "daemon/token.h"
#include "testing/fake_service.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using vostrel::testing::FakeService;
using vostrel::testing::Reply;

TEST(PostAck, AnswersAndFailures) {
  auto saved = requestTimeout;
  vostrel::testing::TempDir dir;
  const std::string live = jwtExpiringAt(unixNow() + 3600);
  struct Case {
    const char* what;
    std::optional<std::string> auth;  // nullopt: no auth file
    std::optional<Reply> reply;       // nullopt: nothing listens
    std::string logLine;              // empty: nothing logged
    bool sent;
    // The request's own limit: far longer than any answer takes on a slow
    // machine, except for the answer that never comes in time.
    std::chrono::milliseconds timeout = 30s;
  };
  std::vector<Case> cases = {
      {"200", authJSON(live), Reply(200), "", true},
      {"202 is success", authJSON(live), Reply(202), "", true},
      {"404", authJSON(live), Reply(404), "ack id=f1 rejected: HTTP 404", true},
      // The limit has to let the request reach the service first, which
      // takes a loaded machine well over a few hundred milliseconds.
      {"slow", authJSON(live), Reply(200).Delay(10min), "ack id=f1 POST failed: ", true, 2s},
      {"expired token", authJSON(jwtExpiringAt(unixNow() - 5)), Reply(200),
       "ack id=f1 DROPPED: " + std::string(errTokenExpired.text), false},
      {"no auth file", std::nullopt, Reply(200), "ack id=f1 DROPPED: bearer read: read auth file ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    requestTimeout = c.timeout;
    FakeService svc;
    svc.On("POST", "/api/actuator/ack", *c.reply);
    config cfg;
    cfg.baseURL = svc.BaseURL();
    cfg.authPath = dir.Join("auth.json");
    ::unlink(cfg.authPath.c_str());
    if (c.auth) writeFile(cfg.authPath, *c.auth);
    postAck(base::Context::Background(), cfg, Ack{"f1", "ok", 0, ""});
    auto lines = log.Lines();
    if (c.logLine.empty()) {
      EXPECT_TRUE(lines.empty()) << log.All();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.All();
      EXPECT_NE(lines[0].find(c.logLine), std::string::npos) << lines[0];
    }
    auto got = svc.Requests("/api/actuator/ack");
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(got[0].body, R"({"id":"f1","status":"ok","exit_code":0,"tail":""})");
      EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + live);
    }
  }
  requestTimeout = saved;
}

}  // namespace
}  // namespace vostrel::daemon
