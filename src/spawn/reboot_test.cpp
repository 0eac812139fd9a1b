// Crash recovery against a scripted tmux and launch: which rows count as
// crashed, how one agent's conversation is chosen, and the fleet planner.
#include "spawn/reboot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spawn/recovery_fixture_test.h"

namespace vostrel::spawn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context bg = base::Context::Background();

// Hexadecimal session ids the launch accepts.
std::string sid(int n) { return "0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(n); }

class RebootTest : public RecoveryFixture {};

TEST_F(RebootTest, CrashedRecords) {
  alive = {"spawn-live@c"};
  SessionRegistry reg;
  reg.Records = {
      Record{.Agent = "current", .ChannelSpawned = "c", .TmuxSession = "spawn-current@c", .BootID = "boot-2"},
      Record{.Agent = "noboot", .ChannelSpawned = "c", .TmuxSession = "spawn-noboot@c", .BootID = ""},
      Record{.Agent = "nosession", .ChannelSpawned = "c", .TmuxSession = "", .BootID = "boot-1"},
      Record{.Agent = "live", .ChannelSpawned = "c", .TmuxSession = "spawn-live@c", .BootID = "boot-1"},
      Record{.Agent = "crashed", .ChannelSpawned = "c", .TmuxSession = "spawn-crashed@c", .BootID = "boot-1"},
      Record{.Agent = "Bad", .ChannelSpawned = "c", .TmuxSession = "-t evil", .BootID = "boot-1"},
  };
  std::vector<std::string> agents;
  for (const auto& r : CrashedRecords(bg, reg, "boot-2")) agents.push_back(r.Agent);
  EXPECT_THAT(agents, ::testing::ElementsAre("crashed", "Bad"));
  // The malformed stored name never reached tmux.
  for (const auto& call : tmuxCalls) EXPECT_THAT(call, ::testing::Not(::testing::Contains(HasSubstr("evil"))));
}

TEST_F(RebootTest, OneAgent) {
  struct Case {
    std::string name;
    std::vector<Record> rows;
    // transcripts: agent, id, cwd, modified seconds before now
    std::vector<std::tuple<std::string, std::string, std::string, long>> transcripts;
    std::string liveID;  // a session id running in another pane of the agent
    std::string err;     // prefix of the error; empty for success
    std::string uuid, dir, boundBy, stale, unverified, staleDir;
    int ambiguous;
  };
  const std::string seen = stampAt(fixtureNow - 600);
  std::vector<Case> cases = {
      {"trusted binding",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .Model = "sonnet", .Effort = "low",
               .BootID = "boot-1", .SessionUUID = sid(1), .SessionSeenAt = seen}},
       {{"ops", sid(1), "/srv/a", 700}, {"ops", sid(2), "/srv/a", 10}},
       "", "", sid(1), "/srv/a", "observed-binding", "", "", "", 0},
      {"stale binding, one candidate",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .BootID = "boot-1", .SessionUUID = sid(1),
               .SessionSeenAt = seen}},
       {{"ops", sid(1), "/srv/a", 10}},
       "", "", sid(1), "/srv/a", "newest-transcript",
       "the bound session was written after the binding was last observed", sid(1), "", 0},
      {"stale binding, three candidates",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .BootID = "boot-1", .SessionUUID = sid(1),
               .SessionSeenAt = seen}},
       {{"ops", sid(1), "/srv/a", 10}, {"ops", sid(2), "/srv/a", 20}, {"ops", sid(3), "/srv/b", 30}},
       "", "refusing to guess: the stored binding is not current (the bound session was written after", "", "",
       "newest-transcript", "the bound session was written after", sid(1), "", 3},
      {"newest transcript not held by a live pane, in its own directory",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/old", .BootID = "boot-1"}},
       {{"ops", sid(1), "/srv/new", 10}, {"ops", sid(2), "/srv/old", 5}},
       sid(2), "", sid(1), "/srv/new", "newest-transcript", "", "", "/srv/old", 0},
      {"no transcript at all",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .BootID = "boot-1"}},
       {},
       "", "no transcript found for this agent", "", "", "", "", "", "", 0},
      {"no row and no cwd in the transcript",
       {},
       {{"ops", sid(1), "", 10}},
       "", "cannot determine working directory for ops", sid(1), "", "newest-transcript", "", "", "", 0},
      {"effort unfit for the command line",
       {Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .Effort = "high$(id)", .BootID = "boot-1"}},
       {{"ops", sid(1), "/srv/a", 10}},
       "", "refusing to restore ops: ", sid(1), "/srv/a", "newest-transcript", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    addRows(c.rows);
    for (const auto& [agent, id, cwd, ago] : c.transcripts) transcript(agent, id, cwd, fixtureNow - ago);
    if (!c.liveID.empty()) livePane("spawn-ops@other", c.liveID);
    auto [r, err] = Reboot(bg, "ops", "c", false);
    EXPECT_EQ(r.Session, "spawn-ops@c");
    EXPECT_EQ(r.SessionUUID, c.uuid);
    EXPECT_EQ(r.BoundBy, c.boundBy);
    EXPECT_THAT(r.BindingStale, StartsWith(c.stale));
    EXPECT_EQ(r.BindingStale.empty(), c.stale.empty());
    EXPECT_EQ(r.BindingUnverified, c.unverified);
    EXPECT_EQ(r.Ambiguous, c.ambiguous);
    EXPECT_EQ(r.StaleDir, c.staleDir);
    if (c.err.empty()) {
      ASSERT_TRUE(err) << err.error().What();
      EXPECT_TRUE(r.Restored);
      EXPECT_EQ(r.Dir, c.dir);
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].ResumeUUID, c.uuid);
      EXPECT_EQ(launches[0].Dir, c.dir);
      EXPECT_TRUE(launches[0].SkipKickoff);
      EXPECT_EQ(launches[0].Kickoff, "");
    } else {
      ASSERT_FALSE(err);
      EXPECT_THAT(err.error().What(), StartsWith(c.err));
      EXPECT_FALSE(r.Restored);
      EXPECT_TRUE(launches.empty());
    }
  }
}

