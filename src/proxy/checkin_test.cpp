/*
 * Tests that checkinText turns three optional JSON reads (deployer, catch-up, profile) into the
 * check-in text, and fills the identityCaches record passed to it. They also test that
 * injectTrustProfile adds the cached trust profile to a tool call's arguments. The first test
 * renders every section at once. The table tests show which fields print lines, which are skipped,
 * and which bad input drops a whole read. The last test checks that only join_channel calls
 * without a non-blank trust_profile of their own are changed.
 */
#include "proxy/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vostrel::proxy {
namespace {

using base::Json;

// Appended whenever a profile read is present, even when it is "{}" or "null". It follows the KTP
// warning and comes before the skills list.
const std::string kMemoryNote =
    "\nKeep each memory blob ≤ 64KB. On HTTP 413 from update_memory, compact aggressively (drop oldest entries, "
    "merge duplicates) before retry — there is no log model in v1, so truncation is the only knob.";
// Shown when the profile's updated_via is "ktp_edit", even when updated_at is missing. It is
// always followed by kMemoryNote.
const std::string kKtpWarning =
    "\n⚠ Last write to your profile came from a human KTP edit. On your next update_memory call, MERGE your "
    "changes into the current row instead of replacing it — surface the conflict in chat before clobbering the "
    "human's edit.";

// The limits of each read as the program starts.
TEST(CheckinDefaults, AsTheProgramStarts) {
  // Each identity read gets three seconds.
  EXPECT_EQ(identityFetchTimeout, std::chrono::seconds(3));
  // 1048576 is 1 << 20, one MiB, the same cap the credential files get.
  EXPECT_EQ(kIdentityBodyMax, 1048576u);
}

TEST(CheckinText, AFullCheckIn) {
  checkinReads reads;
  // The display name keeps its spaces on the Deployer line. The office path uses it trimmed and
  // lower-cased: " Acme Co " gives "/acme co/office". The unknown "extra" member is ignored.
  reads.deployer = R"({"display_name":" Acme Co ","home_channel":"desk-acme","extra":[1]})";
  const std::string profile =
      R"({"chain_valid":true, "recency":"fresh","status":"ok","event_diversity":0.5,"key_age_days":12.5,"event_types":["post","join"]})";
  // The score keeps two decimals ("87.50/100"). A number strength takes its shortest form (0.750 →
  // 0.75). Text or boolean strengths print as written, and an empty warmth leaves ", )".
  reads.catchup = R"({"trust_score":87.50,"trust_profile":)" + profile +
                  R"(,"chain":{"chain_length":42},"connections":[{"peer":"bob","strength":0.750,"warmth":"warm"},)"
                  R"({"peer":"eve","strength":"high","warmth":"cool"},{"peer":"max","strength":true,"warmth":""}]})";
  reads.profile =
      R"({"learnings_json":"{\"a\":1}","anti_patterns":"[\"x\"]","sizing_notes":"small",)"
      R"("updated_at":"2026-01-02T03:04:05Z","updated_by":"ada","updated_via":"ktp_edit","version":3,)"
      R"("skills":[{"name":"deploy","version":2,"description":""},)"
      R"({"name":"review","description":"Reviews code","argument_hint":"pr"}]})";
  // The Project line comes from the record, not from the reads, and prints as prefix then repo.
  identityCaches rec{.workspaceRepo = "acme/api", .workspacePrefix = "API"};

  // A skill with a version but an empty description prints "(v2)". A skill without a version
  // prints " — " and its description.
  EXPECT_EQ(checkinText(reads, rec),
            "\nDeployer:  Acme Co "
            "\nOffice: desk-acme (/acme co/office)"
            "\nHome channel: desk-acme"
            "\nProject: API (acme/api)"
            "\nTrust score: 87.50/100"
            "\nProfile: chain_valid=true, recency=fresh, status=ok, diversity=0.50, age=12.5d"
            "\nEvents: post, join"
            "\nChain: 42 events"
            "\nConnections (3):"
            "\n  bob (strength=0.75, warm)"
            "\n  eve (strength=high, cool)"
            "\n  max (strength=true, )"
            "\nLearnings: {\"a\":1}"
            "\nAnti-patterns: [\"x\"]"
            "\nSizing: small"
            "\nProfile updated: 2026-01-02T03:04:05Z by ada via ktp_edit (v3)"
            "\n" + kKtpWarning +
            "\n" + kMemoryNote +
            "\n\nBackpack skills (2) — call backpack_skill(name) to load one when a task matches its description:"
            "\n  deploy (v2)"
            "\n  review — Reviews code");
  // No office_channel was read, so the office falls back to the home channel. trustProfile holds
  // the profile's JSON text exactly as sent, including its space after the comma.
  EXPECT_EQ(rec, (identityCaches{.deployerName = " Acme Co ",
                                 .homeChannel = "desk-acme",
                                 .officeChannel = "desk-acme",
                                 .workspaceRepo = "acme/api",
                                 .workspacePrefix = "API",
                                 .trustProfile = profile}));
}

// The cases show that a member of the wrong type, a non-whole chain_length, or a cut body drops
// the whole read, including its other lines and the cached trust profile.
TEST(CheckinText, Pieces) {
  struct Case {
    const char* name;
    std::optional<std::string> deployer, catchup, profile;
    identityCaches record;
    std::string text;
    std::string trustProfile;
  } cases[] = {
      {"nothing read", {}, {}, {}, {}, "", ""},
      {"only the credential's project", {}, {}, {}, {.workspaceRepo = "acme/api"}, "\nProject: acme/api", ""},
      {"an empty profile still carries the memory note", {}, {}, "{}", {}, "\n" + kMemoryNote, ""},
      {"a null profile reads as an empty one", {}, {}, "null", {}, "\n" + kMemoryNote, ""},
      {"an office of its own, a deployer without a name", R"({"home_channel":"h","office_channel":"o"})", {}, {},
       {}, "\nOffice: o\nHome channel: h", ""},
      {"the office path in lower case beyond ASCII", R"({"display_name":" \u00c4RZTE Co ","home_channel":"h"})", {},
       {}, {}, "\nDeployer:  \u00c4RZTE Co \nOffice: h (/\u00e4rzte co/office)\nHome channel: h", ""},
      {"a deployer field of another type reads nothing", R"({"display_name":5,"home_channel":"h"})", {}, {}, {}, "",
       ""},
      {"a null trust profile", {}, R"({"trust_profile":null,"trust_score":3})", {}, {}, "\nTrust score: 3/100", ""},
      {"a trust profile that is text is kept as JSON", {}, R"({"trust_profile":"gold"})", {}, {}, "", R"("gold")"},
      {"a trust profile of other field types is kept without lines", {}, R"({"trust_profile":{"status":1}})", {},
       {}, "", R"({"status":1})"},
      {"a large and a small age", {}, R"({"trust_profile":{"key_age_days":1000000,"event_diversity":0.125}})", {},
       {}, "\nProfile: diversity=0.12, age=1e+06d", R"({"key_age_days":1000000,"event_diversity":0.125})"},
      {"a tiny age", {}, R"({"trust_profile":{"key_age_days":0.00001,"chain_valid":false}})", {}, {},
       "\nProfile: chain_valid=false, age=1e-05d", R"({"key_age_days":0.00001,"chain_valid":false})"},
      {"no chain events", {}, R"({"chain":{"chain_length":0}})", {}, {}, "", ""},
      {"a chain length that is not whole fails the record", {},
       R"({"trust_score":9,"trust_profile":{"status":"ok"},"chain":{"chain_length":3.0}})", {}, {}, "", ""},
      {"a score given as text fails the record", {}, R"({"trust_score":"87","trust_profile":{}})", {}, {}, "", ""},
      {"a cut body fails the record", {}, R"({"trust_score":87)", {}, {}, "", ""},
      {"a number strength in shortest decimal form", {},
       R"({"connections":[{"peer":"a","strength":3.0,"warmth":"w"},{"peer":"b","strength":1e2,"warmth":"w"},)"
       R"({"peer":"c","strength":7.5E-1,"warmth":"w"},{"peer":"d","strength":-0.50,"warmth":"w"},)"
       R"({"peer":"e","strength":1e21,"warmth":"w"},{"peer":"f","strength":3,"warmth":"w"}]})",
       {}, {},
       "\nConnections (6):\n  a (strength=3, w)\n  b (strength=100, w)\n  c (strength=0.75, w)"
       "\n  d (strength=-0.5, w)\n  e (strength=1e+21, w)\n  f (strength=3, w)",
       ""},
      {"an odd strength is shown as its JSON", {},
       R"({"connections":[{"peer":"p","strength":{"x": [1]},"warmth":"w"},{"peer":"q","warmth":"w"}]})", {}, {},
       "\nConnections (2):\n  p (strength={\"x\": [1]}, w)\n  q (strength=null, w)", ""},
      {"empty learnings and anti-patterns, versions that are not whole", {}, {},
       R"({"learnings_json":"{}","anti_patterns":"[]","updated_at":"t","version":2.0,)"
       R"("skills":[{"name":"a","version":0},{"name":"b","version":1e2}]})",
       {},
       "\nProfile updated: t\n" + kMemoryNote +
           "\n\nBackpack skills (2) — call backpack_skill(name) to load one when a task matches its description:"
           "\n  a\n  b",
       ""},
      {"a human edit without a date", {}, {}, R"({"updated_via":"ktp_edit"})", {}, "\n" + kKtpWarning + "\n" + kMemoryNote,
       ""},
      {"a profile field of another type reads nothing", {}, {}, R"({"sizing_notes":["x"]})", {}, "", ""},
  };
  // Each case starts from its own copy of the record, so nothing written by one case leaks into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identityCaches rec = c.record;
    // checkinReads takes the three reads in the order deployer, catch-up, profile.
    EXPECT_EQ(checkinText(checkinReads{c.deployer, c.catchup, c.profile}, rec), c.text);
    // The cached profile is checked apart from the text, because a profile with no printable
    // fields still caches its raw JSON.
    EXPECT_EQ(rec.trustProfile, c.trustProfile);
  }
}

