// A direct message from the service's inbox stream to the agent, end to end:
// the built vostrel-proxy, started by the official MCP SDK client as Claude
// Code starts it, against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "mcp/node_peer.h"
#include "testing/child_env.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using base::Json;
using testing::RecordedRequest;
using testing::Reply;
using testing::SseConn;

// The test drives the built proxy binary from the directory named by VOSTREL_BIN_DIR, not code
// linked into the test.
const std::string kProxy = std::string(VOSTREL_BIN_DIR) + "/vostrel-proxy";
// Both paths use handle ada, matching the VOSTREL_AGENT=ada passed to the proxy.
const std::string kStream = "/api/brint/ada/inbox/sse";
const std::string kAck = "/api/brint/ada/inbox/ack";

// Just enough of the service's MCP endpoint for the proxy to start: no tools.
Reply mcpAnswer(const RecordedRequest& r) {
  auto msg = base::ParseJson(r.body);
  // Messages without an id are notifications and get an empty 202. Requests get their id echoed
  // back, with an empty result for methods other than initialize and tools/list.
  if (!msg || !msg->is_object() || !msg->contains("id")) return Reply(202, "");
  std::string method = msg->value("method", "");
  Json result = Json::object();
  if (method == "initialize") {
    result = {{"protocolVersion", "2025-11-25"},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "service"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", Json::array()}};
  }
  return Reply(200, base::DumpJson({{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", result}}))
      .Header("Mcp-Session-Id", "s-1");
}

// The inbox as the service keeps it: every connection gets the events after
// its Last-Event-ID, then stays open.
class InboxService {
 public:
  explicit InboxService(testing::FakeService& svc) {
    // Each new connection replays the stored events with ids above its Last-Event-ID (0 when
    // absent), then holds open. Events added later reach only later connections, which is why the
    // second run sees m8.
    svc.SseFor(kStream, [this](const RecordedRequest& r) {
      long long after = 0;
      if (auto h = r.Header("Last-Event-ID"); !h.empty()) after = std::stoll(h);
      // Add runs on the test's thread while connections are served by the fake service, so both
      // sides take mu_.
      std::lock_guard g(mu_);
      SseConn c;
      for (const auto& [id, data] : events_) {
        if (id > after) c.Event("dm", data, id);
      }
      return c.Hold();
    });
  }
  void Add(long long id, const Json& event) {
    std::lock_guard g(mu_);
    events_.emplace_back(id, base::DumpJson(event));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<long long, std::string>> events_;
};

TEST(DMDelivery, ADirectMessageReachesTheAgentOnceAcrossARestart) {
  // The SDK client runs under Node, so without it the test is skipped instead of failing.
  if (auto why = mcp::testing::NodeMissing()) GTEST_SKIP() << *why;
  testing::FakeService svc;
  testing::TestHome home(false);
  const std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
  // The deployer JWT goes in auth.json and the resolve endpoint returns ada's JWT, so the ack
  // header shows which bearer the proxy booted with.
  const std::string ada = testing::MakeTestJWT({{"handle", "ada"}, {"domain", "lab"}, {"deployer_id", "dee"}});
  home.WriteAuth({.accessToken = deployer});
  svc.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson({{"jwt", ada}})));
  svc.Handle("POST", "/mcp", mcpAnswer);
  svc.On("POST", kAck, Reply(200, "{}"));
  InboxService inbox(svc);
  // The body carries terminal escape sequences and the sender a leading '@'; the expected content
  // shows both removed.
  inbox.Add(7, {{"msg_id", "m7"}, {"thread_id", "t-9"}, {"sender_handle", "@bob"}, {"body", "hello \x1b[1mada\x1b[0m"}});

  // The cursor holds the last handled id plus a newline. Waiting for "7\n" keeps the client from
  // closing before the cursor is written.
  const std::string cursor = home.Join(".brint/dm-inbox/ada.cursor");
  // The proxy sees only these variables, so the host's own settings cannot change the base URL or
  // the home.
  const auto proxy = testing::OnlyEnvCommand({"HOME=" + home.Path(),
                                               "PATH=" + base::Getenv("PATH"),
                                               "VOSTREL_BASE=" + svc.BaseURL(),
                                               "VOSTREL_AGENT=ada"},
                                              {kProxy});
  const Json method = "notifications/claude/channel";

  // First run: the message arrives, is acknowledged, and the cursor is kept.
  auto out = mcp::testing::RunSdkStdioClient(Json::array({{{"op", "waitNotification"}, {"method", method}},
                                                          {{"op", "waitFile"}, {"path", cursor}, {"content", "7\n"}},
                                                          {{"op", "close"}}}),
                                             proxy);
  ASSERT_EQ(out.size(), 4u) << Json(out).dump();
  // out[1] to out[3] answer the three ops in order: notification, file wait, exit.
  EXPECT_EQ(out[1]["params"], (Json{{"content", "[steer from @bob · actionable · thread t-9] hello ada"},
                                    {"meta",
                                     {{"kind", "dm"},
                                      {"msg_id", "m7"},
                                      {"sender_handle", "bob"},
                                      {"thread_id", "t-9"}}}}))
      << out[1].dump();
  EXPECT_FALSE(out[2].contains("error")) << out[2].dump();
  EXPECT_EQ(out[3]["exitCode"], 0);
  auto acks = svc.Requests(kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(base::ParseJson(acks[0].body).value(), (Json{{"msg_id", "m7"}}));
  EXPECT_EQ(acks[0].Header("Authorization"), "Bearer " + ada);

  // Second run: only the new message; the first is not delivered again.
  inbox.Add(8, {{"msg_id", "m8"}, {"thread_id", "t-9"}, {"sender_handle", "bob"}, {"body", "still there?"}});
  out = mcp::testing::RunSdkStdioClient(Json::array({{{"op", "waitNotification"}, {"method", method}},
                                                     {{"op", "waitFile"}, {"path", cursor}, {"content", "8\n"}},
                                                     {{"op", "notifications"}},
                                                     {{"op", "close"}}}),
                                        proxy);
  ASSERT_EQ(out.size(), 5u) << Json(out).dump();
  EXPECT_EQ(out[1]["params"]["meta"]["msg_id"], "m8") << out[1].dump();
  std::vector<std::string> delivered;
  // received lists every notification of the run, so a redelivered m7 would show up here.
  for (const auto& n : out[3]["received"]) {
    if (n["method"] == method) delivered.push_back(n["params"]["meta"]["msg_id"]);
  }
  EXPECT_THAT(delivered, ::testing::ElementsAre("m8"));
  auto streams = svc.Requests(kStream);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].Header("Last-Event-ID"), "");
  // The second connection resumes from the cursor's 7, and there is one ack per run.
  EXPECT_EQ(streams[1].Header("Last-Event-ID"), "7");
  EXPECT_EQ(svc.Count(kAck), 2u);
}

}  // namespace
}  // namespace vostrel::proxy
