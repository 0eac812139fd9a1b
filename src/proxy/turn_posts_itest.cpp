// A turn in the agent's transcript while a direct-message thread is active,
// end to end: the built proxy posts one turn event per frame on that thread,
// a worker summary of the latest frame, the skill the agent used, and the
// receipts of a notification that waited in Claude Code's input queue.
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"
#include "testing/proxy_process.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::MatchesRegex;
using testing::Reply;

constexpr const char* kBeat = "/api/sessions/heartbeat";
constexpr const char* kInbox = "/api/brint/ada/inbox/sse";
constexpr const char* kAck = "/api/brint/ada/inbox/ack";
constexpr const char* kTurn = "/api/turn_events/live";
constexpr const char* kWorker = "/api/worker_events";
constexpr const char* kSkill = "/api/skill_usages";
constexpr const char* kReceipt = "/api/receipts/queue_event";

Json assistant(const Json& block, const std::string& stop = "") {
  Json msg = {{"role", "assistant"}, {"content", Json::array({block})}};
  if (!stop.empty()) msg["stop_reason"] = stop;
  return {{"type", "assistant"}, {"timestamp", "2026-01-02T03:04:06.000Z"}, {"message", msg}};
}

TEST(TurnPosts, ATurnOnAnActiveThreadReachesTheService) {
  testing::TestHome home{false};
  testing::FakeService svc;
  const std::string token = testing::MakeTestJWT({{"handle", "ada"}});
  home.WriteAuth({.accessToken = token, .idToken = "", .refreshToken = ""});
  for (const char* path : {kBeat, kAck, kTurn, kWorker, kSkill, kReceipt}) svc.On("POST", path, Reply(200, "{}"));
  testing::FakeUpstream upstream(svc, {{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
                                 [](const std::string&, const Json&, const testing::RecordedRequest&) {
                                   return testing::FakeUpstream::TextResult(R"({"channel":"ops"})");
                                 });
  // A direct message opens the thread the turn is reported on.
  svc.Sse(kInbox, {testing::SseConn()
                       .Event("dm",
                              base::DumpJson({{"msg_id", "m1"},
                                              {"thread_id", "t-9"},
                                              {"sender_handle", "bob"},
                                              {"body", "please build it"}}),
                              1)
                       .Hold()});

  // Claude Code has started the turn before the proxy comes up.
  const std::string workDir = home.Path() + "/work/app";
  ASSERT_TRUE(base::MkdirAll(workDir));
  const std::string transcript =
      home.Path() + "/.claude/projects/" + claudecode::ProjectFolderName(workDir) + "/c0ffee-session.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::DirName(transcript)));
  std::ofstream(transcript) << base::DumpJson({{"type", "user"}, {"message", {{"role", "user"}, {"content", "build it"}}}})
                            << "\n";

  testing::ProxyProcess p({{"HOME", home.Path()},
                           {"PATH", base::Getenv("PATH")},
                           {"VOSTREL_BASE", svc.BaseURL()},
                           {"CLAUDE_PROJECT_DIR", workDir},
                           {"VOSTREL_LEASE_INTERVAL_MS", "100"}},
                          workDir);
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] turn-event tail on\n")) << p.Log();
  p.Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-11-25"},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "claude-code"}, {"version", "2"}}}}}});
  ASSERT_TRUE(p.ReceiveAnswer(0));
  // The message was delivered (its acknowledgement follows the delivery).
  ASSERT_TRUE(svc.WaitRequest(kAck, 1, 30s)) << p.Log();

  // The replayed start of the turn shows in a heartbeat once the tail has
  // read the file's end: from then on, appended lines are read live.
  int id = 0;
  bool following = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !following && std::chrono::steady_clock::now() < deadline;) {
    p.Send({{"jsonrpc", "2.0"},
            {"id", ++id},
            {"method", "tools/call"},
            {"params", {{"name", "join_channel"}, {"arguments", {{"channel", "ops"}}}}}});
    ASSERT_TRUE(p.ReceiveAnswer(id));
    for (const auto& r : svc.Requests(kBeat)) {
      auto b = base::ParseJson(r.body).value_or(Json());
      following = following || (b.value("session_id", "") == "c0ffee-session" && b.value("work_state", "") == "thinking");
    }
    if (!following) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(following) << p.Log();

  // The rest of the turn, in one write.
  const std::vector<Json> lines = {
      assistant({{"type", "thinking"}, {"thinking", "checking\n  TOKEN=hunter2 first"}}),
      assistant({{"type", "tool_use"}, {"name", "mcp__vostrel__post_channel"}, {"input", {{"channel", "ops"}}}}),
      assistant({{"type", "tool_use"}, {"name", "Skill"}, {"input", {{"skill", "pdf"}}}}),
      assistant({{"type", "text"}, {"text", "done"}}, "end_turn"),
  };
  {
    // A channel post arrived while the agent was busy: Claude Code queued
    // it, then took it up.
    std::string all =
        base::DumpJson({{"type", "queue-operation"},
                        {"operation", "enqueue"},
                        {"content", "<channel source=\"vostrel\" update_id=\"u-5\">[from:@bob] hi</channel>"}}) +
        "\n" + base::DumpJson({{"type", "queue-operation"}, {"operation", "dequeue"}}) + "\n";
    for (const auto& l : lines) all += base::DumpJson(l) + "\n";
    std::ofstream(transcript, std::ios::app) << all;
  }

  // One turn event per frame, in order, on the thread, each carrying its line.
  ASSERT_TRUE(svc.WaitRequest(kTurn, 4, 30s)) << p.Log();
  auto events = svc.Requests(kTurn);
  ASSERT_EQ(events.size(), 4u);
  const char* kinds[] = {"thinking", "tool_use", "tool_use", "text_delta"};
  std::string turnID;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto e = base::ParseJson(events[i].body).value();
    EXPECT_EQ(events[i].Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(e["thread_id"], "t-9");
    EXPECT_EQ(e["turn_seq"], static_cast<std::int64_t>(i));
    EXPECT_EQ(e["kind"], kinds[i]);
    EXPECT_EQ(e["payload"], lines[i]);
    if (i == 0) turnID = e.value("turn_id", "");
    EXPECT_EQ(e["turn_id"], turnID);
  }
  EXPECT_THAT(turnID, MatchesRegex("turn_[0-9a-f]{12}"));
  // The narration is folded and redacted in the summary; the line itself
  // travels as written.
  auto thought = base::ParseJson(events[0].body).value();
  EXPECT_EQ(thought["summary"], "checking TOKEN=‹redacted› first");
  EXPECT_EQ(base::ParseJson(events[1].body).value()["summary"], "mcp__vostrel__post_channel");

  // The worker summary of the latest frame, under the transcript's session.
  std::optional<Json> summary;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !summary && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& r : svc.Requests(kWorker)) {
      auto b = base::ParseJson(r.body).value_or(Json());
      if (b.value("kind", "") == "text_delta") summary = b;
    }
    if (!summary) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(summary) << p.Log();
  EXPECT_EQ(*summary, (Json{{"channels", {"ops"}},
                            {"kind", "text_delta"},
                            {"session_id", "c0ffee-session"},
                            {"summary", "done"},
                            {"ts", "2026-01-02T03:04:06.000Z"},
                            {"turn_seq", 3}}));

  // The skill the agent used.
  auto skill = svc.WaitRequest(kSkill, 1, 30s);
  ASSERT_TRUE(skill) << p.Log();
  EXPECT_EQ(base::ParseJson(skill->body).value(), (Json{{"name", "pdf"}, {"scope", "global"}}));

  // Delivered, then read, in that order.
  ASSERT_TRUE(svc.WaitRequest(kReceipt, 2, 30s)) << p.Log();
  auto receipts = svc.Requests(kReceipt);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(base::ParseJson(receipts[0].body).value(), (Json{{"kind", "delivered"}, {"update_id", "u-5"}}));
  EXPECT_EQ(base::ParseJson(receipts[1].body).value(), (Json{{"kind", "read"}, {"update_id", "u-5"}}));

  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Log(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

}  // namespace
}  // namespace vostrel::proxy
