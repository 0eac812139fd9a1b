// Frames through dispatch with session control replaced, acknowledged to the
// fake service.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "daemon/dispatch.h"
#include "daemon/frame.h"
#include "daemon/slots.h"
#include "daemon/test_helpers.h"
#include "spawn/launch.h"
#include "spawn/session.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::daemon {
namespace {

using testing::FakeService;
using testing::Reply;
using namespace std::chrono_literals;

ActuatorFrame frame(std::string id, std::string verb, std::string agent, std::string channel,
                    std::string dir = "") {
  ActuatorFrame f;
  f.ID = std::move(id);
  f.Verb = std::move(verb);
  f.Agent = std::move(agent);
  f.Channel = std::move(channel);
  f.Dir = std::move(dir);
  return f;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_path_ = std::filesystem::canonical(home_.Path()).string();
    std::filesystem::create_directories(home_path_ + "/work");
    cfg_.baseURL = svc_.BaseURL();
    cfg_.authPath = home_.WriteAuth({.accessToken = "",
                                     .idToken = testing::MakeTestJWTExpiring(std::chrono::hours(1)),
                                     .refreshToken = "rt"});
    svc_.On("POST", "/api/actuator/ack", Reply(200));
    saved_ = {spawnFn, retireFn, seatDirFn};
    spawnFn = [this](const base::Context& ctx, spawn::SpawnOptions opts) {
      spawned_.push_back(opts);
      remaining_ = ctx.Remaining();
      // The error beside the record is never consulted.
      return spawn::SpawnReturn{spawnResult_, base::Error("ignored")};
    };
    retireFn = [this](const base::Context&, std::string_view agent, std::string_view channel,
                      bool force) {
      retired_.push_back(std::string(agent) + "@" + std::string(channel) + (force ? " force" : ""));
      return std::pair<spawn::Result, base::Status>{retireResult_,
                                                    base::Fail(base::Error("ignored"))};
    };
    seatDirFn = [this](const base::Context&, std::string_view, std::string_view, std::string_view) {
      ++seatDirCalls_;
      return seatDir_;
    };
  }
  void TearDown() override { std::tie(spawnFn, retireFn, seatDirFn) = saved_; }

  // Dispatches f and returns the acknowledgement the service received.
  base::Json run(const ActuatorFrame& f) {
    std::size_t n = svc_.Count("/api/actuator/ack") + 1;
    dispatch(base::Context::Background(), cfg_, f);
    auto req = svc_.WaitRequest("/api/actuator/ack", n);
    if (!req) return nullptr;
    EXPECT_EQ(svc_.Count("/api/actuator/ack"), n) << "one acknowledgement per frame";
    return base::ParseJson(req->body).value_or(nullptr);
  }

  testing::TestHome home_;
  std::string home_path_;
  FakeService svc_;
  config cfg_;
  testhelp::LogCapture log_;
  std::tuple<decltype(spawnFn), decltype(retireFn), decltype(seatDirFn)> saved_;
  std::vector<spawn::SpawnOptions> spawned_;
  std::vector<std::string> retired_;
  std::optional<std::chrono::nanoseconds> remaining_;
  spawn::Result spawnResult_, retireResult_;
  seatDir seatDir_;
  int seatDirCalls_ = 0;
};

base::Json ack(const std::string& id, const std::string& status, int exit,
               const std::string& tail) {
  base::Json j;
  j["id"] = id;
  j["status"] = status;
  j["exit_code"] = exit;
  j["tail"] = tail;
  return j;
}

TEST_F(Dispatch, RejectedFrameIsAcknowledgedWithTheReasonAndRunsNothing) {
  EXPECT_EQ(run(frame("f1", "spawn", "Ops", "dev")),
            ack("f1", "rejected", -1, "invalid agent (charset)"));
  EXPECT_EQ(
      run(frame("f2", "spawn", "ops", "dev", home_path_ + "/../elsewhere")),
      ack("f2", "rejected", -1, "dir rejected: cannot resolve (must exist, no symlink escape)"));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(seatDirCalls_, 0);
  EXPECT_EQ(log_.Count("rejected id=f1 verb=spawn: invalid agent (charset)"), 1) << log_.All();
}

