// The lease's heartbeat bodies, session id, bind state and telemetry pass,
// without the network.
#include "proxy/lease.h"

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "proxy/settings.h"
#include "testing/clock.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fallback id a lease makes up when it has no session: "proxy-" and this process's id, so pid
// 4242 gives "proxy-4242". The cases below compare against it.
const std::string kMinted = fmt::format("proxy-{}", ::getpid());

// Builds a lease whose token and channel sources are fixed. The environment variable is set only
// for the constructor's run, so the lease must read the session id while it is being built.
std::unique_ptr<sessionLease> makeLease(const char* claudeSession) {
  // A null claudeSession stands for an unset variable, the "(unset)" case traced below; an empty
  // string sets it to empty.
  testing::ScopedEnv env("CLAUDE_CODE_SESSION_ID", claudeSession);
  return std::make_unique<sessionLease>("http://127.0.0.1:9", [] { return std::string("tok"); },
                                        [] { return std::vector<std::string>{"ops"}; });
}

// Wraps a fixed string as a source callback. The string is captured by value, so the callback
// outlives its argument.
std::function<std::string()> text(std::string v) {
  return [v] { return v; };
}
// A source that always throws. It stands for a tail that failed, and its message is what the log
// lines below quote.
std::string throwText() { throw std::runtime_error("tail gone"); }
bool throwFlag() { throw std::runtime_error("tail gone"); }

// The environment id is trimmed, and a blank or unset one falls back to kMinted with a degraded
// bind state. A non-blank tail id overrides either one and makes the lease healthy; a blank or
// throwing tail falls back to the earlier id.
TEST(Lease, SessionIdComesFromClaudeCodeElseIsMadeUp) {
  struct Case {
    const char* env;
    std::string want;
    bool minted;
  } cases[] = {
      {"9f0c-uuid", "9f0c-uuid", false},
      {"  9f0c-uuid\n", "9f0c-uuid", false},
      {"", kMinted, true},
      {"   ", kMinted, true},
      {nullptr, kMinted, true},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE cannot take a null pointer, so the unset case gets its own label.
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    auto lease = makeLease(c.env);
    EXPECT_EQ(lease->sessionID(), c.want);
    EXPECT_EQ(lease->bindState(), c.minted ? "degraded" : "healthy");
    EXPECT_EQ(lease->resolvedSessionID(), c.want);

    // Once the tail knows Claude Code's session, heartbeats carry it and a
    // made-up id stops counting as degraded.
    lease->getSessionID = text("  tail-7 ");
    EXPECT_EQ(lease->resolvedSessionID(), "tail-7");
    EXPECT_EQ(lease->bindState(), "healthy");
    lease->getSessionID = text(" ");
    EXPECT_EQ(lease->resolvedSessionID(), c.want);
    lease->getSessionID = throwText;
    // A fresh capture each iteration, made after the blank-tail check, so the count covers only
    // the throwing call: exactly one line.
    testing::LogCapture log;
    EXPECT_EQ(lease->resolvedSessionID(), c.want);
    // What the tail throws is logged, and goes no further.
    EXPECT_EQ(log.Count("[vostrel-proxy] lease: session source: unexpected failure: \"tail gone\""), 1) << log.All();
    EXPECT_EQ(lease->bindState(), c.minted ? "degraded" : "healthy");
  }
}

// Only a positive whole number, optionally led by '+', is taken. Zero, negatives, a leading space,
// fractions and units all keep the 20000 ms default.
TEST(Lease, IntervalFromTheEnvironment) {
  struct Case {
    const char* v;
    long long wantMs;  // the heartbeat period
  } cases[] = {{nullptr, 20000}, {"250", 250},  {"+250", 250},  {"0", 20000},
               {"-5", 20000},    {" 250", 20000}, {"2.5", 20000}, {"250ms", 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v ? c.v : "(unset)");
    testing::ScopedEnv e("VOSTREL_LEASE_INTERVAL_MS", c.v);
    // Settings are read at load time, so they must be reloaded after the variable changes before
    // leaseInterval reflects it.
    loadSettings();
    EXPECT_EQ(leaseInterval.count(), c.wantMs);
    // A new lease copies the reloaded period into its own interval.
    EXPECT_EQ(makeLease("s")->interval.count(), c.wantMs);
  }
}

