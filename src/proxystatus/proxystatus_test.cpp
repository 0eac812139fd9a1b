/*
 * Unit tests of the probe's pure parts: the limits and post timings the program starts with, how
 * version text reads as major, minor and patch, how far apart two versions count, and which notice
 * stalenessNotice chooses, including how it escapes and bounds the server's text.
 */
#include "proxystatus/proxystatus.h"

#include <chrono>

#include <gtest/gtest.h>

#include "proxystatus/post.h"

namespace vostrel::proxystatus {
namespace {

// The probe's limits and the retried posts' timings as the program starts.
TEST(StatusDefaults, AsTheProgramStarts) {
  using std::chrono::milliseconds;
  // probeTimeout is a mutable global that other tests lower, so this holds only while every such
  // test puts the old value back.
  EXPECT_EQ(probeTimeout, milliseconds(5000));
  EXPECT_EQ(kProbeBodyMax, 1048576u);
  EXPECT_EQ(postAttempts, 3);
  EXPECT_EQ(postAttemptTimeout, milliseconds(2000));
  EXPECT_EQ(postFirstPause, milliseconds(150));
}

TEST(Semver, ReadsLikeTheServiceWritesIt) {
  struct Case {
    const char* text;
    semver want;
  } cases[] = {
      {"2.198.0", {2, 198, 0}},       {"v2.200.0-rc1", {2, 200, 0}}, {" v3.1.4 ", {3, 1, 4}},
      {"2.198", {2, 198, 0}},         {"2", {2, 0, 0}},              {"2.x.7", {2, 0, 7}},
      {"2.1.9.9", {2, 1, 9}},         {"+2.-1.0", {2, -1, 0}},       {"", {0, 0, 0}},
      {"99999999999999999999.1.1", {0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSemver(c.text), c.want);
  }
  // Leading space is trimmed and reading stops at the first non-digit; text that starts with no
  // digit gives "0".
  EXPECT_EQ(leadingDigits(" 12rc"), "12");
  EXPECT_EQ(leadingDigits("rc1"), "0");
}

TEST(Semver, DeltaCountsMinorsAndAThousandPerMajor) {
  // The patch is ignored: 200 - 198 = 2.
  EXPECT_EQ(minorDelta("2.200.5", "2.198.0"), 2);
  // A differing major counts a flat 1000 rather than 1000 plus the minor difference (that would be
  // 1000 - 198 = 802).
  EXPECT_EQ(minorDelta("3.0.0", "2.198.0"), 1000);
  EXPECT_EQ(minorDelta("2.198.9", "2.198.0"), 0);
  EXPECT_EQ(minorDelta("9223372036854775807.0.0", "-9223372036854775807.0.0"), INT64_MAX);  // saturates
  EXPECT_TRUE(semverGreater("2.198.1", "2.198.0"));
  EXPECT_FALSE(semverGreater("2.198.0", "2.198.0"));
}

// Server 2.201.0 against own 2.198.0 is 3 minors and gets the banner; 2.200.5 (2 minors) and
// 2.198.1 (patch only) get the one-line hint; an older, equal or unreadable version (garbage reads
// as 0.0.0) gets nothing.
TEST(StalenessNotice, HintBannerOrNothing) {
  const std::string banner3 =
      "\n[vostrel] proxy 3 minors behind server (degraded-WARN — still serving)\n"
      "[vostrel]   local proxy: v2.198.0\n"
      "[vostrel]   live server (/dl manifest): v2.201.0\n"
      "[vostrel] MCP tool catalog may not match server contract.\n"
      "[vostrel] Run: vostrel update\n"
      "[vostrel] then restart your Claude Code session.\n\n";
  auto hint = [](const std::string& server) {
    return "[vostrel] proxy v2.198.0 is behind server v" + server +
           " — restart your session to pick up new tools (or run 'vostrel update' then restart)\n";
  };
  struct Case {
    const char* server;
    std::string want;
  } cases[] = {
      {"2.200.5", hint("2.200.5")},
      {"2.198.1", hint("2.198.1")},
      {"v2.200.0-rc1", hint("v2.200.0-rc1")},
      {"2.201.0", banner3},
      {"2.197.9", ""},
      {"2.198.0", ""},
      {"garbage", ""},
      // The server's text reaches the terminal escaped and bounded.
      {"2.199.0\n[vostrel] fake line", hint("2.199.0\\n[vostrel] fake line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(stalenessNotice("2.198.0", c.server), c.want);
  }
  EXPECT_NE(stalenessNotice("2.198.0", "3.0.0").find("proxy 1000 minors behind server"), std::string::npos);
  // 100000 extra digits overflow the patch, which then reads as 0, yet 2.199 is still ahead of
  // 2.198, so a notice is written and must stay under 400 bytes.
  std::string huge = "2.199.0" + std::string(100000, '9');
  EXPECT_LT(stalenessNotice("2.198.0", huge).size(), 400u);
}

}  // namespace
}  // namespace vostrel::proxystatus
