#include "baseurl/baseurl.h"

#include <gtest/gtest.h>

namespace vostrel::baseurl {
namespace {

struct validateCase {
  std::string raw;
  std::string want;  // accepted value, or the whole refusal
  bool ok;
};

TEST(Validate, AcceptsServiceHostsAndLoopbackAndRefusesTheRest) {
  const validateCase cases[] = {
      {"https://vostrel.com", "https://vostrel.com", true},
      {"https://api.vostrel.com/", "https://api.vostrel.com", true},
      {"https://a.b-c.vostrel.dev/mcp", "https://a.b-c.vostrel.dev/mcp", true},
      {"https://vostrel.dev///", "https://vostrel.dev", true},
      {"HTTPS://Vostrel.COM/Path", "HTTPS://Vostrel.COM/Path", true},
      {"https://localhost:8443/", "https://localhost:8443", true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", true},
      {"http://localhost", "http://localhost", true},
      {"https://user:secret@vostrel.com", "https://user:secret@vostrel.com", true},
      {"http://example.com",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://example.com"))",
       false},
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp", true},
      {"HTTP://LOCALHOST", "HTTP://LOCALHOST", true},
      // Plain http only to this machine: a host that merely begins like it is
      // anyone's, a subdomain of a service domain included.
      {"http://localhost.evil.org",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://localhost.evil.org"))",
       false},
      {"http://localhost.vostrel.com",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://localhost.vostrel.com"))",
       false},
      {"http://127.0.0.1.vostrel.dev:80",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://127.0.0.1.vostrel.dev:80"))",
       false},
      {"http://localhostx:80",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://localhostx:80"))",
       false},
      {"https://vostrel.com:443",
       R"(VOSTREL_URL refused: host "vostrel.com:443" not in vostrel allowlist (got "https://vostrel.com:443"))",
       false},
      {"https://EVILvostrel.com",
       R"(VOSTREL_URL refused: host "evilvostrel.com" not in vostrel allowlist (got "https://EVILvostrel.com"))",
       false},
      {"https://vostrel.com.evil.org",
       R"(VOSTREL_URL refused: host "vostrel.com.evil.org" not in vostrel allowlist (got "https://vostrel.com.evil.org"))",
       false},
      {"https://127.0.0.1.evil.org",
       R"(VOSTREL_URL refused: host "127.0.0.1.evil.org" not in vostrel allowlist (got "https://127.0.0.1.evil.org"))",
       false},
      {"localhost:8080",
       R"(VOSTREL_URL refused: scheme "localhost" not allowed, need https:// (got "localhost:8080"))",
       false},
      {"ftp://vostrel.com",
       R"(VOSTREL_URL refused: scheme "ftp" not allowed, need https:// (got "ftp://vostrel.com"))",
       false},
      {"vostrel.com/api",
       R"(VOSTREL_URL refused: scheme "" not allowed, need https:// (got "vostrel.com/api"))",
       false},
      {"http://[::1", R"(VOSTREL_URL refused: did not parse (got "http://[::1"))", false},
      {"https://vostrel.com:https",
       R"(VOSTREL_URL refused: did not parse (got "https://vostrel.com:https"))", false},
      {"https://vost rel.com", R"(VOSTREL_URL refused: did not parse (got "https://vost rel.com"))",
       false},
      {"https://vostrel.com/\x1b[2J",
       R"(VOSTREL_URL refused: did not parse (got "https://vostrel.com/\x1b[2J"))", false},
      {":vostrel.com", R"(VOSTREL_URL refused: did not parse (got ":vostrel.com"))", false},
      {"https://vostrel.com/%zz",
       R"(VOSTREL_URL refused: did not parse (got "https://vostrel.com/%zz"))", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Validate(c.raw);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().What(), c.want);
    }
  }
}

TEST(Validate, RefusalsNeverShowUserInformation) {
  const validateCase cases[] = {
      {"https://ada:hunter2@evil.org/x",
       R"(VOSTREL_URL refused: host "evil.org" not in vostrel allowlist (got "https://xxxxx@evil.org/x"))",
       false},
      {"http://localhost:hunter2@evil.org",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://xxxxx@evil.org"))",
       false},
      {"ftp://ada:hunter2@vostrel.com",
       R"(VOSTREL_URL refused: scheme "ftp" not allowed, need https:// (got "ftp://xxxxx@vostrel.com"))",
       false},
      {"ada:hunter2@vostrel.com",
       R"(VOSTREL_URL refused: scheme "xxxxx" not allowed, need https:// (got "xxxxx@vostrel.com"))",
       false},
      {"https://ada:hunt er2@vostrel.com",
       R"(VOSTREL_URL refused: did not parse (got "https://xxxxx@vostrel.com"))", false},
      // Typing slips: the HTTP client skips one to three slashes and still
      // reads the user information.
      {"https:/ada:hunter2@vostrel.com",
       R"(VOSTREL_URL refused: host "" not in vostrel allowlist (got "https:/xxxxx@vostrel.com"))", false},
      {"http:///ada:hunter2@localhost",
       R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http:///xxxxx@localhost"))",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Validate(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.want);
    EXPECT_EQ(got.error().What().find("hunt"), std::string::npos);
    EXPECT_EQ(got.error().What().find("ada"), std::string::npos);
  }
}

TEST(Validate, RefusalNamesTheSettingItWasGiven) {
  auto got = Validate("http://evil.org", "VOSTREL_TUV_URL");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().What(),
      R"(VOSTREL_TUV_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://evil.org"))");
}

TEST(Validate, BuiltInBaseURLPasses) {
  auto got = Validate(defaultBaseURL);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, defaultBaseURL);
}

}  // namespace
}  // namespace vostrel::baseurl
