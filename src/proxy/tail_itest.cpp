// The built proxy follows the agent's transcript: the session, turn and work
// state it reads there travel in the next heartbeat, and the turns closed by
// the agent's own answers are counted in the telemetry file.
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "proxystatus/telemetry.h"
#include "claudecode/session_file.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"
#include "testing/proxy_process.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr const char* kBeat = "/api/sessions/heartbeat";

base::Json line(const std::string& type, const base::Json& block, const std::string& stop = "") {
  base::Json msg = {{"role", type}, {"content", base::Json::array({block})}};
  if (!stop.empty()) msg["stop_reason"] = stop;
  return {{"type", type}, {"message", msg}};
}

class TailEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home.WriteAuth({.accessToken = testing::MakeTestJWT({{"handle", "ada"}}), .idToken = "", .refreshToken = ""});
    svc.On("POST", kBeat, Reply(200, "{}"));
    // The agent works in ~/work/app; Claude Code keeps its transcripts in
    // the folder named after that directory.
    workDir = home.Path() + "/work/app";
    ASSERT_TRUE(base::MkdirAll(workDir));
    transcript = home.Path() + "/.claude/projects/" + claudecode::ProjectFolderName(workDir) + "/c0ffee-session.jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(transcript)));
  }
  void append(const base::Json& record) {
    std::ofstream(transcript, std::ios::app) << base::DumpJson(record) << "\n";
  }
  // Calls join_channel until the heartbeat that follows satisfies want.
  base::Json beatUntil(testing::ProxyProcess& p, const std::function<bool(const base::Json&)>& want) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int id = ++calls;
      p.Send({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "join_channel"}, {"arguments", {{"channel", "ops"}}}}}});
      if (!p.ReceiveAnswer(id)) return {};
      auto r = svc.WaitRequest(kBeat, static_cast<std::size_t>(id), 30s);
      if (!r) return {};
      auto body = base::ParseJson(r->body).value_or(base::Json());
      if (want(body)) return body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no heartbeat showed the expected state";
    return {};
  }

  // Claude Code's session file for the process that started the proxy (this
  // test), as Claude Code writes it, with the process's own start.
  void writeSessionFile(const std::string& sessionID, const std::string& status) {
    long pid = static_cast<long>(::getpid());
    auto started = claudecode::realProcessStartOf(pid);
    ASSERT_TRUE(started);
    base::Json f = {{"pid", pid}, {"sessionId", sessionID}, {"procStart", started->ticks}, {"status", status}};
    if (started->at) {
      f["startedAt"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(started->at->time_since_epoch()).count() + 100;
    }
    ASSERT_TRUE(base::MkdirAll(home.Path() + "/.claude/sessions"));
    ASSERT_TRUE(base::WriteFileAtomic(home.Path() + "/.claude/sessions/" + std::to_string(pid) + ".json",
                                      base::DumpJson(f)));
  }

  testing::TestHome home{false};
  testing::FakeService svc;
  std::string workDir, transcript;
  int calls = 0;
};

