/*
 * Tests the registry's file format, lookups, archive, spawn recording and boot marker against real
 * files in a temporary directory. RegistryTest points the three file paths and the stamp and boot
 * identity slots at per-test state and captures log lines so warnings can be counted and matched;
 * TearDown restores all of them. Most tests write or read the files directly to check exact bytes,
 * modes and leftover temporary files. One test runs many threads through recordSpawn and
 * UpdateRegistry to show that the lock keeps every row.
 */
#include "spawn/registry.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "spawn/session.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Reads the whole file as text, byte for byte, for exact comparisons.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so each case fully replaces the previous text.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Points the registry's files, clock and boot identity into a temp dir and
// captures the warning lines; restores everything afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory itself is not created here; tests that need it create it, and the rest
    // rely on the code creating it on first write.
    state = dir.Join("state");
    registryFile = state + "/registry.json";
    archiveFile = state + "/registry.archive.jsonl";
    lastBootFile = state + "/last_boot";
    // Both slots read fixture fields, so a test changes them mid-run by assigning stampValue or
    // bootValue.
    stamp = [this] { return stampValue; };
    bootID = [this]() -> std::optional<std::string> { return bootValue; };
    // In the concurrency test the sink is called from several threads, so lines are appended under
    // mu.
    base::Logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    base::Logger::ResetSink();
    registryFile = savedRegistry;
    archiveFile = savedArchive;
    lastBootFile = savedLastBoot;
    stamp = savedStamp;
    bootID = savedBoot;
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  std::vector<std::string> archiveLines() {
    std::vector<std::string> out;
    std::ifstream in(archiveFile);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testing::TempDir dir;
  std::string state;
  std::string stampValue = "2026-12-14T08:00:00Z";
  std::optional<std::string> bootValue = "boot-a";
  std::mutex mu;
  std::vector<std::string> lines;

 private:
  // Captured when the fixture is constructed, before SetUp overwrites the globals, and written
  // back in TearDown.
  std::string savedRegistry = registryFile, savedArchive = archiveFile,
              savedLastBoot = lastBootFile;
  std::function<std::string()> savedStamp = stamp;
  std::function<std::optional<std::string>()> savedBoot = bootID;
};

// Builds a row whose tmux name is spawn-<agent>@<channel>, with no @ part when the channel is
// empty. A row given seenAt also gets session uuid uuid-<id>, so observed rows carry both session
// keys.
Record row(std::string id, std::string agent, std::string channel, std::string spawnedAt,
           std::string seenAt = "") {
  Record r;
  r.SpawnID = std::move(id);
  r.Agent = std::move(agent);
  r.ChannelSpawned = channel;
  r.TmuxSession = "spawn-" + r.Agent + (channel.empty() ? "" : "@" + channel);
  r.SpawnedAt = std::move(spawnedAt);
  r.SessionSeenAt = std::move(seenAt);
  if (!r.SessionSeenAt.empty()) r.SessionUUID = "uuid-" + r.SpawnID;
  return r;
}

// With neither file nor directory present, LoadRegistry still succeeds.
TEST_F(RegistryTest, MissingFileReadsAsEmptyVersionOne) {
  auto reg = LoadRegistry();
  ASSERT_TRUE(reg) << reg.error().What();
  EXPECT_EQ(reg->Version, 1);
  EXPECT_TRUE(reg->Records.empty());
}

// Each stored version is loaded and then saved again: a missing version or 0 becomes 1, while 7
// and INT64_MAX survive. The saved text must be the exact two-space layout with an empty records
// array.
TEST_F(RegistryTest, VersionReadAndWrittenBack) {
  struct Case {
    std::string stored;
    std::int64_t read;
  } cases[] = {
      {R"({"records":[]})", 1},
      {R"({"version":0,"records":[]})", 1},
      {R"({"version":7})", 7},
      {R"({"version":9223372036854775807})", INT64_MAX},
  };
  std::filesystem::create_directories(state);
  for (const auto& c : cases) {
    writeText(registryFile, c.stored);
    auto reg = LoadRegistry();
    ASSERT_TRUE(reg) << c.stored << ": " << reg.error().What();
    EXPECT_EQ(reg->Version, c.read) << c.stored;
    ASSERT_TRUE(SaveRegistry(*reg));
    EXPECT_EQ(readText(registryFile),
              "{\n  \"version\": " + std::to_string(c.read) + ",\n  \"records\": []\n}")
        << c.stored;
  }
}

