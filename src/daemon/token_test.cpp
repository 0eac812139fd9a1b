#include "daemon/token.h"

#include <gtest/gtest.h>

#include "daemon/test_helpers.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using namespace testhelp;

class FixedNow : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void SetUp() override {
    saved_ = now;
    now = [] { return base::SystemTime(std::chrono::seconds(kNow)); };
  }
  void TearDown() override { now = saved_; }
  std::function<base::SystemTime()> saved_;
};

using JwtExpired = FixedNow;

TEST_F(JwtExpired, Table) {
  struct Case {
    const char* what;
    std::string token;
    bool expired;
  };
  std::vector<Case> cases = {
      {"59 s ahead", jwtExpiringAt(kNow + 59), true},
      {"61 s ahead", jwtExpiringAt(kNow + 61), false},
      {"long past", jwtExpiringAt(kNow - 3600), true},
      {"exp 0", jwtExpiringAt(0), false},
      {"no exp", jwtWithPayload(R"({"sub":"x"})"), false},
      {"float exp", jwtWithPayload(R"({"exp":1.5})"), false},
      {"text exp", jwtWithPayload(R"({"exp":"1"})"), false},
      {"payload not an object", jwtWithPayload("[1]"), false},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9." + b64url(R"({"exp":1})"), false},
      {"padded payload", "a." + b64url(R"({"exp":10})") + "==.c", false},
      {"payload not base64url", "a.!!!.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jwtExpired(c.token), c.expired) << c.what;
}

using ReadDeployerBearer = FixedNow;

TEST_F(ReadDeployerBearer, Table) {
  vostrel::testing::TempDir dir;
  const std::string path = dir.Join("auth.json");
  const std::string live = jwtExpiringAt(kNow + 3600);
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string token;                // expected token, or empty for an error
    std::string error;                // expected error text
  };
  std::vector<Case> cases = {
      {"identity token taken without a shape test", authJSON("opaque"), "opaque", ""},
      {"access token when shaped like a JWT", authJSON("", "r", live), live, ""},
      {"access token with three dots", authJSON("", "r", "a.b.c.d"), "",
       "no Tuv JWT in " + path + " (run `vostrel setup` or `vostrel refresh`)"},
      {"identity token wins", authJSON(live, "r", "x.y.z"), live, ""},
      {"expired", authJSON(jwtExpiringAt(kNow + 10)), "", std::string(errTokenExpired.text)},
      {"missing file", std::nullopt, "",
       "read auth file " + path + ": open " + path + ": No such file or directory (run `vostrel setup`)"},
      {"tuv of the wrong type", R"({"tuv":"x"})", "", "parse auth file: tuv is not an object"},
      {"null members read empty", R"({"tuv":null,"tokens":{"access_token":null}})", "",
       "no Tuv JWT in " + path + " (run `vostrel setup` or `vostrel refresh`)"},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.file) writeFile(path, *c.file);
    auto got = readDeployerBearer(path);
    if (c.token.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().What(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().What();
      EXPECT_EQ(*got, c.token) << c.what;
    }
  }
  writeFile(path, authJSON(jwtExpiringAt(kNow - 1)));
  auto expired = readDeployerBearer(path);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), errTokenExpired));
}

TEST_F(ReadDeployerBearer, ParseErrorQuotesNoBytesOfTheFile) {
  vostrel::testing::TempDir dir;
  const std::string path = dir.Join("auth.json");
  writeFile(path, R"({"tuv":{"id_token":"eyJsecretsecret)");
  auto got = readDeployerBearer(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What().rfind("parse auth file: ", 0), 0u) << got.error().What();
  EXPECT_EQ(got.error().What().find("secret"), std::string::npos) << got.error().What();
}

TEST_F(ReadDeployerBearer, TokenExpiryPrefersIdentityToken) {
  vostrel::testing::TempDir dir;
  const std::string path = dir.Join("auth.json");
  writeFile(path, authJSON(jwtExpiringAt(kNow + 100), "r", jwtExpiringAt(kNow + 999)));
  EXPECT_EQ(tokenExpiry(path), base::SystemTime(std::chrono::seconds(kNow + 100)));
  writeFile(path, authJSON("", "r", jwtExpiringAt(kNow + 999)));
  EXPECT_EQ(tokenExpiry(path), base::SystemTime(std::chrono::seconds(kNow + 999)));
  writeFile(path, authJSON(jwtExpiringAt(0)));
  EXPECT_FALSE(tokenExpiry(path));
}

}  // namespace
}  // namespace vostrel::daemon
