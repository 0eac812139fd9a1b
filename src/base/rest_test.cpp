#include "base/rest.h"

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

TEST(RestRequest, BearerAndJSONBody) {
  struct Case {
    std::string name;
    std::string method;
    std::string bearer;
    std::string json;
    Headers wantHeaders;
  };
  std::vector<Case> cases = {
      {"a post with bearer and body", "POST", "tok", R"({"a":1})",
       {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}},
      {"a get with bearer", "GET", "tok", "", {{"Authorization", "Bearer tok"}}},
      {"a post without a body has no content type", "POST", "tok", "", {{"Authorization", "Bearer tok"}}},
      {"no bearer, no header", "POST", "", "{}", {{"Content-Type", "application/json"}}},
      {"neither", "GET", "", "", {}},
      // Checked by the HTTP client, which refuses to send it.
      {"a bearer is sent as given", "GET", "a\r\nX: b", "", {{"Authorization", "Bearer a\r\nX: b"}}},
  };
  for (const auto& c : cases) {
    HttpRequest req = RestRequest(c.method, "http://127.0.0.1:1/x", c.bearer, c.json);
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.url, "http://127.0.0.1:1/x") << c.name;
    EXPECT_EQ(req.headers, c.wantHeaders) << c.name;
    EXPECT_EQ(req.body, c.json) << c.name;
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(0)) << c.name;
    EXPECT_EQ(req.maxBody, HttpRequest{}.maxBody) << c.name;
    EXPECT_FALSE(req.truncateBody) << c.name;
  }
}

TEST(RestRequest, CapBodyCutsInsteadOfFailing) {
  HttpRequest req = RestRequest("GET", "http://127.0.0.1:1/x", "tok");
  CapBody(req, 4096);
  EXPECT_EQ(req.maxBody, 4096u);
  EXPECT_TRUE(req.truncateBody);
}

TEST(RestRetry, PausesByTheContextByDefault) {
  RestRetry retry;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(retry.pause(ctx, std::chrono::hours(1)));
}

}  // namespace
}  // namespace vostrel::base
