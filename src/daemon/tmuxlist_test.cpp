#include "daemon/tmuxlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace vostrel::daemon {
namespace {

TEST(ClassifyHasSession, Table) {
  struct Case {
    std::string output;
    bool ok, gone, definite;
  };
  std::vector<Case> cases = {
      {"", true, false, true},
      {"can't find session: =spawn-ops@dev", false, true, true},
      {"Can't Find Session spawn-ops", false, true, true},
      {"no such session", false, true, true},
      {"session not found: spawn-ops", false, true, true},
      {"no server running on /tmp/tmux-501/default", false, true, true},
      {"error connecting to /tmp/tmux-501/default (No such file or directory)", false, true, true},
      {"error connecting to /tmp/tmux-501/default (Permission denied)", false, false, false},
      {"tmux not found on PATH", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    goneProbe p = classifyHasSession(c.output, c.ok);
    EXPECT_EQ(p.gone, c.gone) << c.output;
    EXPECT_EQ(p.definite, c.definite) << c.output;
  }
}

TEST(ClassifyTmuxList, Table) {
  using Keys = std::optional<std::vector<std::string>>;
  struct Case {
    std::string output;
    bool ok;
    Keys want;
  };
  std::vector<Case> cases = {
      {"spawn-ops@eu_west\nscratch\n  spawn-ada  \nspawn-\nmyspawn-x\r\nspawn-bob@dev\r\n", true,
       Keys({"ops@eu.west", "ada", "bob@dev"})},
      {"", true, Keys(std::vector<std::string>{})},
      {"no server running on /tmp/tmux-501/default", false, Keys(std::vector<std::string>{})},
      {"error connecting to /tmp/tmux-501/default (No such file or directory)", false,
       Keys(std::vector<std::string>{})},
      {"spawn-ops@dev", false, std::nullopt},
      {"server exited unexpectedly", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyTmuxList(c.output, c.ok), c.want) << c.output;
}

TEST(MissingSocket, Table) {
  struct Case {
    std::string output, want;
  };
  std::vector<Case> cases = {
      {"error connecting to /tmp/tmux-501/default (No such file or directory)", "/tmp/tmux-501/default"},
      {"error connecting to /Users/a b/tmux (x)/default (No such file or directory)\n",
       "/Users/a b/tmux (x)/default"},
      {"error connecting to /tmp/tmux-501/default (Permission denied)", ""},
      {"no server running on /tmp/tmux-501/default", ""},
      {"error connecting to (No such file or directory)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(missingSocket(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace vostrel::daemon
