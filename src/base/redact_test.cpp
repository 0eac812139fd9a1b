// The secret patterns both programs share: what each kind takes and leaves,
// whose mark is written where rules meet, and where a word may begin in a
// text that something was dropped from.
#include "base/redact.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vostrel::base {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kAnthropicKey = "sk-ant-api03-" + repeat("Ab9_", 20) + "-xYzAA";
const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";
const std::string kPEM =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACBvN+2/abc=\n-----END OPENSSH PRIVATE KEY-----";

TEST(SecretRedactor, EachKindTakesItsSecretAndLeavesItsSurroundings) {
  struct Case {
    const char* name;
    SecretKind kind;
    std::string in, want;
  } cases[] = {
      {"bearer: the word stays", SecretKind::Bearer, "Authorization: bearer\tab+c/d== next",
       "Authorization: Bearer # next"},
      {"bearer inside a word stays", SecretKind::Bearer, "forbearer abc", "forbearer abc"},
      {"jwt anywhere", SecretKind::WebToken, "x" + kJWT + "/y", "x#/y"},
      {"jwt with a short run stays", SecretKind::WebToken, "eyJabcdef.abcde.abcdefg", "eyJabcdef.abcde.abcdefg"},
      {"jwt-shaped word", SecretKind::WebTokenShaped, "t eyJhbGciOiJIUzI1.x", "t #"},
      {"jwt-shaped inside a word stays", SecretKind::WebTokenShaped, "keyJabcdefghijklmnop", "keyJabcdefghijklmnop"},
      {"anthropic key", SecretKind::VendorKey, "ANTHROPIC_API_KEY=" + kAnthropicKey + " (invalid)",
       "ANTHROPIC_API_KEY=# (invalid)"},
      {"github and slack tokens", SecretKind::VendorKey, "ghp_abcdef123 github_pat_11ABCDEFG0 xoxb-1234-5678",
       "# # #"},
      {"vendor prefix inside a word stays", SecretKind::VendorKey, "task-runner-1", "task-runner-1"},
      {"private key block", SecretKind::PrivateKeyBlock, "key:\n" + kPEM + "\ndone", "key:\n#\ndone"},
      {"private key block cut short", SecretKind::PrivateKeyBlock,
       "-----BEGIN RSA PRIVATE KEY----- | MIIEowIBAAKCAQEA+x/y", "#"},
      {"pgp private key block", SecretKind::PrivateKeyBlock,
       "a -----BEGIN PGP PRIVATE KEY BLOCK-----\nxcLYBF\n-----END PGP PRIVATE KEY BLOCK----- b", "a # b"},
      {"public key block stays", SecretKind::PrivateKeyBlock, "-----BEGIN PUBLIC KEY-----\nMIIB\n",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n"},
      {"assignment: the name stays", SecretKind::Assignment, "export API_KEY=abc done", "export API_KEY=# done"},
      {"url password: scheme and @ stay", SecretKind::URLPassword, "https://u:pw@h/x", "https://#@h/x"},
      {"url without password stays", SecretKind::URLPassword, "ssh://git@host/r", "ssh://git@host/r"},
      {"opaque run", SecretKind::OpaqueRun, "id " + repeat("a", 32) + " ok", "id # ok"},
      {"31 characters stay", SecretKind::OpaqueRun, repeat("a", 31), repeat("a", 31)},
  };
  for (const auto& c : cases) {
    SecretRedactor r({{c.kind, "#"}});
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.Redact(c.in), c.want) << c.name;
  }
}

TEST(SecretRedactor, WhereRulesMeetTheEarlierRulesMarkIsWritten) {
  SecretRedactor r({{SecretKind::WebToken, "[JWT]"}, {SecretKind::Bearer, "[X]"}, {SecretKind::VendorKey, "[X]"},
                    {SecretKind::OpaqueRun, "[X]"}});
  struct Case {
    std::string in, want;
  } cases[] = {
      // The token is a JWT: the JWT's mark, after the bearer word.
      {"Authorization: Bearer " + kJWT, "Authorization: Bearer [JWT]"},
      {"Bearer sk-ant-api03-abcdefgh", "Bearer [X]"},
      // The key runs on into the JWT: two marks side by side.
      {"sk-abcdefgh" + kJWT, "[X][JWT]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
  // Neighbouring bytes of two rules with the same mark are one mark.
  SecretRedactor same({{SecretKind::WebToken, "[X]"}, {SecretKind::VendorKey, "[X]"}});
  EXPECT_EQ(same.Redact("sk-abcdefgh" + kJWT + " x"), "[X] x");
}

TEST(SecretRedactor, AWordMayBeginWhereSomethingWasDropped) {
  SecretRedactor r({{SecretKind::Bearer, "#"}, {SecretKind::VendorKey, "#"}, {SecretKind::Assignment, "#"}});
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::size_t> starts;
    std::string want;
  } cases[] = {
      {"bearer glued to a word", "token xBearer abc", {7}, "token xBearer #"},
      {"and split at once", "token xBearer abc", {7, 10}, "token xBearer #"},
      {"vendor key glued to a word", "xsk-proj1234567 y", {1}, "x# y"},
      {"assignment glued to a word", "xAPI_KEY=abc done", {1}, "xAPI_KEY=# done"},
      {"nowhere else", "token xBearer abc", {}, "token xBearer abc"},
      {"not inside the word", "token xBearer abc", {8}, "token xBearer abc"},
      // Places the text already shows as a word's edge, and places outside
      // it, need no look.
      {"edges and places outside", "a Bearer b", {0, 1, 2, 99}, "a Bearer #"},
  };
  for (const auto& c : cases) {
    auto out = r.RedactJoined(c.in, c.starts);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(SecretRedactor, TooManyJoinedPlacesAreRefused) {
  SecretRedactor r({{SecretKind::Assignment, "#"}});
  const std::string text = repeat("A", 400) + "=v";
  std::vector<std::size_t> starts;
  for (std::size_t p = 1; p <= kMaxJoinedWordStarts; ++p) starts.push_back(p * 3);
  EXPECT_TRUE(r.RedactJoined(text, starts).has_value());
  starts.push_back(kMaxJoinedWordStarts * 3 + 3);
  EXPECT_FALSE(r.RedactJoined(text, starts).has_value());
  // The same place twice counts once; the text's own word edges not at all.
  starts.back() = starts.front();
  starts.push_back(400);
  EXPECT_TRUE(r.RedactJoined(text, starts).has_value());
}

}  // namespace
}  // namespace vostrel::base
