// The built vostreld bringing agents back, through a real, isolated tmux with
// the Claude Code stand-in: after a simulated reboot (the registry holds
// agents stamped with an earlier boot and last_boot names that boot) it
// restores the crashed fleet; at every start it brings the coordinator back
// through `vostrel coordinate`; and its wake and restart frames resume a
// stopped agent on its conversation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"
#include "daemon/test_helpers.h"
#include "spawn/bindings.h"
#include "spawn/launch.h"
#include "spawn/registry.h"
#include "spawn/transcript.h"
#include "testing/claude_log.h"
#include "testing/background.h"
#include "testing/fake_service.h"
#include "testing/spawn_timings.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testhelp;
using ::testing::Contains;

const std::string kStream = "/api/actuator/al/sse";
const std::string kID = "5e551011-aaaa-4bbb-8ccc-000000000001";

class Rehydration : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = sb_.Home();
    bin_ = sb_.Root() + "/bin";
    ctl_ = sb_.Root() + "/ctl";
    project_ = sb_.Root() + "/project";
    for (const auto& d : {bin_, ctl_, project_}) ASSERT_TRUE(base::MkdirAll(d));
    std::filesystem::copy_file(std::string(VOSTREL_BIN_DIR) + "/vostreld", bin_ + "/vostreld");
    std::filesystem::copy_file(std::string(VOSTREL_TESTBIN_DIR) + "/vostrel", bin_ + "/vostrel");
    writeFile(home_ + "/.vostrel/auth.json", authJSON(jwtExpiringAt(unixNow() + 7200)));
    writeFile(home_ + "/.fake-claude", "FAKE_CLAUDE_START_MS=50\n");
    svc_.On("POST", "/api/actuator/ack", vostrel::testing::Reply(200, "{}"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A machine that booted as "boot-before" when these agents last ran.
  void crashedFleet() {
    writeFile(home_ + "/.spawn/last_boot", "boot-before\n");
    const std::string seen = base::FormatRFC3339(std::chrono::system_clock::now() - 30s);
    const std::vector<spawn::Record> records = {
        spawn::Record{.SpawnID = "0000000000000001", .Agent = "ops", .ChannelSpawned = "eu.west", .Dir = project_,
                      .Model = "sonnet", .Effort = "low", .TmuxSession = "spawn-ops@eu_west",
                      .SpawnedAt = "2026-01-01T00:00:00Z", .BootID = "boot-before", .Runner = "vostrel",
                      .SessionUUID = kID, .SessionSeenAt = seen},
        spawn::Record{.SpawnID = "0000000000000002", .Agent = "web", .ChannelSpawned = "eu.west", .Dir = project_,
                      .TmuxSession = "spawn-web@eu_west", .SpawnedAt = "2026-01-01T00:00:00Z",
                      .BootID = "boot-before", .Runner = "vostrel"},
    };
    base::Json rows = base::Json::array();
    for (const auto& r : records) {
      rows.push_back({{"spawn_id", r.SpawnID}, {"agent", r.Agent}, {"channel_spawned", r.ChannelSpawned},
                      {"dir", r.Dir}, {"model", r.Model}, {"effort", r.Effort}, {"tmux_session", r.TmuxSession},
                      {"spawned_at", r.SpawnedAt}, {"boot_id", r.BootID}, {"runner", r.Runner}});
      if (!r.SessionUUID.empty()) {
        rows.back()["session_uuid"] = r.SessionUUID;
        rows.back()["session_seen_at"] = r.SessionSeenAt;
      }
    }
    writeFile(home_ + "/.spawn/registry.json", base::DumpJson({{"version", 1}, {"records", rows}}));
    // ops's conversation, last written before the binding was observed.
    std::string transcript =
        home_ + "/.claude/projects/" + claudecode::ProjectFolderName(project_) + "/" + kID + ".jsonl";
    writeFile(transcript, R"({"type":"agent-setting","agentSetting":"ops","sessionId":")" + kID + "\"}\n" +
                              R"({"type":"user","cwd":")" + project_ + "\"}\n");
    auto old = std::filesystem::last_write_time(transcript) - 120s;
    std::filesystem::last_write_time(transcript, old);
  }

  // Runs the daemon against a stream that serves the frames (one event
  // each) and then stays open.
  void start(const std::vector<std::string>& frames = {}) {
    vostrel::testing::SseConn conn;
    int id = 0;
    for (const auto& f : frames) conn.Event("action", f, ++id);
    svc_.Sse(kStream, {conn.Hold()});
    std::vector<std::string> env = sb_.Env();
    env.insert(env.end(), {"VOSTREL_BASE_URL=" + svc_.BaseURL(), "VOSTREL_DEPLOYER_HANDLE=al",
                           "VOSTRELD_RECONNECT_MS=20", "FAKE_VOSTREL_DIR=" + ctl_,
                           "FAKE_VOSTREL_LOG=" + sb_.Root() + "/calls.log"});
    pid_ = testing::SpawnBackground({bin_ + "/vostreld"}, env, "", sb_.Root() + "/stderr");
    ASSERT_GT(pid_, 0);
  }

  std::string read(const std::string& path) const {
    auto t = base::ReadFile(path);
    return t ? *t : "";
  }
  std::string log() const { return read(sb_.Root() + "/stderr"); }
  // Polls the daemon's log for a line holding part, for up to 60 s.
  bool logShows(const std::string& part) const {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Launches ops@eu.west here (short timings), lets its first turn write the
  // transcript, observes the binding as a liveness pass would, and stops the
  // pane. Returns the Claude Code session id it was running.
  std::string stoppedAgent() {
    vostrel::testing::ShortSpawnTimings quick(50ms, 600ms, 1500ms, 8000ms);
    base::Context ctx = base::Context::Background();
    auto [res, err] = spawn::Spawn(ctx, {.Agent = "ops", .Channel = "eu.west", .Dir = project_});
    EXPECT_EQ(res.Outcome, spawn::Outcome::Launched) << res.Message;
    spawn::RefreshBindings(ctx);
    sb_.Tmux({"kill-session", "-t", "=spawn-ops@eu_west"});
    auto starts = claudeStarts();
    return starts.empty() ? "" : starts[0]["session_id"].get<std::string>();
  }
  // The tail of the one acknowledgement of frame id, decoded as JSON.
  base::Json ackTail(const std::string& id) {
    for (const auto& r : svc_.Requests("/api/actuator/ack")) {
      auto ack = base::ParseJson(r.body);
      if (!ack || (*ack)["id"] != id) continue;
      EXPECT_EQ((*ack)["status"], "ok") << r.body;
      EXPECT_EQ((*ack)["exit_code"], 0) << r.body;
      auto tail = base::ParseJson((*ack)["tail"].get<std::string>());
      return tail ? *tail : base::Json();
    }
    return base::Json();
  }
  std::vector<base::Json> claudeStarts() const {
    return vostrel::testing::FakeClaudeEvents(home_, "start");
  }

  vostrel::testing::TmuxSandbox sb_;
  vostrel::testing::FakeService svc_;
  std::string home_, bin_, ctl_, project_;
  pid_t pid_ = 0;
};