TEST_F(RebootTest, RefusesALiveAgentAndAFailedLaunch) {
  transcript("ops", sid(1), "/srv/a", fixtureNow - 10);
  alive = {"spawn-ops@c"};
  auto [up, upErr] = Reboot(bg, "ops", "c", false);
  ASSERT_FALSE(upErr);
  EXPECT_TRUE(base::Is(upErr.error(), ErrAlreadyAlive));
  EXPECT_EQ(up.Skipped, "already alive");

  alive.clear();
  launchScript.push_back({Result{Outcome::Failed, "spawn-ops@c", "claude never presented a prompt", 1, true}, {}});
  auto [failed, failedErr] = Reboot(bg, "ops", "c", false);
  ASSERT_FALSE(failedErr);
  EXPECT_EQ(failedErr.error().What(), "restore failed: claude never presented a prompt");
  EXPECT_FALSE(failed.Restored);
  EXPECT_EQ(failed.SessionUUID, sid(1));
}

TEST_F(RebootTest, NamesFromTheRegistryAreCheckedBeforeTmux) {
  auto [r, err] = Reboot(bg, "ops;rm", "c", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "invalid agent (charset)");
  auto [e, emptyErr] = Reboot(bg, "", "c", false);
  ASSERT_FALSE(emptyErr);
  EXPECT_EQ(emptyErr.error().What(), "agent is required");
  EXPECT_TRUE(tmuxCalls.empty());
}