// Every case must fail to load with the corrupt prefix. After that, neither UpdateRegistry nor
// recordSpawn may touch the file: fn is not called and the bytes stay identical.
TEST_F(RegistryTest, WrongShapeIsCorruptAndNeverOverwritten) {
  const char* cases[] = {
      "{not json",
      "",
      "[]",
      "null",
      R"({"version":"1","records":[]})",
      R"({"version":1.5})",
      R"({"version":9223372036854775808,"records":[]})",
      R"({"version":18446744073709551615})",
      R"({"version":1e400})",
      R"({"records":{}})",
      R"({"records":[7]})",
      R"({"records":[{"agent":5}]})",
      R"({"records":[{"spawn_id":"a","session_uuid":true}]})",
  };
  std::filesystem::create_directories(state);
  for (const char* text : cases) {
    writeText(registryFile, text);
    auto reg = LoadRegistry();
    ASSERT_FALSE(reg) << text;
    EXPECT_THAT(reg.error().What(), StartsWith("registry is corrupt (" + registryFile + "): "))
        << text;

    bool called = false;
    // Assigning true inside the lambda both records the call and asks for a save, so a call to fn
    // would also show up as a rewritten file.
    auto st = UpdateRegistry([&](SessionRegistry&) { return called = true; });
    EXPECT_FALSE(st) << text;
    EXPECT_FALSE(called) << text;
    // Each refused recordSpawn logs exactly one warning, so the warning count below equals the
    // number of cases.
    recordSpawn("spawn-a@c", "opus", "high", SpawnOptions{.Agent = "a", .Channel = "c"});
    EXPECT_EQ(readText(registryFile), text);
  }
  auto w = warnings();
  ASSERT_EQ(w.size(), std::size(cases));
  // The warning carries the full load error after the [spawn] warning prefix.
  EXPECT_THAT(w[0], StartsWith("[spawn] warning: registry unreadable, not recording this spawn: "
                               "registry is corrupt (" +
                               registryFile + "): "));
  // Each captured log line ends with a newline.
  EXPECT_EQ(w[0].back(), '\n');
}

// A null model reads as empty, and keys outside the known set, whether top-level or inside a row,
// disappear on the next save.
TEST_F(RegistryTest, NullsReadAsEmptyAndUnknownKeysAreDropped) {
  std::filesystem::create_directories(state);
  writeText(registryFile,
            R"({"version":1,"extra":{"x":1},"records":[{"spawn_id":"s1","agent":"a",)"
            R"("model":null,"future_key":"x"}]})");
  auto reg = LoadRegistry();
  ASSERT_TRUE(reg) << reg.error().What();
  ASSERT_EQ(reg->Records.size(), 1u);
  EXPECT_EQ(reg->Records[0].SpawnID, "s1");
  EXPECT_EQ(reg->Records[0].Model, "");
  ASSERT_TRUE(SaveRegistry(*reg));
  std::string text = readText(registryFile);
  EXPECT_THAT(text, Not(HasSubstr("future_key")));
  EXPECT_THAT(text, Not(HasSubstr("extra")));
}

