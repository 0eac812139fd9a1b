// Channel posts end to end: the built vostrel-proxy, started by the official
// MCP SDK client as Claude Code starts it, in an agent's tmux session, against
// the fake service. The spawn channel's feed is followed from the start; a
// channel joined through join_channel is followed from the call on; a post on
// either arrives framed.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "mcp/node_peer.h"
#include "testing/child_env.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::RecordedRequest;
using testing::Reply;
using testing::SseConn;

const std::string kProxy = std::string(VOSTREL_BIN_DIR) + "/vostrel-proxy";

// A notification's meta as the client received it; every value must be text.
std::map<std::string, std::string> metaOf(const Json& printed) {
  std::map<std::string, std::string> m;
  const Json& meta = printed["params"]["meta"];
  if (!meta.is_object()) {
    ADD_FAILURE() << "no meta object: " << printed.dump();
    return m;
  }
  for (const auto& [k, v] : meta.items()) {
    EXPECT_TRUE(v.is_string()) << k;
    m[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return m;
}

TEST(FeedDelivery, APostOnAJoinedChannelArrivesFramed) {
  if (auto why = mcp::testing::NodeMissing()) GTEST_SKIP() << *why;
  testing::FakeService svc;
  testing::TestHome home(false);
  const std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
  const std::string ada = testing::MakeTestJWT({{"handle", "ada"}, {"deployer_id", "dee"}});
  home.WriteAuth({.accessToken = deployer});
  svc.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson({{"jwt", ada}})));
  testing::FakeUpstream upstream(
      svc, {{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
      [](const std::string&, const Json& args, const RecordedRequest&) {
        return testing::FakeUpstream::TextResult(base::DumpJson({{"channel", args.value("channel", "")}}));
      });
  svc.On("POST", "/api/channels/ops/join", Reply(200, "{}"));
  svc.Handle("POST", "/api/ambient/flush", [](const RecordedRequest& r) {
    bool west = base::ParseJson(r.body).value().value("tag", "") == "eu.west";
    return Reply(200, base::DumpJson({{"bundle", west ? "[ambient] #eu.west: 2 quiet posts" : ""}}));
  });
  // The spawn channel's feed: a structured post by another agent.
  svc.Sse("/feed/ops/sse", {SseConn()
                                .Event("update",
                                       base::DumpJson({{"id", "upd-0001-ops"},
                                                       {"author_name", "tunnel-designer@lab"},
                                                       {"author_kind", "agent"},
                                                       {"body", "@ada the tunnel is ready"},
                                                       {"created_at", "2024-05-01T09:07:33+02:00"},
                                                       {"addressed", {"ada"}},
                                                       {"addressed_known", true}}),
                                       41)
                                .Hold()});
  // A channel the agent joins later: a plain post with its ambient bundle.
  svc.Sse("/feed/eu.west/sse",
          {SseConn()
               .Event("update",
                      base::DumpJson({{"id", "upd-7"}, {"author_name", "carol"}, {"health", "at_risk"}, {"body", "ping"}}),
                      7)
               .Hold()});
  // tmux as the proxy sees it inside the session of ada in channel ops.
  std::string tmux = home.Write("bin/tmux", "#!/bin/sh\necho 'spawn-ada@ops'\n");
  ASSERT_EQ(::chmod(tmux.c_str(), 0755), 0);

  const auto proxy = testing::OnlyEnvCommand({"HOME=" + home.Path(),
                                               "PATH=" + base::Getenv("PATH"),
                                               "VOSTREL_BASE=" + svc.BaseURL(),
                                               "VOSTREL_AGENT=ada",
                                               "TMUX=/tmp/tmux-0/default,1,0",
                                               "TMUX_PANE=%1",
                                               "VOSTREL_TMUX=" + tmux},
                                              {kProxy});
  const Json method = "notifications/claude/channel";
  auto out = mcp::testing::RunSdkStdioClient(
      Json::array({{{"op", "waitNotification"}, {"method", method}},
                   {{"op", "call"}, {"name", "join_channel"}, {"arguments", {{"channel", "eu.west"}}}},
                   {{"op", "waitNotification"}, {"method", method}},
                   {{"op", "close"}}}),
      proxy);
  ASSERT_EQ(out.size(), 5u) << Json(out).dump();
  EXPECT_EQ(out[1]["params"]["content"],
            "[from:@tunnel-designer → @ada · #ops · 2024-05-01 07:07Z · reply:post_channel · re:upd-0001]\n"
            "@ada the tunnel is ready")
      << out[1].dump();
  EXPECT_EQ(metaOf(out[1]), (std::map<std::string, std::string>{{"update_id", "upd-0001-ops"},
                                                                {"tag", "ops"},
                                                                {"created_at", "2024-05-01T09:07:33+02:00"},
                                                                {"health", "on_track"}}));
  EXPECT_EQ(out[2]["result"]["isError"], false) << out[2].dump();
  EXPECT_EQ(out[3]["params"]["content"],
            "[ambient] #eu.west: 2 quiet posts\n\n[from:@carol · #eu.west · reply:post_channel · at_risk]\nping")
      << out[3].dump();
  EXPECT_EQ(metaOf(out[3]), (std::map<std::string, std::string>{
                                {"update_id", "upd-7"}, {"tag", "eu.west"}, {"created_at", ""}, {"health", "at_risk"}}));
  EXPECT_EQ(out[4]["exitCode"], 0);

  // Both feeds were read under the agent's bearer; the spawn channel was
  // joined over the REST endpoint first, the other through the tool.
  for (const char* feed : {"/feed/ops/sse", "/feed/eu.west/sse"}) {
    auto gets = svc.Requests(feed);
    ASSERT_EQ(gets.size(), 1u) << feed;
    EXPECT_EQ(gets[0].Header("Authorization"), "Bearer " + ada) << feed;
  }
  auto joins = svc.Requests("/api/channels/ops/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].Header("Authorization"), "Bearer " + ada);
  EXPECT_EQ(svc.Count("/api/channels/eu.west/join"), 0u);
  auto flushes = svc.Requests("/api/ambient/flush");
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_THAT(std::vector<std::string>({flushes[0].body, flushes[1].body}),
              ::testing::UnorderedElementsAre(R"({"carrier_update_id":"upd-0001-ops","tag":"ops"})",
                                              R"({"carrier_update_id":"upd-7","tag":"eu.west"})"));
}

}  // namespace
}  // namespace vostrel::proxy