// Frames as the stream carries them: decoded from the event's data, then
// dispatched. Whatever the outside text or a verb does, each is answered.
TEST_F(Dispatch, FramesFromTheStreamAreAlwaysAnswered) {
  auto savedWake = wakeFn;
  std::vector<std::string> kickoffs;
  wakeFn = [&](const base::Context&, std::string_view, std::string_view, std::string_view kickoff,
               const spawn::LeaseCheck&) {
    kickoffs.emplace_back(kickoff);
    spawn::WakeResult r;
    r.Woke = true;
    r.Mode = "already-live";
    return std::pair<spawn::WakeResult, base::Status>{r, base::Status{}};
  };
  auto savedSpawn = spawnFn;
  spawnFn = [&](const base::Context& ctx, spawn::SpawnOptions opts) -> spawn::SpawnReturn {
    // A library deep inside a launch throwing at outside input.
    if (opts.Agent == "boom") throw std::out_of_range("number overflow parsing '1e400'");
    return savedSpawn(ctx, std::move(opts));
  };
  spawnResult_ = {spawn::Outcome::Launched, "spawn-ops@dev", "launched", 0, true};
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string data;
    base::Json want;
    std::string line;
  };
  std::vector<Case> cases = {
      {R"({"id":"n1","verb":"spawn","agent":"ops","channel":"dev","dir":")" + home_path_ + R"(\u0000x"})",
       ack("n1", "rejected", -1, "dir rejected: cannot resolve (must exist, no symlink escape)"),
       "rejected id=n1 verb=spawn: dir rejected: cannot resolve"},
      {"{\"id\":\"u1\",\"verb\":\"spawn\",\"agent\":\"op\xffs\",\"channel\":\"dev\"}",
       ack("u1", "rejected", -1, "invalid agent (charset)"), "rejected id=u1 verb=spawn: invalid agent (charset)"},
      {"{\"id\":\"u2\",\"verb\":\"wake\",\"agent\":\"ops\",\"channel\":\"dev\",\"wake_ref\":\"r\","
       "\"kickoff\":\"look \xc3\"}",
       ack("u2", "ok", 0, R"({"verb":"wake","wake_ref":"r","woke":true,"mode":"already-live"})"),
       "wake id=u2 ref=r mode=already-live woke=true status=ok"},
      {R"({"id":"b1","verb":"spawn","agent":"boom","channel":"dev","dir":")" + home_path_ + R"(/work"})",
       ack("b1", "failed", -1, "vostreld: unexpected failure: number overflow parsing '1e400'"),
       "spawn id=b1 failed unexpectedly: \"number overflow parsing '1e400'\""},
  };
  for (const auto& c : cases) {
    auto f = decodeFrame(c.data);
    ASSERT_TRUE(f) << c.data << ": " << f.error().What();
    EXPECT_EQ(run(*f), c.want) << c.data;
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
  }
  EXPECT_TRUE(spawned_.empty()) << "a refused directory reached the launch: " << spawned_[0].Dir;
  EXPECT_EQ(kickoffs, std::vector<std::string>{"look " + fffd});
  wakeFn = savedWake;
  spawnFn = savedSpawn;
}

TEST_F(Dispatch, SpawnUsesTheConfinedDirectoryUnderTheColdStartDeadline) {
  spawnResult_ = {spawn::Outcome::AlreadyUp, "spawn-ops@eu_west", "already up", 0, true};
  // Reached through a link, the directory is handed on resolved.
  std::filesystem::create_directory_symlink(home_path_ + "/work", home_path_ + "/w");
  EXPECT_EQ(run(frame("f1", "spawn", "ops", "eu.west", home_path_ + "/w")),
            ack("f1", "ok", 0, "already up"));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].Agent, "ops");
  EXPECT_EQ(spawned_[0].Channel, "eu.west");
  EXPECT_EQ(spawned_[0].Dir, home_path_ + "/work");
  EXPECT_TRUE(spawned_[0].Kickoff.empty() && spawned_[0].Model.empty() &&
              spawned_[0].ResumeUUID.empty());
  EXPECT_EQ(seatDirCalls_, 0);
  ASSERT_TRUE(remaining_.has_value());
  EXPECT_GT(*remaining_, spawnBudget() - 60s);
  EXPECT_LE(*remaining_, spawnBudget());
  EXPECT_EQ(log_.Count("spawn id=f1 outcome=already_up exit=0 status=ok"), 1) << log_.All();
}