// Keys come out in sorted order and empty fields are left out. An explicit state wins over the
// turn oracle. "writing" becomes "stopped" only when the oracle says the turn is closed. A reason
// travels only with "errored", and "observer_degraded" fills the reason for a made-up id.
TEST(Lease, HeartbeatBodyPerState) {
  struct Case {
    const char* name;
    const char* env = "sess-1";
    // A null source stands for a lease that has no such source at all, as opposed to one that
    // returns blank.
    std::function<std::string()> tailSession = nullptr;
    std::function<std::string()> workState = nullptr;
    std::function<std::string()> workReason = nullptr;
    std::function<bool()> turnOpen = nullptr;
    std::function<std::string()> repo = nullptr;
    std::string spawnRef = "";
    std::vector<std::string> channels = {"ops"};
    // An empty state means no immediate beat, so the oracle decides between "active" and "idle".
    std::string state = "";
    std::string want;
  };
  const std::vector<Case> cases = {
      {.name = "plain: idle without an oracle",
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle"})"},
      {.name = "the oracle says a turn is open",
       .turnOpen = [] { return true; },
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"active"})"},
      {.name = "an immediate beat's own state wins over the oracle",
       .turnOpen = [] { return true; },
       .state = "idle",
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle"})"},
      {.name = "a failing oracle counts as idle and leaves the work state alone",
       .workState = text("thinking"),
       .turnOpen = throwFlag,
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"thinking"})"},
      {.name = "writing after the turn closed is stopped",
       .workState = text("writing"),
       .turnOpen = [] { return false; },
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"stopped"})"},
      {.name = "thinking in an open turn stays",
       .workState = text(" thinking "),
       .turnOpen = [] { return true; },
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"active","work_state":"thinking"})"},
      {.name = "writing without an oracle stays",
       .workState = text("writing"),
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"writing"})"},
      {.name = "errored carries its reason",
       .workState = text("errored"),
       .workReason = text(" rate_limit "),
       .want =
           R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_reason":"rate_limit","work_state":"errored"})"},
      {.name = "errored without a reason on a healthy lease",
       .workState = text("errored"),
       .workReason = text("  "),
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"errored"})"},
      {.name = "a reason travels only with errored",
       .workState = text("stopped"),
       .workReason = text("bg task overdue"),
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle","work_state":"stopped"})"},
      {.name = "a failing work-state source sends none",
       .workState = throwText,
       .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle"})"},
      {.name = "degraded without a work state",
       .env = "  ",
       .want = R"({"channels":["ops"],"session_id":")" + kMinted +
               R"(","state":"idle","work_reason":"observer_degraded"})"},
      {.name = "degraded with a plain work state",
       .env = nullptr,
       .workState = text("background"),
       .want = R"({"channels":["ops"],"session_id":")" + kMinted +
               R"(","state":"idle","work_reason":"observer_degraded","work_state":"background"})"},
      {.name = "degraded but errored: the error's reason wins",
       .env = "",
       .workState = text("errored"),
       .workReason = text("rate_limit"),
       .want = R"({"channels":["ops"],"session_id":")" + kMinted +
               R"(","state":"idle","work_reason":"rate_limit","work_state":"errored"})"},
      {.name = "a made-up id the tail replaced is healthy",
       .env = "",
       .tailSession = text("tail-9"),
       .want = R"({"channels":["ops"],"session_id":"tail-9","state":"idle"})"},
      {.name = "everything at once",
       .tailSession = text("tail-9"),
       .workState = text("thinking"),
       .turnOpen = [] { return true; },
       .repo = text("  acme/api\n"),
       .spawnRef = "ada@ops.team",
       .channels = {"ops", "eu.west"},
       .want =
           R"({"channels":["ops","eu.west"],"repo":"acme/api","session_id":"tail-9","spawn_ref":"ada@ops.team","state":"active","work_state":"thinking"})"},
      {.name = "blank or failing repo is left out, no channel is an empty list",
       .repo = text("   "),
       .channels = {},
       .want = R"({"channels":[],"session_id":"sess-1","state":"idle"})"},
      {.name = "failing repo source", .repo = throwText, .want = R"({"channels":["ops"],"session_id":"sess-1","state":"idle"})"},
  };
  // Each case uses a fresh lease, so a spawn reference or a source from one case never leaks into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lease = makeLease(c.env);
    lease->getSessionID = c.tailSession;
    lease->getWorkState = c.workState;
    lease->getWorkReason = c.workReason;
    lease->isTurnOpen = c.turnOpen;
    lease->getRepo = c.repo;
    // The reference is set only when the case gives one, so the empty default leaves the lease
    // without one.
    if (!c.spawnRef.empty()) lease->setSpawnRef(c.spawnRef);
    EXPECT_EQ(base::DumpJson(lease->heartbeatBody(c.channels, c.state)), c.want);
  }
}

// A throwing oracle makes currentState report "idle". turnDefinitelyClosed stays false, so
// "writing" is not turned into "stopped".
TEST(Lease, AFailingTurnOracleIsLoggedAndLeavesTheTurnPossiblyOpen) {
  auto lease = makeLease("s");
  lease->isTurnOpen = throwFlag;
  testing::LogCapture log;
  EXPECT_EQ(lease->currentState(), "idle");
  EXPECT_FALSE(lease->turnDefinitelyClosed());
  // Each of the two calls asks the oracle once and logs its failure once, hence two lines.
  EXPECT_EQ(log.Count("[vostrel-proxy] lease: turn source: unexpected failure: \"tail gone\""), 2) << log.All();
  lease->isTurnOpen = [] { return false; };
  EXPECT_TRUE(lease->turnDefinitelyClosed());
}

