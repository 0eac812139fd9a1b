/*
 * Table tests for resolveBase, with standard error captured to check which fallback lines appear,
 * and for checkBaseURL's choice of allowed schemes and hosts.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include "daemon/test_helpers.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using testhelp::writeFile;

TEST(ResolveBase, Table) {
  vostrel::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  const std::string def(defaultBaseURL);
  struct Case {
    const char* what;
    std::string flag;
    std::optional<std::string> identity;  // nullopt: no file
    std::string want;
    // Only the prefix of the line is matched, since the reason inside the brackets comes from the
    // parser or the check.
    std::string stderrLine;  // expected line on standard error, empty for none
  };
  std::vector<Case> cases = {
      {"flag wins, trimmed, every trailing slash gone", "  https://flag.example///  ", R"({"base":"https://id"})",
       "https://flag.example", ""},
      {"blank flag: identity base trimmed, slash gone", "   ", R"({"base":"  https://id.example/ "})",
       "https://id.example", ""},
      {"identity missing", "", std::nullopt, def, ""},
      {"identity without base", "", R"({"harnesses":[]})", def, ""},
      {"identity holds an array", "", "[1,2]", def, "[vostreld] identity.json malformed ("},
      {"identity base not text", "", R"({"base":7})", def, "[vostreld] identity.json malformed ("},
      {"identity not JSON", "", "{", def, "[vostreld] identity.json malformed ("},
  };
  // Each case first removes the file the last case wrote, so a nullopt case really has none;
  // stderr is captured around resolveBase because identityBase writes with fprintf, not through
  // the logger.
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.identity) writeFile(path, *c.identity);
    ::testing::internal::CaptureStderr();
    std::string got = resolveBase(c.flag, path);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.stderrLine.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      // rfind with position 0 can only match at the start, so this checks that err begins with the
      // expected line.
      EXPECT_EQ(err.rfind(c.stderrLine, 0), 0u) << c.what << ": " << err;
      // The line must also end with the fallback text, the default base and a newline.
      EXPECT_NE(err.find(") — falling back to " + def + "\n"), std::string::npos) << err;
    }
  }
}

TEST(ResolveBase, UnreadableIdentityFallsBackWithALine) {
  vostrel::testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  // The directory exists, so PathExists is true and the failed read takes the unreadable branch
  // instead of the silent missing-file one.
  std::string got = resolveBase("", dir.Path());  // a directory cannot be read as a file
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, defaultBaseURL);
  EXPECT_EQ(err.rfind("[vostreld] identity.json unreadable (", 0), 0u) << err;
}

// The refused cases include hosts that only begin with a loopback name or address, a URL carrying
// a user part, schemes other than http and https, a missing scheme and an empty host.
TEST(CheckBaseURL, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com:8443/x", true},
      {"http://127.0.0.1:4000", true},
      {"http://127.8.9.10", true},
      {"http://localhost:8080", true},
      {"http://[::1]:9000", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false},
      {"http://user@127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"api.example.com", false},
      {"https://", false},
  };
  // A Status with a value means the base was accepted.
  for (const auto& c : cases) EXPECT_EQ(checkBaseURL(c.url).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace vostrel::daemon