TEST_F(Dispatch, SpawnWithoutDirectoryAsksForThePlacement) {
  seatDir_ = {home_path_ + "/work", ""};
  std::string jwt = testing::MakeTestJWT({{"sub", "x"}});
  spawnResult_ = {spawn::Outcome::Failed, "spawn-ops@dev",
                  "no prompt in " + home_path_ + "/work with " + jwt, 7, true};
  EXPECT_EQ(run(frame("f1", "spawn", "ops", "dev")),
            ack("f1", "failed", 7, "no prompt in ~/work with [REDACTED-JWT]"));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].Dir, home_path_ + "/work");

  seatDir_ = {"", "vostrel CLI not found — cannot resolve where this agent works"};
  EXPECT_EQ(run(frame("f2", "spawn", "ops", "dev")),
            ack("f2", "failed", 1,
                "no working directory for @ops: vostrel CLI not found — cannot resolve where this "
                "agent works"));
  seatDir_ = {"relative/dir", ""};
  EXPECT_EQ(run(frame("f3", "spawn", "ops", "dev")),
            ack("f3", "failed", 1,
                "no working directory for @ops: the placement resolver returned a path that is not "
                "absolute: "
                "relative/dir"));
  EXPECT_EQ(spawned_.size(), 1u) << "a spawn without a placement is not tried";
  EXPECT_EQ(log_.Count("spawn id=f2 refused: no placement: vostrel CLI not found"), 1)
      << log_.All();
}

TEST_F(Dispatch, KillAcknowledgement) {
  struct Case {
    spawn::Result result;
    bool force;
    base::Json want;
    std::string retired, line;
  };
  std::vector<Case> cases = {
      {{spawn::Outcome::AlreadyGone, "spawn-ops@dev", "No tmux session for spawn-ops@dev", 1,
        false},
       true,
       ack("k", "ok", 1, "already gone (idempotent): No tmux session for spawn-ops@dev"),
       "ops@dev force",
       "kill id=k outcome=already_gone exit=1 status=ok"},
      {{spawn::Outcome::Failed, "spawn-ops@dev", "retired", 0, true},
       false,
       ack("k", "failed", 0, "kill exited 0 but session survives — overriding to failed (VSR-514)"),
       "ops@dev",
       "kill id=k outcome=failed exit=0 status=failed"},
      {{spawn::Outcome::Gone, "spawn-ops@dev", "retired spawn-ops@dev", 0, false},
       false,
       ack("k", "ok", 0, "retired spawn-ops@dev"),
       "ops@dev",
       "kill id=k outcome=gone exit=0 status=ok"},
  };
  for (const auto& c : cases) {
    retireResult_ = c.result;
    retired_.clear();
    ActuatorFrame f = frame("k", "kill", "ops", "dev");
    f.Force = c.force;
    EXPECT_EQ(run(f), c.want);
    EXPECT_EQ(retired_, std::vector<std::string>{c.retired});
    EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
  }
}

