// The seat lookup against an in-process fake service on 127.0.0.1.
#include "spawn/gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

const std::string seatPath = "/api/agents/ada/seat";

class SeatFetchTest : public ::testing::Test {
 protected:
  void TearDown() override { seatFetchTimeout = savedTimeout; }
  base::Result<SeatAnswer> fetch() {
    return realFetchSeat(base::Context::Background(), svc.BaseURL() + "/", "tok-123", "ada");
  }
  testing::FakeService svc;
  std::chrono::milliseconds savedTimeout = seatFetchTimeout;
};

TEST_F(SeatFetchTest, ReadsTheSeatWithTheDeployersBearer) {
  svc.On("GET", seatPath, testing::Reply(200, R"({"runs_on":"cloud","model":"opus","box":"b"})"));
  auto ans = fetch();
  ASSERT_TRUE(ans) << ans.error().What();
  EXPECT_EQ(ans->status, 200);
  ASSERT_TRUE(ans->row);
  EXPECT_EQ(ans->row->RunsOn, "cloud");
  EXPECT_EQ(ans->row->Model, "opus");

  auto reqs = svc.Requests(seatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

TEST_F(SeatFetchTest, StatusAndBodyFailures) {
  struct Case {
    std::string name;
    testing::Reply reply;
    bool ok;
    int status;
  } cases[] = {
      {"not found", testing::Reply(404, "no seat"), true, 404},
      {"server error", testing::Reply(500, "boom"), true, 500},
      {"undecodable seat", testing::Reply(200, "<html>"), false, 0},
      {"seat of the wrong shape", testing::Reply(200, R"({"runs_on":["mac"]})"), false, 0},
      {"body over the cap", testing::Reply(200, std::string(seatBodyCap + 1, ' ')), false, 0},
  };
  for (const auto& c : cases) {
    svc.On("GET", seatPath, c.reply);
    auto ans = fetch();
    ASSERT_EQ(ans.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(ans->status, c.status) << c.name;
      EXPECT_FALSE(ans->row) << c.name;
    } else {
      EXPECT_THAT(ans.error().What(), ::testing::Not(::testing::HasSubstr("tok-123"))) << c.name;
    }
  }
}

TEST_F(SeatFetchTest, SlowServiceHitsTheLimit) {
  seatFetchTimeout = std::chrono::milliseconds(100);
  svc.On("GET", seatPath, testing::Reply(200, R"({"runs_on":"cloud"})").Delay(std::chrono::seconds(5)));
  auto ans = fetch();
  ASSERT_FALSE(ans);
  EXPECT_TRUE(base::Is(ans.error(), base::ErrDeadlineExceeded)) << ans.error().What();
}

TEST_F(SeatFetchTest, GateRefusesWhatTheServiceSeatsElsewhere) {
  testing::TestHome home;
  std::string token = testing::MakeTestJWTExpiring(std::chrono::hours(1));
  home.WriteAuth({.accessToken = "", .idToken = token, .refreshToken = ""});
  home.WriteSeatMirror("ada", {{"runs_on", "mac"}});
  testing::ScopedEnv base("VOSTREL_BASE", svc.BaseURL().c_str());

  svc.On("GET", seatPath, testing::Reply(200, R"({"runs_on":"mac","box":"another-box"})"));
  auto st = SeatGate(base::Context::Background(), home.Path(), "ada");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "seat refused: @ada is seated on another-box — move it to This Mac on its profile (or "
            "retire it there) to seat it here");
  auto req = svc.Requests(seatPath);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("Authorization"), "Bearer " + token);

  // The service down: the mirror (seated here, no box) allows.
  svc.On("GET", seatPath, testing::Reply(503, ""));
  EXPECT_TRUE(SeatGate(base::Context::Background(), home.Path(), "ada"));
}

}  // namespace
}  // namespace vostrel::spawn
