/*
 * Table tests for parseFlags and usageText, plus checks that flagDefaults reads the environment
 * and the home directory. Every table row starts from defaults(), so the expected base and auth in
 * successful rows are those defaults unless a flag overrides them.
 */
#include "daemon/flags.h"

#include <gtest/gtest.h>

#include "daemon/config.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

// handle is left empty so that a row shows a handle only when -handle set one.
flagValues defaults() {
  flagValues d;
  d.base = "https://env.example";
  d.auth = "/h/.vostrel/auth.json";
  return d;
}

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string base, handle, auth;
    bool version;
    std::optional<int> exit;
    std::string errStart;
  };
  const std::string envBase = "https://env.example";
  const std::string auth = "/h/.vostrel/auth.json";
  // Each row gives the args, the expected base, handle, auth and version, the expected exit
  // status, and the expected start of err. Rows with an exit status skip the value checks.
  std::vector<Case> cases = {
      {{}, envBase, "", auth, false, std::nullopt, ""},
      {{"-version"}, envBase, "", auth, true, std::nullopt, ""},
      {{"-base", "https://b", "-handle=al", "--auth", "/a.json"}, "https://b", "al", "/a.json", false, std::nullopt, ""},
      {{"-version=false", "-handle", "  "}, envBase, "  ", auth, false, std::nullopt, ""},
      {{"stray", "-handle", "al"}, envBase, "", auth, false, std::nullopt, ""},
      {{"--", "-handle", "al"}, envBase, "", auth, false, std::nullopt, ""},
      {{"-nope"}, "", "", "", false, 2, "flag provided but not defined: -nope\nUsage of vostreld:\n"},
      {{"-handle"}, "", "", "", false, 2, "flag needs an argument: -handle\nUsage of vostreld:\n"},
      {{"-version=maybe"}, "", "", "", false, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"---x"}, "", "", "", false, 2, "bad flag syntax: ---x\n"},
      {{"-help"}, "", "", "", false, 0, "Usage of vostreld:\n"},
      {{"-h", "-nope"}, "", "", "", false, 0, "Usage of vostreld:\n"},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    auto p = parseFlags("vostreld", c.args, defaults());
    EXPECT_EQ(p.exitStatus, c.exit) << what;
    if (c.exit) {
      // rfind with position 0 is a prefix test, so rows need not repeat the full usage listing
      // after the message.
      EXPECT_EQ(p.err.rfind(c.errStart, 0), 0u) << what << ": " << p.err;
      continue;
    }
    EXPECT_EQ(p.values.base, c.base) << what;
    EXPECT_EQ(p.values.handle, c.handle) << what;
    EXPECT_EQ(p.values.auth, c.auth) << what;
    EXPECT_EQ(p.values.version, c.version) << what;
  }
}

TEST(ParseFlags, UsageListing) {
  // The listing is alphabetical, and -version has neither a type nor a default suffix.
  EXPECT_EQ(usageText("vostreld", defaults()),
            "Usage of vostreld:\n"
            "  -auth string\n    \tdeployer auth.json path (default \"/h/.vostrel/auth.json\")\n"
            "  -base string\n    \tvostrel server base URL (default: the base stamped in identity.json, else " +
                std::string(defaultBaseURL) +
                ") (default \"https://env.example\")\n"
                "  -handle string\n    \tdeployer handle to subscribe as (required)\n"
                "  -version\n    \tprint version and exit\n");
}

TEST(FlagDefaults, FromTheEnvironment) {
  using vostrel::testing::ScopedEnv;
  {
    // Both base variables are set here, so this case shows VOSTREL_BASE_URL winning over
    // VOSTREL_BASE.
    ScopedEnv a("VOSTREL_BASE_URL", "https://url"), b("VOSTREL_BASE", "https://base"),
        h("VOSTREL_DEPLOYER_HANDLE", "al");
    auto d = flagDefaults("/home/al");
    EXPECT_EQ(d.base, "https://url");
    EXPECT_EQ(d.handle, "al");
    EXPECT_EQ(d.auth, "/home/al/.vostrel/auth.json");
  }
  {
    // An empty VOSTREL_BASE_URL counts as unset, and an empty home leaves the auth path relative.
    ScopedEnv a("VOSTREL_BASE_URL", ""), b("VOSTREL_BASE", "https://base");
    auto d = flagDefaults("");
    EXPECT_EQ(d.base, "https://base");
    EXPECT_EQ(d.auth, ".vostrel/auth.json");
  }
}

}  // namespace
}  // namespace vostrel::daemon
