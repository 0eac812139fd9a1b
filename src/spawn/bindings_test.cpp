// Binding refresh over a scripted tmux, a scripted process finder and real
// session files, registry and transcripts in a temporary directory.
#include "spawn/bindings.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "claudecode/files.h"
#include "spawn/procs.h"
#include "spawn/session.h"
#include "spawn/transcript.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kIdA = "0b6c4f3e-0000-4000-8000-00000000000a";
const std::string kIdB = "0b6c4f3e-0000-4000-8000-00000000000b";
const std::string kIdC = "0b6c4f3e-0000-4000-8000-00000000000c";

// tmux lists `sessions`; each session's pane pid is 100 + its index, and the
// claude process beneath pane p is p + 1000 unless listed in `noClaude`.
class BindingsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string home = dir.Join("home");
  std::string stampValue = "2026-12-14T08:00:00Z";
  std::vector<std::string> sessions;
  TmuxOutput listing;  // when set (non-empty err or exit), returned for list-sessions
  bool scriptedListing = false;
  std::set<long> noClaude;
  std::function<void()> duringObservation;

  void SetUp() override {
    registryFile = dir.Join("state/registry.json");
    archiveFile = dir.Join("state/registry.archive.jsonl");
    projectsDir = dir.Join("projects");
    homeDir = [this]() -> base::Result<std::string> { return home; };
    stamp = [this] { return stampValue; };
    bootID = []() -> std::optional<std::string> { return "boot-1"; };
    ASSERT_TRUE(base::MkdirAll(home + "/.claude/sessions"));
    tmuxRun = [this](const base::Context&, const Args& args) -> TmuxOutput {
      if (args[0] == "list-sessions") {
        if (scriptedListing) return listing;
        std::string out;
        for (auto& s : sessions) out += "1700000000|:|" + s + "\n";
        return {out, 0, std::nullopt};
      }
      if (args[0] == "list-panes") {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
          if (args[2] == paneTarget(sessions[i])) return {std::to_string(100 + i), 0, std::nullopt};
        }
        return {"can't find session", 1, std::nullopt};
      }
      return {"unexpected", 1, std::nullopt};
    };
    claudePidFor = [this](long pane) -> std::optional<long> {
      if (duringObservation) duringObservation();
      if (noClaude.count(pane)) return std::nullopt;
      return pane + 1000;
    };
    // Every claude process lives, and started at a tick of its own.
    claudecode::processStartOf = [](long pid) -> std::optional<claudecode::ProcessStart> { return claudecode::ProcessStart{startOf(pid), {}}; };
  }
  void TearDown() override {
    registryFile = saved.registry;
    archiveFile = saved.archive;
    projectsDir = saved.projects;
    homeDir = base::UserHomeDir;
    stamp = saved.stamp;
    bootID = saved.boot;
    tmuxRun = saved.run;
    claudePidFor = saved.finder;
    claudecode::processStartOf = saved.start;
  }
  static std::string startOf(long pid) { return std::to_string(40000 + pid); }

  // Claude Code's session file for the claude process of session index i.
  void sessionFile(std::size_t i, const std::string& id) { sessionFileStarted(i, id, startOf(1100 + i)); }
  // The file an earlier process with the same pid left: it started at
  // another tick.
  void staleSessionFile(std::size_t i, const std::string& id) { sessionFileStarted(i, id, "12"); }
  void sessionFileStarted(std::size_t i, const std::string& id, const std::string& procStart) {
    ASSERT_TRUE(base::WriteFileAtomic(fmt::format("{}/.claude/sessions/{}.json", home, 1100 + i),
                                      R"({"sessionId":")" + id + R"(","procStart":")" + procStart + "\"}"));
  }
  // A transcript of agent for id, working in cwd; returns its path.
  std::string transcript(const std::string& agent, const std::string& id, const std::string& cwd) {
    std::string p = projectsDir + "/" + claudecode::ProjectFolderName(cwd) + "/" + id + ".jsonl";
    EXPECT_TRUE(base::MkdirAll(base::DirName(p)));
    std::ofstream(p) << R"({"type":"agent-setting","agentSetting":")" << agent << R"(","sessionId":")" << id
                     << "\"}\n"
                     << R"({"type":"user","cwd":")" << cwd << "\"}\n";
    return p;
  }
  void save(std::vector<Record> rows) {
    SessionRegistry reg;
    reg.Records = std::move(rows);
    ASSERT_TRUE(SaveRegistry(reg));
  }
  std::map<std::string, Record> rowsBySession() {
    auto reg = LoadRegistry();
    EXPECT_TRUE(reg);
    std::map<std::string, Record> out;
    for (auto& r : reg->Records) out.emplace(r.TmuxSession, r);
    return out;
  }

 private:
  struct {
    std::string registry = registryFile, archive = archiveFile, projects = projectsDir;
    std::function<std::string()> stamp = spawn::stamp;
    std::function<std::optional<std::string>()> boot = bootID;
    TmuxRunner run = tmuxRun;
    std::function<std::optional<long>(long)> finder = claudePidFor;
    std::function<std::optional<claudecode::ProcessStart>(long)> start = claudecode::processStartOf;
  } saved;
};

