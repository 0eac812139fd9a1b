#include "base/rest.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_service.h"

namespace vostrel::base {
namespace {

using vostrel::testing::FakeService;
using vostrel::testing::Reply;

TEST(RestClient, ItsTimeoutReplacesTheRequestsOwn) {
  FakeService svc;
  svc.On("GET", "/late", Reply(200, "late").Delay(std::chrono::milliseconds(300)));
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));

  // The request alone gives up before the answer comes...
  HttpRequest req = RestRequest("GET", svc.BaseURL() + "/late", "tok");
  req.timeout = std::chrono::milliseconds(100);
  auto own = RestClient().Do(ctx, req);
  ASSERT_FALSE(own);
  EXPECT_TRUE(Is(own.error(), ErrDeadlineExceeded)) << own.error().What();

  // ...the client's longer limit waits for it.
  auto replaced = RestClient(std::chrono::seconds(30)).Do(ctx, req);
  ASSERT_TRUE(replaced) << replaced.error().What();
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(replaced->body, "late");

  auto seen = svc.WaitRequest("/late");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace vostrel::base
