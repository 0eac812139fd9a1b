#include <gtest/gtest.h>

#include <vector>

#include "daemon/presence.h"
#include "daemon/token.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::daemon {
namespace {

using testing::FakeService;
using testing::Reply;

class LeaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = testing::MakeTestJWTExpiring(std::chrono::hours(1));
    cfg_.baseURL = svc_.BaseURL();
    cfg_.authPath = home_.WriteAuth({.accessToken = "", .idToken = token_, .refreshToken = "rt"});
  }
  testing::TestHome home_;
  FakeService svc_;
  config cfg_;
  std::string token_;
};

TEST_F(LeaseCheck, OnlyStatus200WithLiveTrueIsLive) {
  struct Case {
    Reply reply;
    bool live;
    std::string err;  // part of the error text; empty: no error
  };
  std::vector<Case> cases = {
      {Reply(200, R"({"live":true,"ttl":20})"), true, ""},
      {Reply(200, R"({})"), false, ""},
      {Reply(200, R"({"live":false})"), false, ""},
      {Reply(204), false, "lease check HTTP 204"},
      {Reply(500, R"({"live":true})"), false, "lease check HTTP 500"},
      {Reply(200, "<html>"), false, "lease check: decode reply"},
      {Reply(200, R"({"live":"yes"})"), false, "live is not a boolean"},
  };
  for (const auto& c : cases) {
    svc_.On("GET", "/api/sessions/lease", c.reply);
    auto got = checkLeaseLanded(base::Context::Background(), cfg_, "ops", "dev");
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.reply.body << ": " << got.error().What();
      EXPECT_EQ(*got, c.live) << c.reply.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply.status << " " << c.reply.body;
      EXPECT_NE(got.error().What().find(c.err), std::string::npos) << got.error().What();
    }
  }
}

TEST_F(LeaseCheck, EscapesTheQueryAndSendsTheDeployerBearer) {
  svc_.On("GET", "/api/sessions/lease", Reply(200, R"({"live":true})"));
  ASSERT_TRUE(checkLeaseLanded(base::Context::Background(), cfg_, "a b&c", "eu.west/x?y=1")
                  .value_or(false));
  auto req = svc_.WaitRequest("/api/sessions/lease");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->query, "handle=a+b%26c&channel=eu.west%2Fx%3Fy%3D1");
  EXPECT_EQ(req->Param("handle"), "a b&c");
  EXPECT_EQ(req->Param("channel"), "eu.west/x?y=1");
  EXPECT_EQ(req->Header("Authorization"), "Bearer " + token_);
}

TEST_F(LeaseCheck, ExpiredTokenIsAnErrorWithoutARequest) {
  home_.WriteAuth({.accessToken = "",
                   .idToken = testing::MakeTestJWTExpiring(std::chrono::seconds(30)),
                   .refreshToken = "rt"});
  auto got = checkLeaseLanded(base::Context::Background(), cfg_, "ops", "dev");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), errTokenExpired));
  EXPECT_EQ(svc_.Count("/api/sessions/lease"), 0u);
}

TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b+c/é"), "a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(queryEscape(""), "");
}

}  // namespace
}  // namespace vostrel::daemon