Record row(const std::string& agent, const std::string& channel, const std::string& spawnedAt) {
  Record r;
  r.SpawnID = "id-" + agent;
  r.Agent = agent;
  r.ChannelSpawned = channel;
  r.TmuxSession = SessionName(agent, channel);
  r.SpawnedAt = spawnedAt;
  r.Runner = "vostrel";
  r.Dir = "/old";
  return r;
}

// After a reboot pids start low again, and a killed Claude Code leaves its
// file behind: a file under the pid of the pane's claude process that an
// earlier process wrote is not this one's. It neither binds a row nor
// replaces a binding.
TEST_F(BindingsTest, StaleSessionFileOfAReusedPidNeverBinds) {
  sessions = {"spawn-a@main", "spawn-b@main"};
  Record a = row("a", "main", "2026-12-13T08:00:00Z");
  a.SessionUUID = kIdA;
  a.SessionSeenAt = "2026-12-13T09:00:00Z";
  save({a, row("b", "main", "2026-12-13T08:00:00Z")});
  transcript("a", kIdC, "/srv/other");
  staleSessionFile(0, kIdC);
  staleSessionFile(1, kIdC);

  auto r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(r.Failed, 2);
  auto rows = rowsBySession();
  EXPECT_EQ(rows["spawn-a@main"].SessionUUID, kIdA);
  EXPECT_EQ(rows["spawn-a@main"].SessionSeenAt, "2026-12-13T09:00:00Z");
  EXPECT_EQ(rows["spawn-a@main"].Dir, "/old");
  EXPECT_EQ(rows["spawn-a@main"].RefreshFailedAt, stampValue);
  EXPECT_EQ(rows["spawn-b@main"].SessionUUID, "");
  EXPECT_EQ(rows["spawn-b@main"].SessionSeenAt, "");

  // Its own process's file, once written, binds as usual.
  sessionFile(1, kIdB);
  r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(rowsBySession()["spawn-b@main"].SessionUUID, kIdB);
}

TEST_F(BindingsTest, ObservesAdoptsAndCountsFailures) {
  sessions = {"spawn-a@main", "spawn-b@eu_west", "spawn-c@main", "spawn-d@main", "build"};
  Record c = row("c", "main", "not a time");  // still observed
  c.SessionUUID = kIdC;
  c.SessionSeenAt = "2026-12-13T09:00:00Z";
  save({row("a", "main", "2026-12-13T08:00:00Z"), c});
  sessionFile(0, kIdA);  // a: observed, first time
  sessionFile(1, kIdB);  // b: no row, adopted
  // c: claude running but no session file yet; d: no claude and no row.
  noClaude = {103};
  transcript("a", kIdA, "/srv/a");

  auto r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 2);
  EXPECT_EQ(r.Failed, 2);
  auto rows = rowsBySession();
  ASSERT_EQ(rows.size(), 3u);  // d is not adopted: nothing was observed
  const Record& a = rows["spawn-a@main"];
  EXPECT_EQ(a.SessionUUID, kIdA);
  EXPECT_EQ(a.SessionSeenAt, stampValue);
  EXPECT_EQ(a.Dir, "/srv/a");
  EXPECT_EQ(a.BootID, "boot-1");
  EXPECT_EQ(a.RefreshFailedAt, "");
  const Record& b = rows["spawn-b@eu_west"];
  EXPECT_EQ(b.Runner, "adopted");
  EXPECT_EQ(b.Agent, "b");
  EXPECT_EQ(b.ChannelSpawned, "eu.west");
  EXPECT_EQ(b.SpawnedAt, stampValue);
  EXPECT_EQ(b.SessionUUID, kIdB);
  EXPECT_EQ(b.Dir, "");  // no transcript for it
  EXPECT_EQ(b.SpawnID.size(), 16u);
  const Record& cr = rows["spawn-c@main"];
  EXPECT_EQ(cr.SessionUUID, kIdC);  // earlier binding kept
  EXPECT_EQ(cr.SessionSeenAt, "2026-12-13T09:00:00Z");
  EXPECT_EQ(cr.RefreshFailedAt, stampValue);

  // Same ids again: nothing counts as updated, but the observation moves on.
  stampValue = "2026-12-14T08:00:30Z";
  r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(r.Failed, 2);
  EXPECT_EQ(rowsBySession()["spawn-a@main"].SessionSeenAt, stampValue);

  // A new conversation in a's pane; c's failure stamp stays after it is observed.
  sessionFile(0, kIdC);
  sessionFile(2, kIdC);
  stampValue = "2026-12-14T08:01:00Z";
  r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(r.Failed, 1);
  rows = rowsBySession();
  EXPECT_EQ(rows["spawn-a@main"].SessionUUID, kIdC);
  EXPECT_EQ(rows["spawn-c@main"].RefreshFailedAt, "2026-12-14T08:00:30Z");
  EXPECT_EQ(rows["spawn-c@main"].SessionSeenAt, stampValue);
}