TEST_F(TailEndToEnd, TranscriptLinesChangeWhatTheNextHeartbeatCarries) {
  testing::FakeUpstream upstream(svc, {{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
                                 [](const std::string&, const base::Json&, const testing::RecordedRequest&) {
                                   return testing::FakeUpstream::TextResult(R"({"channel":"ops"})");
                                 });
  // Claude Code has started a turn before the proxy comes up.
  append({{"type", "user"}, {"message", {{"role", "user"}, {"content", "build it"}}}});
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
            {"capabilities", base::Json::object()},
            {"clientInfo", {{"name", "claude-code"}, {"version", "2"}}}}}});
  ASSERT_TRUE(p.ReceiveAnswer(0));

  // The replayed turn: open, thinking, under the transcript's session id
  // (the lease made its own id up, and is no longer degraded). The session
  // id is taken before the replay runs: wait for both.
  auto beat = beatUntil(p, [](const base::Json& b) {
    return b.value("session_id", "") == "c0ffee-session" && b.value("work_state", "") == "thinking";
  });
  EXPECT_EQ(beat.value("state", ""), "active");
  EXPECT_FALSE(beat.contains("work_reason"));

  // A tool call appended live.
  append(line("assistant", {{"type", "tool_use"}, {"name", "Bash"}, {"input", base::Json::object()}}));
  beat = beatUntil(p, [](const base::Json& b) { return b.value("work_state", "") == "writing"; });
  EXPECT_EQ(beat.value("state", ""), "active");

  // The answer that ends the turn.
  append(line("assistant", {{"type", "text"}, {"text", "done"}}, "end_turn"));
  beat = beatUntil(p, [](const base::Json& b) { return b.value("work_state", "") == "stopped"; });
  EXPECT_EQ(beat.value("state", ""), "idle");
  EXPECT_EQ(beat.value("session_id", ""), "c0ffee-session");

  // The telemetry pass counts the turn the agent closed itself.
  std::string file = proxystatus::Path(home.VostrelDir());
  base::Json tel;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    tel = base::ParseJson(base::ReadFile(file).value_or("")).value_or(base::Json());
    if (tel.value("inv2_close_count", 0) == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tel.value("inv2_close_count", 0), 1) << base::DumpJson(tel);
  EXPECT_EQ(tel.value("session_id", ""), "c0ffee-session");
  EXPECT_EQ(tel.value("bind_state", ""), "healthy");

  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

// Claude Code's session file decides what the transcript cannot: a turn an
// earlier Claude Code process left open is over when it says "idle", the
// session it names is followed after /clear, and a turn ended by an Escape
// before anything was written is over once it says "idle" again.
TEST_F(TailEndToEnd, ClaudeCodesSessionFileDecidesWhatTheTranscriptCannot) {
  testing::FakeUpstream upstream(svc, {{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
                                 [](const std::string&, const base::Json&, const testing::RecordedRequest&) {
                                   return testing::FakeUpstream::TextResult(R"({"channel":"ops"})");
                                 });
  // The turn a killed Claude Code was in; the one now running sits idle.
  append({{"type", "user"}, {"message", {{"role", "user"}, {"content", "build it"}}}});
  writeSessionFile("c0ffee-session", "idle");
  testing::ProxyProcess p({{"HOME", home.Path()},
                           {"PATH", base::Getenv("PATH")},
                           {"VOSTREL_BASE", svc.BaseURL()},
                           {"CLAUDE_PROJECT_DIR", workDir},
                           {"CLAUDE_CODE_SESSION_ID", "c0ffee-session"},
                           {"VOSTREL_LEASE_INTERVAL_MS", "100"}},
                          workDir);
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] turn-event tail on\n")) << p.Log();
  p.Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-11-25"},
            {"capabilities", base::Json::object()},
            {"clientInfo", {{"name", "claude-code"}, {"version", "2"}}}}}});
  ASSERT_TRUE(p.ReceiveAnswer(0));
  auto beat = beatUntil(p, [](const base::Json& b) {
    return b.value("session_id", "") == "c0ffee-session" && b.value("work_state", "") == "stopped";
  });
  EXPECT_EQ(beat.value("state", ""), "idle");

  // /clear: a new session id at once, its transcript a moment later; the
  // first prompt there is read as it happens.
  writeSessionFile("d00d-session", "busy");
  std::string next = base::DirName(transcript) + "/d00d-session.jsonl";
  std::ofstream(next, std::ios::app)
      << base::DumpJson({{"type", "user"}, {"message", {{"role", "user"}, {"content", "think hard"}}}}) << "\n";
  beat = beatUntil(p, [](const base::Json& b) {
    return b.value("session_id", "") == "d00d-session" && b.value("state", "") == "active";
  });
  EXPECT_EQ(beat.value("work_state", ""), "thinking");

  // Escape before anything was written: no record, Claude Code idle again.
  writeSessionFile("d00d-session", "idle");
  beat = beatUntil(p, [](const base::Json& b) { return b.value("state", "") == "idle"; });
  EXPECT_EQ(beat.value("work_state", ""), "stopped");
  EXPECT_EQ(beat.value("session_id", ""), "d00d-session");

  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace vostrel::proxy