// "ada@" is 4 bytes plus 196 more, exactly 200, and that is kept. At 201 the reference is cleared,
// not cut, and the heartbeat drops the key.
TEST(Lease, SpawnReferenceUpToTwoHundredBytes) {
  auto lease = makeLease("s");
  std::string at200 = "ada@" + std::string(196, 'c');
  lease->setSpawnRef(at200);
  EXPECT_EQ(lease->currentSpawnRef(), at200);
  EXPECT_EQ(lease->heartbeatBody({"ops"}, "")["spawn_ref"], at200);
  lease->setSpawnRef(at200 + "c");
  EXPECT_EQ(lease->currentSpawnRef(), "");
  EXPECT_FALSE(lease->heartbeatBody({"ops"}, "").contains("spawn_ref"));
}

// The warning is printed only on each move from healthy to degraded. inv1_warn_count, however,
// rises on every degraded write: two writes give one line and a count of 2.
TEST(Lease, TelemetryPassWarnsOnEachEntryIntoDegradedAndWritesTheFile) {
  testing::TempDir tmp;
  auto lease = makeLease(nullptr);
  lease->homeDir = tmp.Join(".vostrel");
  lease->tel = std::make_shared<proxystatus::proxyTelemetry>();
  // A fixed clock makes updated_at exact. 07:35:30.750 at +01:00 is written in UTC with whole
  // seconds, as 06:35:30Z.
  testing::ScopedClock clock([] { return base::ParseRFC3339("2026-12-14T07:35:30.750+01:00").value(); });
  std::optional<std::string> tailSession;
  // The tail source reads tailSession by reference, so changing it later switches the lease
  // between degraded and healthy without rebuilding it.
  lease->getSessionID = [&] { return tailSession.value_or(""); };
  const std::string warning =
      "[vostrel-proxy] WARN VSR-685: session lease DEGRADED — bound to fallback id \"" + kMinted +
      "\" (no CLAUDE_CODE_SESSION_ID, jsonl tail unresolved); it cannot match the by_session_turn hook flag, so "
      "active/idle is unreliable. Fix: ensure Claude Code exports CLAUDE_CODE_SESSION_ID (>=v2.1.154) or that the "
      "session jsonl resolves.\n";
  EXPECT_EQ(warning.size(), 312 + base::Quote(kMinted).size());  // the line without its id is 312 bytes

  testing::LogCapture log;
  // Reads and parses the file again on each call, so every check sees the latest write.
  auto file = [&] { return base::ParseJson(base::ReadFile(proxystatus::Path(lease->homeDir)).value()).value(); };

  // Two degraded writes in a row: one warning, counter 2.
  lease->writeTelemetry();
  lease->writeTelemetry();
  EXPECT_THAT(log.Lines(), ElementsAre(warning));
  EXPECT_EQ(base::DumpJson(file()), R"({"session_id":")" + kMinted +
                                        R"(","bind_state":"degraded","inv1_warn_count":2,"inv2_close_count":0,)"
                                        R"("updated_at":"2026-12-14T06:35:30Z"})");

  // The tail resolves the session: healthy, silent, and the file names it.
  tailSession = "9f0c";
  // The close counter lives in the shared telemetry object, and the next write copies it into the
  // file.
  proxystatus::recordInv2Close(lease->tel.get());
  lease->writeTelemetry();
  // Going back to healthy adds no line, and the warn counter keeps its value of 2.
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(file()["session_id"], "9f0c");
  EXPECT_EQ(file()["bind_state"], "healthy");
  EXPECT_EQ(file()["inv1_warn_count"], 2);
  EXPECT_EQ(file()["inv2_close_count"], 1);

  // Unresolved again: a second warning, once.
  tailSession.reset();
  lease->writeTelemetry();
  lease->writeTelemetry();
  // Re-entering degraded prints one more warning for two writes, while the counter goes from 2 to
  // 4.
  EXPECT_THAT(log.Lines(), ElementsAre(warning, warning));
  EXPECT_EQ(file()["inv1_warn_count"], 4);
}

// Without a telemetry object the counters are written as 0. A home is required before anything is
// written.
TEST(Lease, TelemetryWithoutCountersHomeOrClock) {
  testing::LogCapture log;
  auto lease = makeLease("sess-1");
  lease->writeTelemetry();  // no home: nothing written, nothing said
  EXPECT_THAT(log.Lines(), IsEmpty());

  testing::TempDir tmp;
  lease->homeDir = tmp.Path();
  // Even with a clock that throws, updated_at must still hold a valid RFC 3339 time, and nothing
  // is logged.
  testing::ScopedClock noClock([]() -> base::SystemTime { throw std::runtime_error("no clock"); });
  lease->writeTelemetry();
  auto j = base::ParseJson(base::ReadFile(proxystatus::Path(tmp.Path())).value()).value();
  EXPECT_EQ(j["session_id"], "sess-1");
  EXPECT_EQ(j["bind_state"], "healthy");
  EXPECT_EQ(j["inv1_warn_count"], 0);
  EXPECT_EQ(j["inv2_close_count"], 0);
  EXPECT_TRUE(base::ParseRFC3339(j["updated_at"].get<std::string>()));
  EXPECT_THAT(log.Lines(), IsEmpty());

  // A home that cannot hold the file is no reason to complain.
  lease->homeDir = proxystatus::Path(tmp.Path()) + "/below-a-file";
  lease->writeTelemetry();
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace vostrel::proxy