TEST_F(BindingsTest, ListingOutcomes) {
  save({row("a", "main", "2026-12-13T08:00:00Z"), row("b", "main", "2026-12-13T08:00:00Z")});
  struct Case {
    const char* name;
    TmuxOutput out;
    BindingRefresh want;
    bool stamped;
  } cases[] = {
      {"tmux missing", {"", -1, base::Error(ErrTmuxNotFound)}, {0, 0}, false},
      {"no server", {"no server running", 1, std::nullopt}, {0, 0}, false},
      {"no agent sessions", {"1700000000|:|build", 0, std::nullopt}, {0, 0}, false},
      {"runner failed", {"fork failed", -1, base::Error("fork failed")}, {0, 2}, true},
      {"malformed row", {"x|:|spawn-a@main", 0, std::nullopt}, {0, 2}, true},
  };
  scriptedListing = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    save({row("a", "main", "2026-12-13T08:00:00Z"), row("b", "main", "2026-12-13T08:00:00Z")});
    auto before = fs::last_write_time(registryFile);
    listing = c.out;
    auto r = RefreshBindings(base::Context::Background());
    EXPECT_EQ(r.Updated, c.want.Updated);
    EXPECT_EQ(r.Failed, c.want.Failed);
    for (auto& [s, rec] : rowsBySession()) EXPECT_EQ(rec.RefreshFailedAt, c.stamped ? stampValue : "") << s;
    if (!c.stamped) {
      EXPECT_EQ(fs::last_write_time(registryFile), before);
    }
  }
}

TEST_F(BindingsTest, CorruptRegistryIsLeftAlone) {
  sessions = {"spawn-a@main"};
  sessionFile(0, kIdA);
  ASSERT_TRUE(base::MkdirAll(base::DirName(registryFile)));
  ASSERT_TRUE(base::WriteFileAtomic(registryFile, "{not json"));
  auto r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(stampProbeFailure(), 0);
  EXPECT_EQ(*base::ReadFile(registryFile), "{not json");
}

TEST_F(BindingsTest, StampProbeFailureMarksEveryRow) {
  EXPECT_EQ(stampProbeFailure(), 0);
  EXPECT_FALSE(base::PathExists(registryFile));  // nothing to mark, nothing written
  save({row("a", "main", "t"), row("b", "", "t"), row("c", "x", "t")});
  EXPECT_EQ(stampProbeFailure(), 3);
  for (auto& [s, rec] : rowsBySession()) EXPECT_EQ(rec.RefreshFailedAt, stampValue) << s;
}

TEST_F(BindingsTest, RelaunchDuringObservationStartsUnobserved) {
  sessions = {"spawn-a@main"};
  save({row("a", "main", "2026-12-13T08:00:00Z")});
  sessionFile(0, kIdA);
  // While the old pane is being looked at, a restart records a new launch.
  duringObservation = [this] {
    duringObservation = nullptr;
    stampValue = "2026-12-14T08:00:05Z";
    SpawnOptions o;
    o.Agent = "a";
    o.Channel = "main";
    o.Dir = "/new";
    recordSpawn("spawn-a@main", "opus", "high", o);
  };
  auto r = RefreshBindings(base::Context::Background());
  EXPECT_EQ(r.Updated, 0);
  auto rows = rowsBySession();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["spawn-a@main"].Dir, "/new");
  EXPECT_EQ(rows["spawn-a@main"].SessionUUID, "");
  EXPECT_EQ(rows["spawn-a@main"].SessionSeenAt, "");
}