TEST_F(Rehydration, ANewBootRestoresTheCrashedAgentsAndLogsEach) {
  crashedFleet();
  writeFile(ctl_ + "/coordinate.out", "checking seats\ncoordinator for al is up\n");
  start();
  ASSERT_TRUE(logShows("rehydrate: 1 restored, 1 skipped")) << log();
  std::string l = log();
  EXPECT_THAT(l, ::testing::HasSubstr(" \u2014 restoring the crashed fleet (VSR-928)\n"));
  EXPECT_THAT(l, ::testing::HasSubstr("rehydrate: restored ops@eu.west on session " + kID + "\n"));
  EXPECT_THAT(l, ::testing::HasSubstr("rehydrate: SKIPPED web@eu.west \u2014 no transcript found for this agent "
                                      "\u2014 refusing to restore onto an unverified session\n"));
  EXPECT_TRUE(sb_.HasSession("spawn-ops@eu_west"));
  EXPECT_FALSE(sb_.HasSession("spawn-web@eu_west"));
  auto starts = claudeStarts();
  ASSERT_EQ(starts.size(), 1u);
  auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  EXPECT_THAT(argv, Contains("--resume"));
  EXPECT_THAT(argv, Contains(kID));
  EXPECT_THAT(argv, Contains("sonnet"));

  ASSERT_TRUE(logShows("coordinator restore: ok \u2014 coordinator for al is up")) << log();
  EXPECT_THAT(read(sb_.Root() + "/calls.log"), ::testing::HasSubstr("argv coordinate\n"));
}

TEST_F(Rehydration, TheSameBootRestoresNothing) {
  crashedFleet();
  // The daemon already started once in this boot of the machine.
  auto boot = read("/proc/sys/kernel/random/boot_id");
  if (boot.empty()) GTEST_SKIP() << "no boot identity on this machine";
  writeFile(home_ + "/.spawn/last_boot", boot);
  writeFile(ctl_ + "/coordinate.exit", "3");
  start();
  ASSERT_TRUE(logShows("coordinator restore failed (exit 3) \u2014 (no output)\n  the box is still usable")) << log();
  EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("rehydrate:")));
  EXPECT_TRUE(claudeStarts().empty());
}

