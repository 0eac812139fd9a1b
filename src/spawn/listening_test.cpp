// Listening candidates over hand-made registries.
#include "spawn/listening.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vostrel::spawn {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// Dereferences the parse result without checking it, so every literal passed here must parse.
base::SystemTime at(const char* text) { return *base::ParseRFC3339(text); }
// Every relative time in these tests is measured from kNow, so results never depend on the real
// clock.
const base::SystemTime kNow = at("2026-12-14T12:00:00Z");

// Sets only the four fields the listening code reads; spawned defaults to empty so most rows test
// session_seen_at alone.
Record row(std::string agent, std::string channel, std::string seen, std::string spawned = "") {
  Record r;
  r.Agent = std::move(agent);
  r.ChannelSpawned = std::move(channel);
  r.SessionSeenAt = std::move(seen);
  r.SpawnedAt = std::move(spawned);
  return r;
}

// The cases trace the fallback: a parsable seen wins, padded or fractional text still parses
// (keeping 500ms), unparsable seen falls back to spawned, +01:00 converts to 09:00Z, and two bad
// or empty values give nullopt.
TEST(RecordEvidenceAt, SeenThenSpawned) {
  struct Case {
    const char* seen;
    const char* spawned;
    std::optional<base::SystemTime> want;
  } cases[] = {
      {"2026-12-01T10:00:00Z", "2026-11-01T10:00:00Z", at("2026-12-01T10:00:00Z")},
      {"  2026-12-01T10:00:00.5Z ", "", at("2026-12-01T10:00:00Z") + 500ms},
      {"yesterday", "2026-11-01T10:00:00Z", at("2026-11-01T10:00:00Z")},
      {"", " 2026-11-01T10:00:00+01:00", at("2026-11-01T09:00:00Z")},
      {"yesterday", "last week", std::nullopt},
      {"", "", std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(recordEvidenceAt(row("a", "c", c.seen, c.spawned)), c.want) << c.seen << " / " << c.spawned;
  }
}

// Dropped here: an empty channel, a blank agent, a live key mapped to true, evidence exactly 30
// days old, and a row with no parsable time. A future time, a key mapped to false and a duplicate
// key with one recent row are kept, and padded names are trimmed into the key.
TEST(ListeningCandidates, Filters) {
  auto ago = [](std::chrono::seconds d) { return base::FormatRFC3339(kNow - d); };
  const auto day = 24h;
  SessionRegistry reg;
  reg.Records = {
      row("recent", "main", ago(1h)),
      row("nochannel", "", ago(1h)),
      row("  ", "main", ago(1h)),
      row("running", "main", ago(1h)),
      row("stopped", "main", ago(1h)),  // live map holds false for it
      row("edge", "main", ago(30 * day)),
      row("inside", "main", ago(30 * day - 1s)),
      row("future", "main", base::FormatRFC3339(kNow + 48h)),
      row("fallback", "main", "garbage", ago(2h)),
      row("nothing", "main", "garbage", "garbage"),
      row("twice", "main", ago(40 * day)),
      row("twice", "main", ago(3h)),
      row(" padded ", " eu.west ", ago(1h)),
  };
  std::map<std::string, bool> live{{"running@main", true}, {"stopped@main", false}};
  EXPECT_EQ(ListeningCandidates(reg, live, kNow),
            (Keys{"fallback@main", "future@main", "inside@main", "padded@eu.west", "recent@main",
                  "stopped@main", "twice@main"}));
  // Records[6] is inside (one second newer than the cutoff) and Records[5] is edge (exactly at
  // it), which shows that the cutoff is strict.
  EXPECT_TRUE(restorable(reg.Records[6], kNow - 30 * day));
  EXPECT_FALSE(restorable(reg.Records[5], kNow - 30 * day));
}

TEST(ListeningCandidates, KeepsTheNewestTwoHundred) {
  SessionRegistry reg;
  // 250 keys, one minute apart, except that k040..k109 share one time.
  // The 140 newest (k110..k249) fit; 60 places remain for the 70 tied keys,
  // and the lower keys win them.
  for (int i = 0; i < 250; ++i) {
    // Keys with i in [40,110) get minute 40, so those 70 keys share a time 260 minutes before
    // kNow; every other key is 300 - i minutes old.
    int minute = i >= 40 && i < 110 ? 40 : i;
    reg.Records.push_back(row(fmt::format("k{:03}", i), "main",
                              base::FormatRFC3339(kNow - std::chrono::minutes(300 - minute))));
  }
  auto keys = ListeningCandidates(reg, {}, kNow);
  ASSERT_EQ(keys.size(), 200u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "k040@main");
  // keys[59] being k099 shows the 60 free places went to k040..k099, so k100..k109 lose the tie.
  EXPECT_EQ(keys[59], "k099@main");
  EXPECT_EQ(keys[60], "k110@main");
  EXPECT_EQ(keys.back(), "k249@main");
  // An empty registry yields nothing, even when the live map names a key.
  EXPECT_TRUE(ListeningCandidates(SessionRegistry{}, {}, kNow).empty());
  EXPECT_TRUE(ListeningCandidates(SessionRegistry{}, {{"a@b", true}}, kNow).empty());
}

}  // namespace
}  // namespace vostrel::spawn
