/*
 * Exercises the scratch-home helpers: TestHome swaps HOME for a fresh directory and restores it,
 * and its writers place credential, identity, agent and seat files under .vostrel with fixed
 * paths, contents and modes. The JWT makers build tokens that the runtime's own decoders read
 * back.
 */
#include "testing/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/files.h"

namespace vostrel::testing {
namespace {

// Records a non-fatal failure when the file is missing or not JSON and returns an empty Json, so
// the caller's comparison fails instead of the test crashing.
base::Json readJson(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  auto j = base::ParseJson(text ? *text : "");
  EXPECT_TRUE(j) << path;
  return j ? *j : base::Json();
}

TEST(TestHome, PointsHomeAtAFreshDirectoryAndRestoresIt) {
  const char* before = std::getenv("HOME");
  std::string original = before ? before : "";
  std::string path;
  {
    TestHome home;
    path = home.Path();
    EXPECT_EQ(std::string(std::getenv("HOME")), path);
    EXPECT_NE(path, original);
    EXPECT_EQ(std::getenv("VOSTREL_HOME"), nullptr);
    EXPECT_TRUE(base::IsDir(path));
  }
  // HOME may have been unset before the test, and getenv then returns null, so both sides compare
  // as strings with null read as empty.
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), original);
  EXPECT_FALSE(base::PathExists(path));
}

TEST(TestHome, WritesCredentialFilesWhereAndHowTheToolDoes) {
  TestHome home(false);
  auto auth = home.WriteAuth({.accessToken = "acc", .idToken = "idt", .refreshToken = "ref"});
  EXPECT_EQ(auth, home.Path() + "/.vostrel/auth.json");
  EXPECT_EQ(readJson(auth), base::Json::parse(R"({"tokens":{"access_token":"acc"},"tuv":{"id_token":"idt","refresh_token":"ref"}})"));
  // Empty tokens are left out: with no access token the "tokens" object disappears, and an empty
  // refresh token drops its key from "tuv".
  EXPECT_EQ(readJson(home.WriteAuth({.accessToken = "", .idToken = "only", .refreshToken = ""})),
            base::Json::parse(R"({"tuv":{"id_token":"only"}})"));

  struct stat st{};
  ASSERT_EQ(::stat(auth.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits of st_mode, dropping the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.VostrelDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Harness names are written as given, spaces and capitals included.
  EXPECT_EQ(readJson(home.WriteIdentity("http://127.0.0.1:9", {"codex", " Claude "})),
            base::Json::parse(R"({"base":"http://127.0.0.1:9","harnesses":["codex"," Claude "]})"));

  auto cred = home.WriteAgentCredential({.handle = "ada", .modelID = "m", .domain = "lab", .scope = "ops",
                                         .jwt = "j", .refreshToken = "r", .deployerID = "d",
                                         .workspaceRepo = "acme/api", .workspacePrefix = "p"});
  EXPECT_EQ(cred, home.Path() + "/.vostrel/agents/ada.json");
  auto text = base::ReadFile(cred);
  ASSERT_TRUE(text);
  // Compares raw text rather than parsed JSON, so key order and compact spacing are part of what
  // is checked.
  EXPECT_EQ(*text, R"({"handle":"ada","model_id":"m","domain":"lab","scope":"ops","jwt":"j","refresh_token":"r",)"
                   R"("deployer_id":"d","workspace_repo":"acme/api","workspace_prefix":"p"})");

  auto seat = home.WriteSeatMirror("ada", {{"runs_on", "cloud"}, {"model", "opus"}});
  EXPECT_EQ(seat, home.Path() + "/.vostrel/agents/ada.seat.json");
  EXPECT_EQ(readJson(seat)["runs_on"], "cloud");
}

TEST(MakeTestJWT, ReadsBackThroughTheRuntimeDecoder) {
  // Claims chosen so that plain base64 would need padding and '+' or '/'.
  base::Json claims = {{"handle", "ada"}, {"domain", "lab"}, {"note", "~~~"}, {"n2", "?\?\?"}};
  auto token = MakeTestJWT(claims);
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // None of these characters may appear, so the segments must use the URL-safe base64 alphabet
  // without padding.
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
  auto got = base::JWTClaims(token);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, claims);

  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto exp = base::JWTExp(MakeTestJWTExpiring(std::chrono::seconds(-61), {{"handle", "x"}}));
  ASSERT_TRUE(exp);
  // The token expired 61 seconds before the call, so with now at 1000 its exp is near 939; the
  // bounds 938 to 940 leave a second for the clock ticking between the two reads.
  EXPECT_LE(*exp, (now - std::chrono::seconds(60)).count());
  EXPECT_GE(*exp, (now - std::chrono::seconds(62)).count());
}

}  // namespace
}  // namespace vostrel::testing
