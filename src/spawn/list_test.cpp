// The session list from scripted tmux answers: decoding, the failures that
// list nothing, and malformed rows.
#include "spawn/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spawn/session.h"

namespace vostrel::spawn {
namespace {

// Covers trimming of both halves, splitting at the first separator only, and rejection of a zero,
// negative, non-numeric, trailing-junk or int64-overflowing time, of a blank name and of a row
// with no separator.
TEST(ParseSessionLine, Table) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    std::int64_t created;
  } cases[] = {
      {"1700000000|:|spawn-ops@eu_west", true, "spawn-ops@eu_west", 1700000000},
      {" 12 |:| spaced name ", true, "spaced name", 12},
      {"5|:|a|:|b", true, "a|:|b", 5},
      {"0|:|spawn-x", false, "", 0},
      {"-3|:|spawn-x", false, "", 0},
      {"abc|:|spawn-x", false, "", 0},
      {"12x|:|spawn-x", false, "", 0},
      {"99999999999999999999|:|spawn-x", false, "", 0},
      {"12|:|   ", false, "", 0},
      {"12 spawn-x", false, "", 0},
  };
  for (auto& c : cases) {
    auto r = parseSessionLine(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->created, c.created);
  }
}

// Swaps the shared tmuxRun for a lambda that records its arguments and returns one fixed answer;
// TearDown puts the saved runner back so later tests see the original.
class ListTest : public ::testing::Test {
 protected:
  TmuxRunner saved = tmuxRun;
  std::vector<std::string> seenArgs;
  void answer(TmuxOutput out) {
    // out is captured by value, so the scripted answer outlives the answer() call that set it.
    tmuxRun = [this, out](const base::Context&, const std::vector<std::string>& args) {
      seenArgs = args;
      return out;
    };
  }
  void TearDown() override { tmuxRun = saved; }
};

TEST_F(ListTest, DecodesAgentSessionsOnly) {
  answer({"100|:|spawn-ops@eu_west\n\n  200|:|build \n300|:|spawn-solo\n400|:|spawn-a@b@c_d", 0, std::nullopt});
  auto rows = List(base::Context::Background());
  ASSERT_TRUE(rows);
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"list-sessions", "-F", "#{session_created}|:|#{session_name}"}));
  ASSERT_EQ(rows->size(), 3u);
  auto& r = *rows;
  EXPECT_EQ(r[0].Agent, "ops");
  EXPECT_EQ(r[0].Channel, "eu.west");
  EXPECT_EQ(r[0].Session, "spawn-ops@eu_west");
  EXPECT_EQ(r[0].CreatedUnix, 100);
  EXPECT_TRUE(r[0].Alive);
  EXPECT_EQ(r[1].Agent, "solo");
  EXPECT_EQ(r[1].Channel, "");
  EXPECT_EQ(r[1].CreatedUnix, 300);
  EXPECT_EQ(r[2].Agent, "a");
  EXPECT_EQ(r[2].Channel, "b@c.d");
}

// A server-less exit 1, ErrTmuxNotFound and empty output each yield a successful, empty list
// rather than an error.
TEST_F(ListTest, NothingRunningListsNothing) {
  struct Case {
    const char* name;
    TmuxOutput out;
  } cases[] = {
      {"no server", {"no server running on /tmp/tmux-1/default", 1, std::nullopt}},
      {"tmux missing", {"", -1, base::Error(ErrTmuxNotFound)}},
      {"empty output", {"", 0, std::nullopt}},
  };
  for (auto& c : cases) {
    answer(c.out);
    auto rows = List(base::Context::Background());
    ASSERT_TRUE(rows) << c.name;
    EXPECT_TRUE(rows->empty()) << c.name;
  }
}

// Any runner error other than ErrTmuxNotFound reaches the caller with its message unchanged.
TEST_F(ListTest, RunnerFailureIsAnError) {
  answer({"exec format error", -1, base::Error("exec format error")});
  auto rows = List(base::Context::Background());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().What(), "exec format error");
}

// The valid first row is not returned: the zero-time row fails the listing, and the message quotes
// it trimmed, without its surrounding blanks.
TEST_F(ListTest, MalformedRowFailsTheWholeListing) {
  answer({"100|:|spawn-ops\n 0|:|spawn-bad \n300|:|spawn-solo", 0, std::nullopt});
  auto rows = List(base::Context::Background());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().What(),
            "tmux list-sessions row does not match the requested -F format "
            "\"#{session_created}|:|#{session_name}\": \"0|:|spawn-bad\"");
}

}  // namespace
}  // namespace vostrel::spawn