TEST_F(Dispatch, RestartAndWakeAcknowledgeTheirRecordsAndPollTheLeaseCheck) {
  svc_.On("GET", "/api/sessions/lease", Reply(200, R"({"live":true})"));
  auto savedRestart = restartFn;
  auto savedWake = wakeFn;
  std::vector<std::string> seen;
  restartFn = [&](const base::Context& ctx, std::string_view agent, std::string_view channel,
                  bool force, const spawn::LeaseCheck& check) {
    auto live = check(ctx, std::string(agent), std::string(channel));
    seen.push_back(
        fmt::format("restart {}@{} force={} live={}", agent, channel, force, live.value_or(false)));
    remaining_ = ctx.Remaining();
    spawn::RestartResult r;
    r.Session = "spawn-ops@dev";
    r.Killed = true;
    r.Restored = seen.size() > 1;
    r.Reason = r.Restored ? "" : "lease never landed";
    return std::pair<spawn::RestartResult, base::Status>{r, base::Status{}};
  };
  wakeFn = [&](const base::Context& ctx, std::string_view agent, std::string_view channel,
               std::string_view kickoff, const spawn::LeaseCheck& check) {
    auto live = check(ctx, std::string(agent), std::string(channel));
    seen.push_back(fmt::format("wake {}@{} kickoff={} live={}", agent, channel,
                               base::Quote(kickoff), live.value_or(false)));
    spawn::WakeResult r;
    r.Woke = true;
    r.Mode = "already-live";
    r.Session = "spawn-ops@dev";
    return std::pair<spawn::WakeResult, base::Status>{r, base::Status{}};
  };

  ActuatorFrame restart = frame("r1", "restart", "ops", "dev");
  restart.Force = true;
  EXPECT_EQ(run(restart), ack("r1", "failed", 1,
                              R"({"verb":"restart","killed":true,"restored":false,)"
                              R"("reason":"lease never landed","session":"spawn-ops@dev"})"));
  ASSERT_TRUE(remaining_.has_value());
  EXPECT_LE(*remaining_, restartBudget);
  EXPECT_GT(*remaining_, restartBudget - 60s);
  EXPECT_EQ(run(frame("r2", "restart", "ops", "dev")),
            ack("r2", "ok", 0,
                R"({"verb":"restart","killed":true,"restored":true,"session":"spawn-ops@dev"})"));

  ActuatorFrame wake = frame("w1", "wake", "ops", "dev");
  wake.WakeRef = "ref-9";
  wake.Kickoff = "\x1b[31mplease\x1b[0m\r\nlook\tat\x07 <this>";
  EXPECT_EQ(run(wake),
            ack("w1", "ok", 0,
                R"({"verb":"wake","wake_ref":"ref-9","woke":true,"mode":"already-live"})"));

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "restart ops@dev force=true live=true",
                      "restart ops@dev force=false live=true",
                      R"(wake ops@dev kickoff="please\nlook\tat <this>" live=true)",
                  }));
  auto lease = svc_.WaitRequest("/api/sessions/lease");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->query, "handle=ops&channel=dev");
  EXPECT_EQ(log_.Count("restart id=r1 killed=true restored=false status=failed"), 1) << log_.All();
  EXPECT_EQ(log_.Count("wake id=w1 ref=ref-9 mode=already-live woke=true status=ok"), 1)
      << log_.All();
  restartFn = savedRestart;
  wakeFn = savedWake;
}

// Each text of a wake or restart record is redacted before the record is
// encoded: a key block cut short in a reason goes to the reason's end, not
// on past the session and the closing brace, and the names the reason
// gives of the agent stay.
TEST_F(Dispatch, WakeAndRestartRecordsAreRedactedFieldByField) {
  auto savedRestart = restartFn;
  auto savedWake = wakeFn;
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "-AbCdEf12AA";
  const std::string reason = "claude exited — vostrel attach sk-translator docs — its last lines: "
                             "-----BEGIN OPENSSH PRIVATE KEY----- | b3BlbnNzaC1rZXktdjEAAAAA " + key;
  restartFn = [&](const base::Context&, std::string_view, std::string_view, bool, const spawn::LeaseCheck&) {
    spawn::RestartResult r;
    r.Session = "spawn-sk-translator@docs";
    r.Killed = true;
    r.Reason = reason;
    return std::pair<spawn::RestartResult, base::Status>{r, base::Status{}};
  };
  wakeFn = [&](const base::Context&, std::string_view, std::string_view, std::string_view,
               const spawn::LeaseCheck&) {
    spawn::WakeResult r;
    r.Session = "spawn-sk-translator@docs";
    r.Mode = "resumed-then-cold";
    r.Reason = reason;
    r.SessionUUID = "5e551011-aaaa-4bbb-8ccc-000000000001";
    return std::pair<spawn::WakeResult, base::Status>{r, base::Status{}};
  };
  const std::string kept = "claude exited — vostrel attach sk-translator docs — its last lines: [REDACTED]";
  base::Json restarted = run(frame("r1", "restart", "sk-translator", "docs"));
  ASSERT_TRUE(restarted.contains("tail")) << restarted.dump();
  auto restartAck = base::ParseJson(restarted["tail"].get<std::string>());
  ASSERT_TRUE(restartAck.has_value()) << restarted.dump();
  EXPECT_EQ(*restartAck, base::Json({{"verb", "restart"},
                                     {"killed", true},
                                     {"restored", false},
                                     {"reason", kept},
                                     {"session", "spawn-sk-translator@docs"}}));

  ActuatorFrame wake = frame("w1", "wake", "sk-translator", "docs");
  wake.WakeRef = "ref-sk-translator";
  wake.Kickoff = "look";
  base::Json woken = run(wake);
  ASSERT_TRUE(woken.contains("tail")) << woken.dump();
  auto wakeAck = base::ParseJson(woken["tail"].get<std::string>());
  ASSERT_TRUE(wakeAck.has_value()) << woken.dump();
  EXPECT_EQ(*wakeAck, base::Json({{"verb", "wake"},
                                  {"wake_ref", "ref-sk-translator"},
                                  {"woke", false},
                                  {"mode", "resumed-then-cold"},
                                  {"reason", kept},
                                  {"session", "5e551011-aaaa-4bbb-8ccc-000000000001"}}));
  restartFn = savedRestart;
  wakeFn = savedWake;
}

