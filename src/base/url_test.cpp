#include "base/url.h"

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

TEST(SplitURL, BothReadings) {
  struct Case {
    std::string raw;
    URLReading reading;
    bool hasScheme;
    std::string scheme;
    std::optional<std::string> userinfo;
    std::string host;
  };
  const auto strict = URLReading::strict;
  const auto curl = URLReading::libcurl;
  const Case cases[] = {
      {"https://api.example.com:8443/x", strict, true, "https", std::nullopt, "api.example.com"},
      {"HTTP://user:pw@127.0.0.1:4000/p?q#f", strict, true, "http", "user:pw", "127.0.0.1"},
      {"http://a@b@c/x", strict, true, "http", "a@b", "c"},
      {"http://@h", strict, true, "http", "", "h"},
      {"http://h/x@y", strict, true, "http", std::nullopt, "h"},
      {"http://h?u@v", strict, true, "http", std::nullopt, "h"},
      {"http://[::1]:9000/x", strict, true, "http", std::nullopt, "::1"},
      {"http://[::1", strict, true, "http", std::nullopt, ""},
      {"https://", strict, true, "https", std::nullopt, ""},
      {"http:///h", strict, true, "http", std::nullopt, ""},
      {"://h", strict, true, "", std::nullopt, "h"},
      {"a b://h", strict, true, "a b", std::nullopt, "h"},
      {"api.example.com", strict, false, "", std::nullopt, "api.example.com"},
      {"user:pw@proxy:8080", strict, false, "", "user:pw", "proxy"},
      {"https:/user:secret@host/x", strict, false, "", std::nullopt, "https"},
      // libcurl's reading: one or three slashes still end the scheme.
      {"https:/user:secret@host/x", curl, true, "https", "user:secret", "host"},
      {"http:///user:secret@host", curl, true, "http", "user:secret", "host"},
      {"HTTPS://user@h:1", curl, true, "https", "user", "h"},
      {"localhost:8080", curl, false, "", std::nullopt, "localhost"},
      {"//u@h/x", curl, false, "", "u", "h"},
      {"1http://h", curl, false, "", std::nullopt, "1http"},
  };
  for (const auto& c : cases) {
    auto p = SplitURL(c.raw, c.reading);
    EXPECT_EQ(p.hasScheme, c.hasScheme) << c.raw;
    EXPECT_EQ(p.scheme, c.scheme) << c.raw;
    std::optional<std::string> userinfo;
    if (p.at) userinfo = c.raw.substr(p.authorityBegin, *p.at - p.authorityBegin);
    EXPECT_EQ(userinfo, c.userinfo) << c.raw;
    EXPECT_EQ(p.host, c.host) << c.raw;
    EXPECT_LE(p.authorityBegin, p.authorityEnd) << c.raw;
    EXPECT_LE(p.authorityEnd, c.raw.size()) << c.raw;
  }
}

TEST(IsLoopbackHost, ThisMachineOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::FFFF:127.9.9.9]", true},
      {"", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"126.255.255.255", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"127.0.0.1.evil.com", false},
      {"localhost.evil.com", false},
      {"localhostx", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"[::1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

TEST(RedactURLUserinfo, HidesWhatTheClientWouldSend) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://ada:s3cret@api.example.com/x", "https://xxxxx@api.example.com/x"},
      {"https:/ada:s3cret@host/x", "https:/xxxxx@host/x"},
      {"http:///ada:s3cret@host", "http:///xxxxx@host"},
      {"ada:s3cret@host:8080", "xxxxx@host:8080"},
      {"https://host/x@y", "https://host/x@y"},
      {"https://host", "https://host"},
      {"https://ada:pw@vostrel.com/a@b?x=@#@", "https://xxxxx@vostrel.com/a@b?x=@#@"},
      {"https://a@b:pw@vostrel.com", "https://xxxxx@vostrel.com"},
      {"https://vostrel.com/path@x", "https://vostrel.com/path@x"},
      {"https://vostrel.com?u=a@b", "https://vostrel.com?u=a@b"},
      {"ada:pw@vostrel.com", "xxxxx@vostrel.com"},
      {"https:/ada:pw@vostrel.com/a@b", "https:/xxxxx@vostrel.com/a@b"},
      {"http:///ada:pw@vostrel.com", "http:///xxxxx@vostrel.com"},
      {"https:////ada:pw@vostrel.com", "https:////xxxxx@vostrel.com"},
      {"//ada:pw@vostrel.com", "//xxxxx@vostrel.com"},
      {"https:ada:pw@vostrel.com", "xxxxx@vostrel.com"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(RedactURLUserinfo(raw), want) << raw;
}

}  // namespace
}  // namespace vostrel::base