TEST_F(RegistryTest, SaveWritesSortedIndentedRowsWithOmittedEmptyKeys) {
  SessionRegistry reg;
  // late and early share agent zeta, so spawned_at puts early (07:00) before late (09:00); alpha
  // sorts ahead of both whatever its time.
  Record late = row("s2", "zeta", "ops", "2026-12-14T09:00:00Z");
  Record early = row("s3", "zeta", "", "2026-12-14T07:00:00Z");
  Record first = row("s1", "alpha", "eu.west", "2026-12-14T10:00:00Z", "2026-12-14T10:05:00Z");
  first.Dir = "/srv/app";
  first.Model = "opus";
  first.Effort = "xhigh";
  first.BootID = "boot-a";
  first.Runner = "vostrel";
  // All three optional keys are set on first and none on the other two, showing that only empty
  // optional keys are omitted.
  first.RefreshFailedAt = "2026-12-14T10:06:00Z";
  reg.Records = {late, first, early};
  ASSERT_TRUE(SaveRegistry(reg));

  const std::string want = R"({
  "version": 1,
  "records": [
    {
      "spawn_id": "s1",
      "agent": "alpha",
      "channel_spawned": "eu.west",
      "dir": "/srv/app",
      "model": "opus",
      "effort": "xhigh",
      "tmux_session": "spawn-alpha@eu.west",
      "spawned_at": "2026-12-14T10:00:00Z",
      "boot_id": "boot-a",
      "runner": "vostrel",
      "session_uuid": "uuid-s1",
      "session_seen_at": "2026-12-14T10:05:00Z",
      "refresh_failed_at": "2026-12-14T10:06:00Z"
    },
    {
      "spawn_id": "s3",
      "agent": "zeta",
      "channel_spawned": "",
      "dir": "",
      "model": "",
      "effort": "",
      "tmux_session": "spawn-zeta",
      "spawned_at": "2026-12-14T07:00:00Z",
      "boot_id": "",
      "runner": ""
    },
    {
      "spawn_id": "s2",
      "agent": "zeta",
      "channel_spawned": "ops",
      "dir": "",
      "model": "",
      "effort": "",
      "tmux_session": "spawn-zeta@ops",
      "spawned_at": "2026-12-14T09:00:00Z",
      "boot_id": "",
      "runner": ""
    }
  ]
})";
  EXPECT_EQ(readText(registryFile), want);

  struct stat st {};
  ASSERT_EQ(::stat(registryFile.c_str(), &st), 0);
  // mkostemps creates the file 0600, and rename keeps that mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A successful save leaves no .registry-*.tmp file behind.
  for (const auto& e : std::filesystem::directory_iterator(state)) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".registry-")));
  }

  auto back = LoadRegistry();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Records.size(), 3u);
  // On load the rows come back in sorted order, and the first equals what was saved, field for
  // field.
  EXPECT_EQ(back->Records[0], first);
}

TEST_F(RegistryTest, FailedSaveLeavesNoTemporaryFile) {
  // A directory in the registry file's place makes the final rename fail.
  std::filesystem::create_directories(registryFile + "/occupied");
  // Creating and writing the temporary file in the state directory succeeds; only the rename
  // fails, and the temporary file must still be removed.
  auto st = SaveRegistry(SessionRegistry{});
  ASSERT_FALSE(st);
  for (const auto& e : std::filesystem::directory_iterator(state)) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".registry-")));
  }
}

TEST_F(RegistryTest, FindNewestOrdersObservedThenSeenThenSpawned) {
  SessionRegistry reg;
  // spawned-later is the newest spawn but unobserved, so seen-10 wins for a/c1. Across all
  // channels, other-channel's later seen time (12:00) wins. Agent b has only unseen rows, so the
  // later spawned_at decides. An unknown channel or agent gives nothing.
  reg.Records = {
      row("spawned-later", "a", "c1", "2026-12-14T11:00:00Z"),
      row("seen-10", "a", "c1", "2026-12-14T08:00:00Z", "2026-12-14T10:00:00Z"),
      row("seen-09", "a", "c1", "2026-12-14T09:30:00Z", "2026-12-14T09:00:00Z"),
      row("other-channel", "a", "c2", "2026-12-14T07:00:00Z", "2026-12-14T12:00:00Z"),
      row("unseen-old", "b", "c1", "2026-12-14T06:00:00Z"),
      row("unseen-new", "b", "c1", "2026-12-14T07:00:00Z"),
      row("other-agent", "c", "c1", "2026-12-14T07:00:00Z", "2026-12-14T13:00:00Z"),
  };
  struct Case {
    std::string agent, channel, want;
  } cases[] = {
      {"a", "c1", "seen-10"},
      {"a", "", "other-channel"},
      {"b", "c1", "unseen-new"},
      {"b", "", "unseen-new"},
      {"a", "c9", ""},
      {"nobody", "", ""},
  };
  for (const auto& c : cases) {
    auto got = reg.FindNewest(c.agent, c.channel);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.agent << "/" << c.channel;
    } else {
      ASSERT_TRUE(got) << c.agent << "/" << c.channel;
      EXPECT_EQ(got->SpawnID, c.want) << c.agent << "/" << c.channel;
    }
  }
}

