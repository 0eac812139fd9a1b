// The gate wired to the local MCP server as start-up wires it: send queues
// through Server::Notify, the after-initialize hook flushes.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/server.h"
#include "mcp/test_peer.h"
#include "proxy/gate.h"

namespace vostrel::proxy {
namespace {

TEST(NotifyGateWired, NotificationsFromBeforeInitializeFollowItsResponseInOrder) {
  // A no-op sink keeps the gate's buffering log lines out of the test output; ResetSink at the end
  // restores the default.
  base::Logger::SetSink([](std::string_view) {});
  mcp::ServerOptions opts;
  opts.name = "vostrel";
  opts.version = "test";
  mcp::Server srv(opts);
  notifyGate gate([&srv](const std::string& method, base::Json params) {
    srv.Notify(method, std::move(params));
  });
  // The hook runs after the server handles initialize, and that is what opens the gate. Without it
  // the held notifications would never be sent.
  srv.AddAfterInitialize([&](const base::Context&, const base::Json&, const base::Json&,
                             base::Json&) { gate.flush(); });

  auto notify = gate.notifier();
  notify("held 1", std::map<std::string, std::string>{{"kind", "dm"}});
  // A second thread shows notify works off the test thread. The join makes "held 2" come before
  // the client connects.
  std::thread([&] { notify("held 2", std::nullopt); }).join();

  mcp::testing::PipePeer peer(srv);
  peer.Start();
  peer.Request(7, "initialize",
               {{"protocolVersion", "2025-11-25"}, {"clientInfo", {{"name", "claude"}}}});
  // The initialize response is read first, so the held notifications follow it. Then "live" passes
  // straight through, behind them.
  auto resp = peer.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["id"], 7);
  notify("live", std::nullopt);
  const base::Json want[] = {
      {{"content", "held 1"}, {"meta", {{"kind", "dm"}}}},
      {{"content", "held 2"}, {"meta", nullptr}},
      {{"content", "live"}, {"meta", nullptr}},
  };
  for (const auto& params : want) {
    auto n = peer.Read();
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["method"], "notifications/claude/channel");
    EXPECT_EQ((*n)["params"], params);
  }
  EXPECT_TRUE(peer.CloseInput());
  base::Logger::ResetSink();
}

}  // namespace
}  // namespace vostrel::proxy