// What the daemon writes about an agent (its message, its placement
// problem) keeps the agent's name, the channel's and the session's, in the
// acknowledgement and in the log line, while a real key beside them goes.
TEST_F(Dispatch, TheAgentsNamesArriveWholeBesideRedactedKeys) {
  const std::string key = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  const std::string token = "2YotnFZFEjr1zCsicMWpAA9x";
  struct Case {
    std::string agent, channel, said, want;
  } cases[] = {
      {"sk-translator", "docs", "launched sk-translator in spawn-sk-translator@docs — vostrel attach sk-translator docs " + key,
       "launched sk-translator in spawn-sk-translator@docs — vostrel attach sk-translator docs [REDACTED]"},
      {"ghs-release-bot", "ops", "claude --agent ghs-release-bot in " + home_path_ + "/work/sk_learn_models " + key,
       "claude --agent ghs-release-bot in ~/work/sk_learn_models [REDACTED]"},
      {"standard-bearer", "docs", "vostrel attach standard-bearer docs; Authorization: Bearer " + token,
       "vostrel attach standard-bearer docs; Authorization: Bearer [REDACTED]"},
      {"gho-ingest", "etl", "spawn-gho-ingest@etl: Invalid bearer token provided",
       "spawn-gho-ingest@etl: Invalid bearer token provided"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "n" + std::to_string(++n);
    spawnResult_ = {spawn::Outcome::Failed, spawn::SessionName(c.agent, c.channel), c.said, 1, true};
    seatDir_ = {home_path_ + "/work", ""};
    EXPECT_EQ(run(frame(id, "spawn", c.agent, c.channel)), ack(id, "failed", 1, c.want));
    seatDir_ = {"", c.said};
    EXPECT_EQ(run(frame(id + "p", "spawn", c.agent, c.channel)),
              ack(id + "p", "failed", 1, "no working directory for @" + c.agent + ": " + c.want));
    EXPECT_EQ(log_.Count("spawn id=" + id + "p refused: no placement: " + c.want), 1) << log_.All();
  }
}

// A frame whose run fails unexpectedly is logged with its id escaped and
// the failure's text redacted.
TEST_F(Dispatch, AnUnexpectedFailureIsLoggedEscapedAndRedacted) {
  const std::string key = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  auto savedSpawn = spawnFn;
  spawnFn = [&](const base::Context&, spawn::SpawnOptions) -> spawn::SpawnReturn {
    throw std::runtime_error("token " + key + " refused for sk-translator");
  };
  ActuatorFrame f = frame("x1\n[vostreld] forged \x1b[2J", "spawn", "sk-translator", "docs", home_path_ + "/work");
  EXPECT_EQ(run(f), ack(f.ID, "failed", -1, "vostreld: unexpected failure: token [REDACTED] refused for sk-translator"));
  EXPECT_EQ(log_.Count("spawn id=x1\\n[vostreld] forged \\x1b[2J failed unexpectedly: \"token [REDACTED] refused for "
                       "sk-translator\""),
            1)
      << log_.All();
  EXPECT_EQ(log_.All().find(key.substr(0, 12)), std::string::npos) << log_.All();
  EXPECT_EQ(log_.All().find("\n[vostreld] forged"), std::string::npos) << log_.All();
  spawnFn = savedSpawn;
}

}  // namespace
}  // namespace vostrel::daemon