// Two spawn ids share one tmux session: FindByTmux returns the first in list order, and an Upsert
// with an existing id replaces that row in place instead of adding a third.
TEST_F(RegistryTest, FindByTmuxAndUpsert) {
  SessionRegistry reg;
  Record a = row("s1", "a", "c", "2026-12-14T08:00:00Z");
  Record dup = row("s2", "a", "c", "2026-12-14T09:00:00Z");
  reg.Upsert(a);
  reg.Upsert(dup);
  ASSERT_EQ(reg.Records.size(), 2u);
  EXPECT_EQ(reg.FindByTmux("spawn-a@c")->SpawnID, "s1");
  // spawn-a does not match spawn-a@c, because the match is exact.
  EXPECT_FALSE(reg.FindByTmux("spawn-a"));

  a.Dir = "/changed";
  reg.Upsert(a);
  ASSERT_EQ(reg.Records.size(), 2u);
  EXPECT_EQ(reg.Records[0].Dir, "/changed");
}

TEST_F(RegistryTest, ArchiveMovesRowsToCompactLines) {
  SessionRegistry reg;
  Record keep = row("keep", "a", "c", "2026-12-14T08:00:00Z");
  Record gone = row("gone", "b", "c", "2026-12-14T08:00:00Z", "2026-12-14T08:30:00Z");
  gone.Runner = "vostrel";
  reg.Records = {keep, gone};

  // An empty id set returns zero and creates no archive file.
  auto none = Archive(reg, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(base::PathExists(archiveFile));

  // not-there matches nothing and is not counted.
  auto n = Archive(reg, {"gone", "not-there"});
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(reg.Records.size(), 1u);
  EXPECT_EQ(reg.Records[0].SpawnID, "keep");

  auto lines = archiveLines();
  ASSERT_EQ(lines.size(), 1u);
  // Compact JSON in recordFields order, with archived_at appended last. That time comes from the
  // real clock, so only its shape is checked.
  const std::string prefix =
      R"({"spawn_id":"gone","agent":"b","channel_spawned":"c","dir":"","model":"","effort":"",)"
      R"("tmux_session":"spawn-b@c","spawned_at":"2026-12-14T08:00:00Z","boot_id":"",)"
      R"("runner":"vostrel","session_uuid":"uuid-gone","session_seen_at":"2026-12-14T08:30:00Z",)"
      R"("archived_at":")";
  EXPECT_THAT(lines[0], StartsWith(prefix));
  EXPECT_THAT(lines[0].substr(prefix.size()),
              ::testing::MatchesRegex(R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z"\})"));
  struct stat st {};
  ASSERT_EQ(::stat(archiveFile.c_str(), &st), 0);
  // The lambda reads the umask by setting it to 0 and back; the file mode must be 0644 minus that
  // mask.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A second archive appends.
  reg.Records.push_back(gone);
  ASSERT_TRUE(Archive(reg, {"gone"}));
  EXPECT_EQ(archiveLines().size(), 2u);
}

TEST_F(RegistryTest, ArchiveFailureLeavesRowsUnchanged) {
  std::filesystem::create_directories(archiveFile);  // a directory cannot be appended to
  SessionRegistry reg;
  reg.Records = {row("s1", "a", "c", "2026-12-14T08:00:00Z")};
  auto n = Archive(reg, {"s1"});
  // open fails on a directory before any row moves.
  EXPECT_FALSE(n);
  EXPECT_EQ(reg.Records.size(), 1u);
}

