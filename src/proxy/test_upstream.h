// The fixture of the tests of the upstream session and of the tool relay:
// a proxy whose upstream is dialled through the fake dialer, and helpers
// to make a tool call and read its result.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "proxy/fake_session.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dialUpstream;
    dialUpstream = dialer.slot();
  }
  void TearDown() override { dialUpstream = saved_; }

  // A proxy connected to a fresh fake session under bearer.
  std::shared_ptr<FakeSession> connectNew(const std::string& bearer, const std::string& ins = "") {
    auto s = std::make_shared<FakeSession>(bearer, ins);
    dialer.next.push_back(s);
    EXPECT_TRUE(p.connect(base::Context::Background(), bearer));
    return s;
  }

  FakeDialer dialer;
  Proxy p{"http://127.0.0.1:1"};

 private:
  UpstreamDialer saved_;
};

inline Json call(const std::string& name, Json args) {
  return Json{{"name", name}, {"arguments", std::move(args)}, {"_meta", {{"progressToken", 7}}}};
}

inline Json decoded(mcp::ToolResult r) {
  auto v = std::move(r).Value();
  EXPECT_TRUE(v) << v.error().What();
  return v ? *v : Json();
}

inline std::string text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
inline bool isError(const Json& result) { return result.value("isError", false); }

}  // namespace vostrel::proxy
