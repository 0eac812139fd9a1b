/*
 * Drives deathWatchStep through a table of baselines, listings and probe answers, checking the
 * next baseline, the keys reported and the keys probed, and checks that a failed listing between
 * two good ones still lets the later pass report a vanished key.
 */
#include "daemon/deathwatch.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vostrel::daemon {
namespace {

using Keys = std::optional<std::vector<std::string>>;

// Probes answer from a table and remember what they were asked.
struct Prober {
  std::map<std::string, goneProbe> answers;
  std::vector<std::string> asked;
  goneProbe operator()(const std::string& key) {
    asked.push_back(key);
    auto it = answers.find(key);
    // A key with no answer in the table is definitely gone, so by default a vanished key is
    // reported.
    return it == answers.end() ? goneProbe{true, true} : it->second;
  }
};

TEST(DeathWatchStep, ReportsOnlyDefinitelyGoneKeysAndMovesOn) {
  struct Case {
    const char* name;
    keySet baseline;
    Keys current;
    std::map<std::string, goneProbe> answers;
    keySet wantBaseline;
    std::vector<std::string> wantGone, wantAsked;
  };
  std::vector<Case> cases = {
      {"first pass only sets the baseline", {}, Keys({"a", "b"}), {}, {"a", "b"}, {}, {}},
      {"vanished and confirmed", {"a", "b"}, Keys({"a"}), {}, {"a"}, {"b"}, {"b"}},
      {"indefinite probe: dropped unreported",
       {"a", "b"},
       Keys({"a"}),
       {{"b", {false, false}}},
       {"a"},
       {},
       {"b"}},
      {"probe finds it: not reported",
       {"a", "b"},
       Keys({"a"}),
       {{"b", {false, true}}},
       {"a"},
       {},
       {"b"}},
      {"gone but not definite",
       {"b"},
       Keys(std::vector<std::string>{}),
       {{"b", {true, false}}},
       {},
       {},
       {"b"}},
      {"listing failed: baseline kept, nothing probed",
       {"a", "b"},
       std::nullopt,
       {},
       {"a", "b"},
       {},
       {}},
      {"new keys are not probed", {"a"}, Keys({"a", "c"}), {}, {"a", "c"}, {}, {}},
  };
  for (const auto& c : cases) {
    Prober p{c.answers, {}};
    // std::ref makes the std::function call this Prober instead of its own copy, so the asked list
    // can be checked afterwards.
    deathStep got = deathWatchStep(c.baseline, c.current, std::ref(p));
    EXPECT_EQ(got.baseline, c.wantBaseline) << c.name;
    EXPECT_EQ(got.gone, c.wantGone) << c.name;
    EXPECT_EQ(p.asked, c.wantAsked) << c.name;
  }
}

// The first pass records a and b, the failed listing keeps them, and the third pass reports b
// because it was still in the baseline.
TEST(DeathWatchStep, AFailedListingKeepsTheOldBaselineForTheNextPass) {
  Prober p;
  keySet base = deathWatchStep({}, Keys({"a", "b"}), std::ref(p)).baseline;
  base = deathWatchStep(base, std::nullopt, std::ref(p)).baseline;
  deathStep third = deathWatchStep(base, Keys({"a"}), std::ref(p));
  EXPECT_EQ(third.gone, std::vector<std::string>{"b"});
  EXPECT_EQ(third.baseline, keySet{"a"});
}

}  // namespace
}  // namespace vostrel::daemon