TEST_F(RegistryTest, RecordSpawnAddsRowAndArchivesTheSupersededOne) {
  SpawnOptions opts{.Agent = "tunnel", .Channel = "eu.west", .Dir = "/srv/app"};
  // The first spawn builds a fresh row from the options, the stamp and the boot id; nothing is
  // superseded, so no archive file appears.
  recordSpawn("spawn-tunnel@eu_west", "opus", "xhigh", opts);

  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Records.size(), 1u);
  Record first = reg->Records[0];
  EXPECT_THAT(first.SpawnID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(first.Agent, "tunnel");
  EXPECT_EQ(first.ChannelSpawned, "eu.west");
  EXPECT_EQ(first.Dir, "/srv/app");
  EXPECT_EQ(first.Model, "opus");
  EXPECT_EQ(first.Effort, "xhigh");
  EXPECT_EQ(first.TmuxSession, "spawn-tunnel@eu_west");
  EXPECT_EQ(first.SpawnedAt, "2026-12-14T08:00:00Z");
  EXPECT_EQ(first.BootID, "boot-a");
  EXPECT_EQ(first.Runner, "vostrel");
  EXPECT_FALSE(base::PathExists(archiveFile));

  // A resumed launch of the same session, on a machine whose boot id is unknown.
  stampValue = "2026-12-14T09:00:00Z";
  // An unknown boot id is stored as empty text.
  bootValue.reset();
  opts.ResumeUUID = "0b5e7c1e-aaaa-bbbb-cccc-000000000001";
  auto secondID = recordSpawn("spawn-tunnel@eu_west", "sonnet", "low", opts);

  reg = LoadRegistry();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Records.size(), 1u);
  const Record& second = reg->Records[0];
  // The second spawn gets a new row rather than updating the first; the first row now sits in the
  // archive.
  EXPECT_NE(second.SpawnID, first.SpawnID);
  EXPECT_EQ(secondID, second.SpawnID);
  EXPECT_EQ(second.Runner, "vostrel-reboot");
  // The resumed conversation goes on: the row is bound to it from the start.
  EXPECT_EQ(second.SessionUUID, opts.ResumeUUID);
  EXPECT_EQ(second.SessionSeenAt, "2026-12-14T09:00:00Z");
  EXPECT_EQ(second.BootID, "");
  EXPECT_EQ(second.SpawnedAt, "2026-12-14T09:00:00Z");

  auto lines = archiveLines();
  ASSERT_EQ(lines.size(), 1u);
  auto archived = base::ParseJson(lines[0]);
  ASSERT_TRUE(archived);
  EXPECT_EQ((*archived)["spawn_id"], first.SpawnID);
  EXPECT_TRUE(archived->contains("archived_at"));
  // Archiving and saving both succeeded, so nothing was logged.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RegistryTest, RecordSpawnKeepsSupersededRowWhenArchiveFails) {
  // The archive path becomes a directory before the second spawn, so archiving fails: one warning,
  // and the old row stays beside the new one, giving two rows for spawn-a@c.
  recordSpawn("spawn-a@c", "opus", "high", SpawnOptions{.Agent = "a", .Channel = "c"});
  std::filesystem::create_directories(archiveFile);
  recordSpawn("spawn-a@c", "opus", "high", SpawnOptions{.Agent = "a", .Channel = "c"});

  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Records.size(), 2u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], StartsWith("[spawn] warning: could not archive the superseded record: "));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoRow) {
  // 6 spawners × 8 spawns give 48 distinct agents, each on its own tmux session, so no spawn
  // archives another and all 48 rows must survive.
  constexpr int spawners = 6, perSpawner = 8, stampers = 2;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < spawners; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < perSpawner; ++i) {
        std::string agent = "a" + std::to_string(t) + "-" + std::to_string(i);
        recordSpawn(SessionName(agent, "c"), "opus", "high",
                    SpawnOptions{.Agent = agent, .Channel = "c"});
      }
    });
  }
  // Writers of another kind: the binding refresh stamps rows as it goes.
  std::atomic<int> stamped{0};
  for (int t = 0; t < stampers; ++t) {
    // Each stamper loads, rewrites every row and saves; without the shared lock, a save built from
    // a load taken before some spawn was saved would drop that row.
    threads.emplace_back([&] {
      while (!stop) {
        auto st = UpdateRegistry([](SessionRegistry& reg) {
          for (auto& r : reg.Records) r.RefreshFailedAt = "2026-12-14T08:00:01Z";
          return true;
        });
        if (st) ++stamped;
      }
    });
  }
  for (int t = 0; t < spawners; ++t) threads[t].join();
  // The stampers keep running until every spawn has finished, so they overlap the spawns
  // throughout.
  stop = true;
  for (int t = spawners; t < spawners + stampers; ++t) threads[t].join();

  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Records.size(), std::size_t(spawners * perSpawner));
  // At least one stamp pass must have loaded and saved successfully.
  EXPECT_GT(stamped.load(), 0);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RegistryTest, UpdateRegistrySavesOnlyWhenAsked) {
  // fn returns false, so the missing file is not created.
  ASSERT_TRUE(UpdateRegistry([](SessionRegistry&) { return false; }));
  EXPECT_FALSE(base::PathExists(registryFile));
  ASSERT_TRUE(UpdateRegistry([](SessionRegistry& reg) {
    reg.Upsert(row("s1", "a", "c", "2026-12-14T08:00:00Z"));
    return true;
  }));
  auto reg = LoadRegistry();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Records.size(), 1u);
}

