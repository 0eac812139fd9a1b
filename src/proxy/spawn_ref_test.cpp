/*
 * Unit tests for detectTmuxSpawnRef and the spawnAgentFromRef and spawnChannelFromRef splitters,
 * with the environment taken from a map and the tmux call replaced by a lambda, so no tmux server
 * runs. The cases pin which reported session names yield a reference, and that the runner is
 * called only when both tmux variables are present.
 */
#include "proxy/spawn_ref.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"

namespace vostrel::proxy {
namespace {

// A name missing from the map reads as the empty string.
envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

const std::map<std::string, std::string> kInPane = {{"TMUX", "/tmp/tmux-1/default,1,0"},
                                                    {"TMUX_PANE", "%3"}};

TEST(DetectTmuxSpawnRef, DecodesTheSessionNameTmuxReports) {
  struct tc {
    std::string output;
    std::string want;
  };
  const tc cases[] = {
      {"spawn-ops@eu_west\n", "ops@eu.west"},
      {"spawn-my_agent@a_b_c", "my_agent@a.b.c"},
      {"  spawn-tunnel-designer \n", "tunnel-designer"},
      {"spawn-a@b@c_d", "a@b@c.d"},
      {"spawn-ops@", "ops@"},
      {"spawn-", ""},
      {"spawn-\n", ""},
      {"main", ""},
      {"myspawn-ops@x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto run = [&](const base::Context& ctx) -> base::Result<std::string> {
      // Every run must carry a deadline, so a hung tmux can be cut off.
      EXPECT_TRUE(ctx.Deadline().has_value());
      return c.output;
    };
    EXPECT_EQ(detectTmuxSpawnRef(envOf(kInPane), run), c.want) << base::Quote(c.output);
  }
}

TEST(DetectTmuxSpawnRef, NoReferenceWithoutBothTmuxVariablesOrWhenTmuxFails) {
  int runs = 0;
  auto run = [&](const base::Context&) -> base::Result<std::string> {
    ++runs;
    return std::string("spawn-ops@chan");
  };
  EXPECT_EQ(detectTmuxSpawnRef(envOf({{"TMUX", "/tmp/s,1,0"}}), run), "");
  EXPECT_EQ(detectTmuxSpawnRef(envOf({{"TMUX_PANE", "%1"}}), run), "");
  EXPECT_EQ(detectTmuxSpawnRef(envOf({}), run), "");
  // Missing either variable returns before tmux is run at all.
  EXPECT_EQ(runs, 0);

  auto failing = [&](const base::Context&) -> base::Result<std::string> {
    ++runs;
    return base::Fail(base::Error("exit status 1"));
  };
  // A failed run gives no reference rather than an error, and it is run exactly once.
  EXPECT_EQ(detectTmuxSpawnRef(envOf(kInPane), failing), "");
  EXPECT_EQ(runs, 1);
}

TEST(SpawnRefParts, SplitAtTheFirstAtAndTrimmed) {
  struct tc {
    std::string ref, agent, channel;
  };
  // The split is at the first "@", with both halves trimmed. A ref without "@" has neither an
  // agent nor a channel.
  const tc cases[] = {
      {"ops@eu.west", "ops", "eu.west"},
      {" ops @ eu.west ", "ops", "eu.west"},
      {"a@b@c", "a", "b@c"},
      {"@chan", "", "chan"},
      {"ops@", "ops", ""},
      {"solo", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spawnAgentFromRef(c.ref), c.agent) << c.ref;
    EXPECT_EQ(spawnChannelFromRef(c.ref), c.channel) << c.ref;
  }
}

}  // namespace
}  // namespace vostrel::proxy
