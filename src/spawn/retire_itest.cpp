// Retire and List against a real, isolated tmux server.
#include <gtest/gtest.h>

#include "spawn/list.h"
#include "spawn/retire.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;

// Each test gets its own isolated tmux server from TmuxSandbox, and the retire waits are cut to 20
// ms so the settle probes finish quickly.
class RealTmux : public ::testing::Test {
 protected:
  testing::TmuxSandbox sb;
  // These are set when the fixture is built, before SetUp shortens the globals, so they hold the
  // values TearDown must put back.
  std::chrono::milliseconds savedGap = settleGap, savedWait = retireExitWait;
  void SetUp() override {
    settleGap = 20ms;
    retireExitWait = 20ms;
  }
  void TearDown() override {
    settleGap = savedGap;
    retireExitWait = savedWait;
  }
};

TEST_F(RealTmux, RetireEndsOnlyTheNamedSession) {
  // "spawn-ops@eu" is a prefix of its neighbour's name.
  sb.NewSession("spawn-ops@eu");
  sb.NewSession("spawn-ops@eu_west");
  // The first pass asks Claude Code to exit and the second skips that with force. Each pass must
  // end only the exact session and leave the neighbour with the longer name running.
  for (bool force : {false, true}) {
    if (force) sb.NewSession("spawn-ops@eu");
    auto [res, err] = Retire(base::Context::Background(), "ops", "eu", force);
    // A true status means the names passed the check; tmux failures appear only in the Result.
    EXPECT_TRUE(err);
    EXPECT_EQ(res.Outcome, Outcome::Gone) << res.Message;
    EXPECT_EQ(res.Message, "retired spawn-ops@eu");
    EXPECT_EQ(res.ExitCode, 0);
    EXPECT_FALSE(res.Alive);
    EXPECT_FALSE(sb.HasSession("spawn-ops@eu"));
    EXPECT_TRUE(sb.HasSession("spawn-ops@eu_west"));
  }
  // Now absent, while its neighbour still runs.
  auto [res, err] = Retire(base::Context::Background(), "ops", "eu", false);
  // When the session is absent before any action, the exit code is 1 and the message names
  // agent@channel instead of the session.
  EXPECT_EQ(res.Outcome, Outcome::AlreadyGone);
  EXPECT_EQ(res.Message, "No tmux session for ops@eu");
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_TRUE(sb.HasSession("spawn-ops@eu_west"));
}

TEST_F(RealTmux, RetireWithoutServerIsAlreadyGone) {
  auto [res, err] = Retire(base::Context::Background(), "ops", "eu", false);
  EXPECT_EQ(res.Outcome, Outcome::AlreadyGone);
  EXPECT_EQ(res.Session, "spawn-ops@eu");
}

// The expected rows are only the "spawn-" sessions, so "build" is left out. Their channels come
// back with "_" decoded to ".", and a name without "@" gives an empty channel.
TEST_F(RealTmux, ListShowsAgentSessions) {
  auto none = List(base::Context::Background());
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  sb.NewSession("spawn-ops@eu_west");
  sb.NewSession("spawn-solo");
  sb.NewSession("build");
  auto rows = List(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 2u);
  std::map<std::string, Agent> bySession;
  for (auto& r : *rows) bySession[r.Session] = r;
  ASSERT_TRUE(bySession.count("spawn-ops@eu_west"));
  ASSERT_TRUE(bySession.count("spawn-solo"));
  EXPECT_EQ(bySession["spawn-ops@eu_west"].Agent, "ops");
  EXPECT_EQ(bySession["spawn-ops@eu_west"].Channel, "eu.west");
  EXPECT_EQ(bySession["spawn-solo"].Channel, "");
  auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto& r : *rows) {
    EXPECT_GT(r.CreatedUnix, nowUnix - 600);
    EXPECT_LE(r.CreatedUnix, nowUnix + 5);
  }
}

}  // namespace
}  // namespace vostrel::spawn
