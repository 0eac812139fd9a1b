// The start-up tasks with replaced slots: what fleet rehydration and the
// coordinator restore log for each outcome.
#include "daemon/rehydrate.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/test_helpers.h"
#include "spawn/registry.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Results = base::Result<std::vector<spawn::RebootResult>>;

const base::Context bg = base::Context::Background();

// The messages of the captured lines, without prefix and time stamp.
std::vector<std::string> messages(const testhelp::LogCapture& log) {
  std::vector<std::string> out;
  for (auto line : log.Lines()) {
    constexpr std::string_view prefix = "[vostreld] 2";  // the date follows the prefix
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    line.erase(0, std::string_view("[vostreld] yyyy/mm/dd hh:mm:ss ").size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

spawn::RebootResult result(std::string agent, std::string skipped, bool restored, std::string id = "") {
  spawn::RebootResult r;
  r.Agent = std::move(agent);
  r.Channel = "c";
  r.Skipped = std::move(skipped);
  r.Restored = restored;
  r.SessionUUID = std::move(id);
  return r;
}

class RehydrateTest : public ::testing::Test {
 protected:
  config cfg;
  int sweeps = 0;
  decltype(rebootAllCrashedFn) savedSweep = rebootAllCrashedFn;
  decltype(consumeBootEpochFn) savedEpoch = consumeBootEpochFn;
  decltype(coordinateFn) savedCoordinate = coordinateFn;
  std::chrono::milliseconds savedLimit = coordinatorRestoreLimit;

  void TearDown() override {
    rebootAllCrashedFn = savedSweep;
    consumeBootEpochFn = savedEpoch;
    coordinateFn = savedCoordinate;
    coordinatorRestoreLimit = savedLimit;
  }
};

TEST_F(RehydrateTest, FleetOutcomes) {
  struct Case {
    std::string name;
    bool changed;
    Results results;
    std::vector<std::string> lines;
  };
  const std::string start = "rehydrate: boot epoch changed to boot-9 \u2014 restoring the crashed fleet (VSR-928)";
  std::vector<Case> cases = {
      {"same boot", false, Results{}, {}},
      {"sweep fails", true, base::Fail(base::Error("registry is corrupt (/x): bad")),
       {start, "rehydrate: sweep failed (registry is corrupt (/x): bad) \u2014 run `vostrel reboot --all-crashed` to retry"}},
      {"nothing crashed", true, Results{std::vector<spawn::RebootResult>{}},
       {start, "rehydrate: no crashed agents to restore"}},
      {"mixed", true,
       Results{std::vector<spawn::RebootResult>{result("ops", "", true, "sid-1"),
                                                 result("web", "no transcript found", false),
                                                 result("odd", "collision: odd@c and x@c", true)}},
       {start, "rehydrate: restored ops@c on session sid-1", "rehydrate: SKIPPED web@c \u2014 no transcript found",
        "rehydrate: SKIPPED odd@c \u2014 collision: odd@c and x@c", "rehydrate: 1 restored, 2 skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sweeps = 0;
    consumeBootEpochFn = [&] { return std::pair<bool, std::string>{c.changed, "boot-9"}; };
    rebootAllCrashedFn = [&](const base::Context& ctx) {
      ++sweeps;
      EXPECT_TRUE(ctx.Deadline().has_value());
      return c.results;
    };
    testhelp::LogCapture log;
    rehydrateFleet(bg, cfg);
    EXPECT_THAT(messages(log), ElementsAreArray(c.lines));
    EXPECT_EQ(sweeps, c.changed ? 1 : 0);
  }
}

// A launch's reason carries what claude printed last: its secrets never
// reach the log.
TEST_F(RehydrateTest, SecretsInAReasonOrTheCoordinatorsOutputAreRedacted) {
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "-AbCdEf12AA";
  const std::string jwt = testhelp::jwtExpiringAt(4102444800);
  const std::string words = "Its last lines: Invalid API key " + key + " | Authorization: Bearer tok.en_123-2YotnFZFEjr1z | " + jwt;
  consumeBootEpochFn = [] { return std::pair<bool, std::string>{true, "boot-9"}; };
  rebootAllCrashedFn = [&](const base::Context&) {
    return Results{std::vector<spawn::RebootResult>{result("ops", "restore failed: " + words, false)}};
  };
  testhelp::LogCapture log;
  rehydrateFleet(bg, cfg);
  testing::TempDir bin;
  testhelp::writeFile(bin.Join("vostrel"), "#!/bin/sh\n");
  std::filesystem::permissions(bin.Join("vostrel"), std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.Path().c_str());
  coordinateFn = [&](const base::Context&, const std::string&) { return cmdResult{"refresh\n" + words + "\n", 1}; };
  restoreCoordinator(bg, cfg);

  const std::string redacted =
      "Its last lines: Invalid API key [REDACTED] | Authorization: Bearer [REDACTED] | [REDACTED-JWT]";
  EXPECT_THAT(messages(log), ::testing::Contains("rehydrate: SKIPPED ops@c \u2014 restore failed: " + redacted));
  EXPECT_THAT(messages(log), ::testing::Contains(HasSubstr("coordinator restore failed (exit 1) \u2014 " + redacted)));
  for (const auto& line : log.Lines()) {
    for (const std::string& secret : {key.substr(0, 20), std::string("tok.en_123"), jwt.substr(0, 24)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(RehydrateTest, OncePerBootOfTheMachine) {
  testing::TempDir dir;
  auto savedFile = spawn::lastBootFile;
  auto savedBoot = spawn::bootID;
  spawn::lastBootFile = dir.Join("last_boot");
  spawn::bootID = [] { return std::optional<std::string>("boot-2"); };
  testhelp::writeFile(spawn::lastBootFile, "boot-1\n");
  rebootAllCrashedFn = [&](const base::Context&) {
    ++sweeps;
    return Results{std::vector<spawn::RebootResult>{}};
  };
  {
    testhelp::LogCapture log;
    rehydrateFleet(bg, cfg);  // first start after the reboot
    rehydrateFleet(bg, cfg);  // the daemon restarted within the same boot
    EXPECT_EQ(log.Count("boot epoch changed to boot-2"), 1);
  }
  spawn::lastBootFile = savedFile;
  spawn::bootID = savedBoot;
  EXPECT_EQ(sweeps, 1);
}

TEST(LastLineTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "(no output)"},
      {" \n\t\n", "(no output)"},
      {"one", "one"},
      {"first\n  coordinator up: ops  \n\n\n", "coordinator up: ops"},
      {"a\n \nb\r\n", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLine(c.in), c.want) << c.in;
}

TEST_F(RehydrateTest, CoordinatorOutcomes) {
  testing::TempDir bin;
  testhelp::writeFile(bin.Join("vostrel"), "#!/bin/sh\n");
  std::filesystem::permissions(bin.Join("vostrel"), std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.Path().c_str());
  coordinatorRestoreLimit = std::chrono::milliseconds(30);

  struct Case {
    std::string name;
    std::function<cmdResult(const base::Context&)> run;
    std::string want;
  } cases[] = {
      {"ok", [](const base::Context&) { return cmdResult{"starting\ncoordinator ops is up\n\n", 0}; },
       "coordinator restore: ok \u2014 coordinator ops is up"},
      {"fails silently", [](const base::Context&) { return cmdResult{"", 1}; },
       "coordinator restore failed (exit 1) \u2014 (no output)\n  the box is still usable: dispatch is up, and "
       "`vostrel coordinate` will report the cause"},
      {"outlives its limit",
       [](const base::Context& ctx) {
         ctx.SleepFor(std::chrono::hours(1));
         return cmdResult{"partial", -1};
       },
       "coordinator restore timed out after 30ms \u2014 run `vostrel coordinate` to see why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string gotCli;
    coordinateFn = [&](const base::Context& ctx, const std::string& cli) {
      gotCli = cli;
      return c.run(ctx);
    };
    testhelp::LogCapture log;
    restoreCoordinator(bg, cfg);
    EXPECT_THAT(messages(log), ElementsAre(c.want));
    EXPECT_EQ(gotCli, bin.Join("vostrel"));
  }
}

TEST_F(RehydrateTest, CoordinatorWithoutTheCLI) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.Path().c_str());
  bool ran = false;
  coordinateFn = [&](const base::Context&, const std::string&) {
    ran = true;
    return cmdResult{};
  };
  testhelp::LogCapture log;
  restoreCoordinator(bg, cfg);
  EXPECT_THAT(messages(log),
              ElementsAre("coordinator restore skipped: vostrel CLI not found next to vostreld or on PATH"));
  EXPECT_FALSE(ran);
}

TEST(RehydrateLimitTest, CoordinatorLimitPrintsAsTwoMinutes) {
  EXPECT_EQ(base::FormatDuration(coordinatorRestoreLimit), "2m0s");
}

}  // namespace
}  // namespace vostrel::daemon
