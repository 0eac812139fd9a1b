// The service's MCP endpoint in miniature, on a FakeService: POST /mcp
// answers initialize (echoing the client's protocol version, with a session
// id), takes notifications (202), lists the given tools in one page and runs
// tools/call through the test's handler; DELETE /mcp ends the session. Every
// answer is plain JSON. For tests that need the proxy connected upstream
// without the SDK stand-in.
//
//   testing::FakeService svc;
//   testing::FakeUpstream mcp(svc, {{{"name", "join_channel"}}},
//       [](const std::string& name, const base::Json& args, const testing::RecordedRequest&) {
//         return testing::FakeUpstream::TextResult(R"({"channel":"ops"})");
//       });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_service.h"

namespace vostrel::testing {

class FakeUpstream {
 public:
  // The result of one tools/call; runs on a server thread.
  using CallHandler =
      std::function<base::Json(const std::string& name, const base::Json& arguments, const RecordedRequest& req)>;

  FakeUpstream(FakeService& svc, std::vector<base::Json> tools, CallHandler call);

  // {"content":[{"type":"text","text":text}],"isError":isError}
  static base::Json TextResult(const std::string& text, bool isError = false);
};

}  // namespace vostrel::testing