TEST_F(RebootTest, FleetWithoutBootIdentityLaunchesNothing) {
  boot = "";
  addRows({Record{.Agent = "ops", .ChannelSpawned = "c", .Dir = "/srv/a", .BootID = "boot-1"}});
  transcript("ops", sid(1), "/srv/a", fixtureNow - 10);
  auto results = RebootAllCrashed(bg, false);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().What(),
            "cannot determine the current boot epoch \u2014 refusing to guess whether the box rebooted");
  EXPECT_TRUE(launches.empty());
}

TEST_F(RebootTest, FleetRefusesCollisionsAndRestoresTheRest) {
  addRows({
      // Two channels of one agent, no binding: both would resume its one conversation.
      Record{.Agent = "ops", .ChannelSpawned = "a", .Dir = "/srv/ops", .BootID = "boot-1"},
      Record{.Agent = "ops", .ChannelSpawned = "b", .Dir = "/srv/ops", .BootID = "boot-1"},
      Record{.Agent = "web", .ChannelSpawned = "c", .Dir = "/srv/web", .Model = "opus[1m]", .Effort = "max",
             .BootID = "boot-1"},
      Record{.Agent = "cur", .ChannelSpawned = "c", .Dir = "/srv/cur", .BootID = "boot-2"},
  });
  transcript("ops", sid(1), "/srv/ops", fixtureNow - 10);
  transcript("web", sid(2), "/srv/web", fixtureNow - 10);
  transcript("cur", sid(3), "/srv/cur", fixtureNow - 10);

  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "for real");
    launches.clear();
    auto results = RebootAllCrashed(bg, dryRun);
    ASSERT_TRUE(results) << results.error().What();
    ASSERT_EQ(results->size(), 3u);
    const std::string collision =
        "collision: ops@a and ops@b both resolve to session " + sid(1) +
        " \u2014 restoring either would put two panes on one conversation; nothing distinguishes them, so "
        "refusing both";
    EXPECT_EQ((*results)[0].Skipped, collision);
    EXPECT_EQ((*results)[1].Skipped, collision);
    const RebootResult& web = (*results)[2];
    EXPECT_EQ(web.Skipped, "");
    EXPECT_EQ(web.Restored, !dryRun);
    EXPECT_EQ(web.SessionUUID, sid(2));
    EXPECT_EQ(web.Dir, "/srv/web");
    EXPECT_EQ(web.Model, "opus");
    EXPECT_EQ(web.Effort, "max");
    EXPECT_EQ(web.BoundBy, "newest-transcript");
    if (dryRun) {
      EXPECT_TRUE(launches.empty());
    } else {
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].Agent, "web");
      EXPECT_EQ(launches[0].ResumeUUID, sid(2));
    }
  }
}

TEST_F(RebootTest, TwoRowsOfOneAgentAreNotACollision) {
  addRows({Record{.Agent = "ops", .ChannelSpawned = "a", .Dir = "/srv/ops", .SpawnedAt = stampAt(fixtureNow - 90),
                  .BootID = "boot-1"},
           Record{.Agent = "ops", .ChannelSpawned = "a", .Dir = "/srv/ops", .SpawnedAt = stampAt(fixtureNow - 80),
                  .BootID = "boot-1"}});
  transcript("ops", sid(1), "/srv/ops", fixtureNow - 10);
  auto results = RebootAllCrashed(bg, false);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].Restored);
  EXPECT_EQ((*results)[0].Skipped, "");
  // The second row finds the agent it names already back up.
  EXPECT_EQ((*results)[1].Skipped, std::string(ErrAlreadyAlive.text));
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(RebootTest, LiveSessionUUIDsReadsEveryAgentPane) {
  livePane("spawn-ops@a", sid(1));
  livePane("spawn-web@b", sid(2));
  alive.insert("spawn-idle@c");  // its pane has no Claude Code session file
  alive.insert("build");         // not an agent session
  EXPECT_THAT(liveSessionUUIDs(bg), ::testing::UnorderedElementsAre(sid(1), sid(2)));
}

}  // namespace
}  // namespace vostrel::spawn