TEST_F(Rehydration, WakeAndRestartFramesBringAStoppedAgentBackOnItsConversation) {
  writeFile(home_ + "/.spawn/last_boot", read("/proc/sys/kernel/random/boot_id"));
  std::string id = stoppedAgent();
  ASSERT_FALSE(id.empty());
  svc_.On("GET", "/api/sessions/lease", vostrel::testing::Reply(200, R"({"live":true})"));
  start({R"({"id":"w1","verb":"wake","agent":"ops","channel":"eu.west","wake_ref":"ref-1","kickoff":"status?"})",
         R"({"id":"r1","verb":"restart","agent":"ops","channel":"eu.west"})"});
  ASSERT_TRUE(svc_.WaitRequest("/api/actuator/ack", 2, 120s)) << log();

  EXPECT_EQ(ackTail("w1"), base::Json::parse(R"({"verb":"wake","wake_ref":"ref-1","woke":true,"mode":"resumed",)"
                                             R"("session":")" + id + "\"}"));
  EXPECT_EQ(ackTail("r1"), base::Json::parse(R"({"verb":"restart","killed":true,"restored":true,)"
                                             R"("session":"spawn-ops@eu_west"})"));
  // The wake resumed the conversation with its message as the startup turn;
  // the restart resumed it again without one.
  auto starts = claudeStarts();
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_THAT(starts[i]["argv"].get<std::vector<std::string>>(), Contains(id));
  }
  EXPECT_TRUE(sb_.HasSession("spawn-ops@eu_west"));
  auto lease = svc_.Requests("/api/sessions/lease");
  ASSERT_FALSE(lease.empty());
  EXPECT_EQ(lease[0].Param("handle"), "ops");
  EXPECT_EQ(lease[0].Param("channel"), "eu.west");
}

// A daemon started with CLAUDE_CONFIG_DIR in its environment (its panes
// inherit it from the tmux server it starts): Claude Code keeps its files in
// that folder, and the daemon finds them there: its spawn binds the row, a
// wake after the pane crashed resumes that conversation, and a restart
// finds its transcript.
TEST_F(Rehydration, WithClaudeConfigDirSpawnWakeAndRestartKeepTheConversation) {
  writeFile(home_ + "/.spawn/last_boot", read("/proc/sys/kernel/random/boot_id"));
  writeFile(ctl_ + "/seat_dir.out", project_ + "\n");
  const std::string config = sb_.Root() + "/claude config";
  svc_.On("GET", "/api/sessions/lease", vostrel::testing::Reply(200, R"({"live":true})"));
  svc_.Sse(kStream, {vostrel::testing::SseConn()
                         .Event("action", R"({"id":"s1","verb":"spawn","agent":"ops","channel":"eu.west"})", 1)
                         .Hold()
                         .Event("action", R"({"id":"w1","verb":"wake","agent":"ops","channel":"eu.west",)"
                                          R"("wake_ref":"ref-1","kickoff":"status?"})",
                                2)
                         .Event("action", R"({"id":"r1","verb":"restart","agent":"ops","channel":"eu.west"})", 3)
                         .Hold()});
  std::vector<std::string> env = sb_.Env();
  env.insert(env.end(), {"VOSTREL_BASE_URL=" + svc_.BaseURL(), "VOSTREL_DEPLOYER_HANDLE=al",
                         "VOSTRELD_RECONNECT_MS=20", "FAKE_VOSTREL_DIR=" + ctl_,
                         "FAKE_VOSTREL_LOG=" + sb_.Root() + "/calls.log", "CLAUDE_CONFIG_DIR=" + config});
  pid_ = testing::SpawnBackground({bin_ + "/vostreld"}, env, "", sb_.Root() + "/stderr");
  ASSERT_GT(pid_, 0);

  ASSERT_TRUE(svc_.WaitRequest("/api/actuator/ack", 1, 120s)) << log();
  auto starts = claudeStarts();
  ASSERT_EQ(starts.size(), 1u) << log();
  const std::string id = starts[0]["session_id"];
  // The spawn bound its row from the session file in the configuration folder.
  auto row = spawn::LoadRegistry().value_or(spawn::SessionRegistry{}).FindByTmux("spawn-ops@eu_west");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SessionUUID, id);
  EXPECT_TRUE(base::PathExists(config + "/projects/" + claudecode::ProjectFolderName(project_) + "/" + id + ".jsonl"));

  sb_.Tmux({"kill-session", "-t", "=spawn-ops@eu_west"});
  svc_.Release(kStream);
  ASSERT_TRUE(svc_.WaitRequest("/api/actuator/ack", 3, 120s)) << log();
  EXPECT_EQ(ackTail("w1"), base::Json::parse(R"({"verb":"wake","wake_ref":"ref-1","woke":true,"mode":"resumed",)"
                                             R"("session":")" + id + "\"}"));
  EXPECT_EQ(ackTail("r1"), base::Json::parse(R"({"verb":"restart","killed":true,"restored":true,)"
                                             R"("session":"spawn-ops@eu_west"})"));
  starts = claudeStarts();
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_THAT(starts[i]["argv"].get<std::vector<std::string>>(), Contains(id));
  }
  EXPECT_FALSE(base::PathExists(home_ + "/.claude"));
}

}  // namespace
}  // namespace vostrel::daemon