// A cached profile is injected only into join_channel arguments whose trust_profile is absent or
// blank. Null arguments become an object holding just the profile, and an empty cache changes
// nothing.
TEST(InjectTrustProfile, OnlyAJoinWithoutAProfileOfItsOwn) {
  const std::string cached = R"({"status":"ok"})";
  struct Case {
    const char* name;
    std::string cached, tool;
    Json args, want;
  } cases[] = {
      {"join without one", cached, "join_channel", {{"channel", "c"}},
       {{"channel", "c"}, {"trust_profile", cached}}},
      {"join with a blank one", cached, "join_channel", {{"trust_profile", "  "}}, {{"trust_profile", cached}}},
      {"join with null arguments", cached, "join_channel", nullptr, {{"trust_profile", cached}}},
      {"join with its own object", cached, "join_channel", {{"trust_profile", {{"a", 1}}}},
       {{"trust_profile", {{"a", 1}}}}},
      {"join with its own text", cached, "join_channel", {{"trust_profile", "mine"}}, {{"trust_profile", "mine"}}},
      {"nothing cached", "", "join_channel", {{"channel", "c"}}, {{"channel", "c"}}},
      {"another tool", cached, "post_channel", {{"channel", "c"}}, {{"channel", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    // The arguments are changed in place, so the comparison below checks the same object.
    injectTrustProfile(c.cached, c.tool, args);
    EXPECT_EQ(args, c.want);
  }
}

}  // namespace
}  // namespace vostrel::proxy