TEST_F(BindingsTest, LaunchesRecordedDuringRefreshesAreKept) {
  sessions = {"spawn-x@main", "spawn-y@main", "spawn-z@main"};
  for (std::size_t i = 0; i < sessions.size(); ++i) sessionFile(i, i == 0 ? kIdA : i == 1 ? kIdB : kIdC);
  // Slow observation widens the window in which launches are recorded.
  claudePidFor = [](long pane) -> std::optional<long> {
    std::this_thread::sleep_for(2ms);
    return pane + 1000;
  };
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    while (!done) RefreshBindings(base::Context::Background());
  });
  constexpr int kPerThread = 25;
  auto launcher = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      SpawnOptions o;
      o.Agent = fmt::format("{}{}", tag, i);
      o.Channel = "main";
      o.Dir = "/w";
      recordSpawn(SessionName(o.Agent, o.Channel), "", "", o);
    }
  };
  std::thread l1(launcher, 'p'), l2(launcher, 'q');
  l1.join();
  l2.join();
  done = true;
  refresher.join();
  RefreshBindings(base::Context::Background());
  auto rows = rowsBySession();
  EXPECT_EQ(rows.size(), 2u * kPerThread + 3);
  for (char tag : {'p', 'q'}) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(rows.count(fmt::format("spawn-{}{}@main", tag, i)));
  }
  EXPECT_EQ(rows["spawn-y@main"].SessionUUID, kIdB);
}

// A launch binds the row it recorded, as the liveness pass would, and never
// the row of a launch that replaced it.
TEST_F(BindingsTest, LaunchBindsItsOwnRow) {
  Record mine = row("a", "main", "2026-12-14T07:59:00Z");
  mine.SpawnID = "spawn-mine";
  mine.RefreshFailedAt = "2026-12-14T07:59:30Z";
  Record other = row("b", "main", "2026-12-14T07:59:00Z");
  save({mine, other});
  transcript("a", kIdA, "/srv/a");

  EXPECT_TRUE(recordLaunchBinding("spawn-mine", "a", kIdA));
  auto rows = rowsBySession();
  const Record& a = rows["spawn-a@main"];
  EXPECT_EQ(a.SessionUUID, kIdA);
  EXPECT_EQ(a.SessionSeenAt, stampValue);
  EXPECT_EQ(a.Dir, "/srv/a");
  EXPECT_EQ(a.BootID, "boot-1");
  EXPECT_EQ(a.RefreshFailedAt, "2026-12-14T07:59:30Z");
  EXPECT_EQ(rows["spawn-b@main"], other);

  // A later launch of the same session replaced the row: the earlier launch
  // binds nothing.
  SpawnOptions o{.Agent = "a", .Channel = "main", .Dir = "/new"};
  auto later = recordSpawn("spawn-a@main", "opus", "high", o);
  ASSERT_TRUE(later);
  EXPECT_FALSE(recordLaunchBinding("spawn-mine", "a", kIdB));
  rows = rowsBySession();
  EXPECT_EQ(rows["spawn-a@main"].SpawnID, *later);
  EXPECT_EQ(rows["spawn-a@main"].SessionUUID, "");
}

class EvaluateBinding : public BindingsTest {};

TEST_F(EvaluateBinding, Reasons) {
  const auto seen = *base::ParseRFC3339("2026-12-14T08:00:00Z");
  const auto now = seen + 10min;
  std::string path = transcript("a", kIdA, "/srv/a");
  Record r = row("a", "main", "2026-12-13T08:00:00Z");

  auto v = evaluateBinding(now, r);
  EXPECT_FALSE(v.Current);
  EXPECT_EQ(v.Age, 0ns);
  EXPECT_EQ(v.Reason, "never observed live");

  r.SessionUUID = kIdB;  // no transcript anywhere
  r.SessionSeenAt = "2026-12-14T08:00:00Z";
  v = evaluateBinding(now, r);
  EXPECT_FALSE(v.Current);
  EXPECT_EQ(v.Age, 10min);
  EXPECT_EQ(v.Reason, "bound session has no transcript on disk");

  r.SessionUUID = kIdA;
  struct Case {
    std::chrono::seconds writtenAfter;
    bool current;
  } cases[] = {{-1h, true}, {90s, true}, {91s, false}};
  for (auto& c : cases) {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(seen + c.writtenAfter));
    v = evaluateBinding(now, r);
    EXPECT_EQ(v.Current, c.current) << c.writtenAfter.count();
    EXPECT_EQ(v.Age, 10min);
    if (c.current) {
      EXPECT_EQ(v.Reason, "");
    } else {
      EXPECT_EQ(v.Reason,
                "the bound session was written after the binding was last observed (2026-12-14T08:01:31Z > "
                "2026-12-14T08:00:00Z) \u2014 the observation is out of date for that session");
    }
  }
  r.SessionSeenAt = "garbage";
  EXPECT_EQ(evaluateBinding(now, r).Reason, "never observed live");
}

}  // namespace
}  // namespace vostrel::spawn