// Trimming comes before the cut at the first bracket, so "opus [1m]" keeps a trailing space and is
// refused. A bracket at position 0 is not cut, names are case-sensitive, and blank input is an
// accepted empty name.
TEST(NormalizeModel, Table) {
  struct Case {
    std::string in, model;
    bool ok;
  } cases[] = {
      {"  opus[1m] ", "opus", true}, {"sonnet", "sonnet", true}, {"haiku", "haiku", true},
      {"fable", "fable", true},      {"", "", true},             {"   ", "", true},
      {"gpt", "", false},            {"opus [1m]", "", false},   {"[1m]", "", false},
      {"Opus", "", false},
  };
  for (const auto& c : cases) {
    auto [model, ok] = normalizeModel(c.in);
    EXPECT_EQ(model, c.model) << "'" << c.in << "'";
    EXPECT_EQ(ok, c.ok) << "'" << c.in << "'";
  }
}

// Two calls give different ids, each 16 hex digits from 8 random bytes.
TEST(NewSpawnID, SixteenHexDigitsEachTimeDifferent) {
  std::string a = NewSpawnID(), b = NewSpawnID();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(a, b);
}

TEST(CrashedSince, NeedsBothIdsAndADifference) {
  Record r;
  r.BootID = "boot-a";
  // An unknown id on either side never counts as a crash; only two known, different ids do.
  EXPECT_TRUE(CrashedSince(r, "boot-b"));
  EXPECT_FALSE(CrashedSince(r, "boot-a"));
  EXPECT_FALSE(CrashedSince(r, ""));
  r.BootID = "";
  EXPECT_FALSE(CrashedSince(r, "boot-b"));
}

TEST_F(RegistryTest, BootEpochChangeNoticedOnce) {
  // On the first start there is no marker, so no change is reported, but the marker is written
  // with a trailing newline.
  auto first = ConsumeBootEpochChange();
  EXPECT_EQ(first, std::make_pair(false, std::string("boot-a")));
  EXPECT_EQ(readText(lastBootFile), "boot-a\n");

  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(false, std::string("boot-a")));

  // A new boot id is reported once and then recorded, so the following call sees no change.
  bootValue = "boot-b";
  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(true, std::string("boot-b")));
  EXPECT_EQ(readText(lastBootFile), "boot-b\n");
  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(false, std::string("boot-b")));

  // Stored with surrounding white space: still the same boot.
  writeText(lastBootFile, "  boot-b \n\n");
  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(false, std::string("boot-b")));
}

TEST_F(RegistryTest, BootEpochWithoutIdentityTouchesNothing) {
  bootValue.reset();
  // With no identity the function returns before touching disk, so even the state directory is not
  // created.
  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(false, std::string()));
  EXPECT_FALSE(base::PathExists(state));
}

TEST_F(RegistryTest, UnreadableBootMarkerCountsAsChanged) {
  std::filesystem::create_directories(lastBootFile);  // reading a directory fails
  // A read error other than not-exist is not a first start, so it counts as a change.
  EXPECT_EQ(ConsumeBootEpochChange(), std::make_pair(true, std::string("boot-a")));
}

#if defined(__linux__)
TEST(RealBootID, ReadsTheKernelsBootIdentity) {
  auto id = realBootID();
  ASSERT_TRUE(id);
  // 36 characters of hex digits and dashes, identical on every read within one boot.
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_EQ(realBootID(), id);
}
#endif

}  // namespace
}  // namespace vostrel::spawn

namespace vostrel::spawn {
namespace {

TEST(StateDir, SpawnDirElseHome) {
  // HOME is fixed so the fallback path is predictable.
  testing::ScopedEnv home("HOME", "/home/someone");
  {
    testing::ScopedEnv dir("SPAWN_DIR", "/var/state");
    EXPECT_EQ(spawnStateDir(), "/var/state");
    EXPECT_EQ(defaultRegistryFile(), "/var/state/registry.json");
    EXPECT_EQ(defaultArchiveFile(), "/var/state/registry.archive.jsonl");
    EXPECT_EQ(defaultLastBootFile(), "/var/state/last_boot");
  }
  // An empty SPAWN_DIR is treated as unset, and HOME's .spawn is used.
  testing::ScopedEnv dir("SPAWN_DIR", "");
  EXPECT_EQ(spawnStateDir(), "/home/someone/.spawn");
}

}  // namespace
}  // namespace vostrel::spawn
