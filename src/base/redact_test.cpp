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
const std::string kGitHubToken = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
const std::string kGitHubFineGrained = "github_pat_11ABCDEFG0" + repeat("aB3_", 15);
const std::string kSlackToken = "xoxb-2417623815-5186283729411-hG3xq7ZvR2pLw9KbN4sTyA1e";
const std::string kOpenAIKey = "sk-proj-" + repeat("Tq7_xW2-", 8) + "T3BlbkFJ" + repeat("m9Rz", 8);
const std::string kBearerToken = "2YotnFZFEjr1zCsicMWpAA.x-9_Q~+/";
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
      {"bearer: the word stays", SecretKind::Bearer, "Authorization: bearer\t" + kBearerToken + "== next",
       "Authorization: Bearer # next"},
      {"bearer inside a word stays", SecretKind::Bearer, "forbearer abc", "forbearer abc"},
      {"jwt anywhere", SecretKind::WebToken, "x" + kJWT + "/y", "x#/y"},
      {"jwt with a short run stays", SecretKind::WebToken, "eyJabcdef.abcde.abcdefg", "eyJabcdef.abcde.abcdefg"},
      {"jwt-shaped word", SecretKind::WebTokenShaped, "t eyJhbGciOiJIUzI1.x", "t #"},
      {"jwt-shaped inside a word stays", SecretKind::WebTokenShaped, "keyJabcdefghijklmnop", "keyJabcdefghijklmnop"},
      {"anthropic key", SecretKind::VendorKey, "ANTHROPIC_API_KEY=" + kAnthropicKey + " (invalid)",
       "ANTHROPIC_API_KEY=# (invalid)"},
      {"github and slack tokens", SecretKind::VendorKey, kGitHubToken + " " + kGitHubFineGrained + " " + kSlackToken,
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
      {"Bearer " + kAnthropicKey, "Bearer [X]"},
      // The key runs on into the JWT: two marks side by side.
      {kOpenAIKey + kJWT, "[X][JWT]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
  // Neighbouring bytes of two rules with the same mark are one mark.
  SecretRedactor same({{SecretKind::WebToken, "[X]"}, {SecretKind::VendorKey, "[X]"}});
  EXPECT_EQ(same.Redact(kOpenAIKey + kJWT + " x"), "[X] x");
}

TEST(SecretRedactor, AWordMayBeginWhereSomethingWasDropped) {
  SecretRedactor r({{SecretKind::Bearer, "#"}, {SecretKind::VendorKey, "#"}, {SecretKind::Assignment, "#"}});
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::size_t> starts;
    std::string want;
  } cases[] = {
      {"bearer glued to a word", "token xBearer " + kBearerToken, {7}, "token xBearer #"},
      {"and split at once", "token xBearer " + kBearerToken, {7, 10}, "token xBearer #"},
      {"vendor key glued to a word", "x" + kOpenAIKey + " y", {1}, "x# y"},
      {"assignment glued to a word", "xAPI_KEY=abc done", {1}, "xAPI_KEY=# done"},
      {"nowhere else", "token xBearer " + kBearerToken, {}, "token xBearer " + kBearerToken},
      {"not inside the word", "token xBearer " + kBearerToken, {8}, "token xBearer " + kBearerToken},
      // Places the text already shows as a word's edge, and places outside
      // it, need no look.
      {"edges and places outside", "a Bearer " + kBearerToken, {0, 1, 2, 99}, "a Bearer #"},
  };
  for (const auto& c : cases) {
    auto out = r.RedactJoined(c.in, c.starts);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

// A key is known by the shape its vendor issues it in, a bearer credential
// by a word of its own and a token of a credential's length: the names of
// agents, channels and folders, and prose, stay as they are.
TEST(SecretRedactor, CredentialsByTheirShapeNamesAndWordsStay) {
  SecretRedactor r({{SecretKind::Bearer, "#"}, {SecretKind::VendorKey, "#"}});
  ASSERT_TRUE(r.ok());
  const std::string taken[] = {
      kAnthropicKey,
      "sk-ant-admin01-" + repeat("Zx8-", 23) + "QwAA",
      "sk-ant-oat01-" + repeat("k3_P", 23) + "x9AA",
      kOpenAIKey,
      "sk-svcacct-" + repeat("Hu4_", 30),
      "sk-" + repeat("aB3d", 12),  // an older 48-character key
      // Issued in lower case: hex, or letters and digits.
      "sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a",
      "sk-" + repeat("q7xk2m", 8),
      "sk_live_51Hc2aBcD3eFgH4iJkL5mNoP6qRsT7uVwX8yZ",
      kGitHubToken,
      "gho_" + repeat("aB1c", 9),
      "ghu_" + repeat("Zz9y", 9),
      "ghs_" + repeat("Q1wE", 9),
      "ghr_" + repeat("r5Ty", 9),
      kGitHubFineGrained,
      kSlackToken,
      "xoxp-2417623815-2417623816-5186283729411-" + repeat("a1B2", 8),
  };
  for (const auto& key : taken) {
    EXPECT_EQ(r.Redact("key: " + key + " ok"), "key: # ok") << key;
    EXPECT_EQ(r.Redact(key), "#") << key;
  }
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"agent names", "launched sk-translator in spawn-sk-translator@docs; claude --agent ghs-release-bot",
       "launched sk-translator in spawn-sk-translator@docs; claude --agent ghs-release-bot"},
      // A name is words joined by "-", however long.
      {"a longest agent name", "sk-" + repeat("a1b2c-", 10) + "x", "sk-" + repeat("a1b2c-", 10) + "x"},
      {"a name on a region", "sk-translator-v2-eu-west", "sk-translator-v2-eu-west"},
      {"a key-long word joined to more words", "sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a-eu-west",
       "sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a-eu-west"},
      {"a long word without a digit", "sk-" + repeat("translation", 4), "sk-" + repeat("translation", 4)},
      {"names with the vendors' prefixes", "spawn-gho-ingest@etl xoxb-reports sk-ant-api03-mirror ghp-mirror",
       "spawn-gho-ingest@etl xoxb-reports sk-ant-api03-mirror ghp-mirror"},
      {"a folder", "~/work/sk_learn_models and sk_learn_models_for_production_2024",
       "~/work/sk_learn_models and sk_learn_models_for_production_2024"},
      {"prose", "Invalid bearer token provided", "Invalid bearer token provided"},
      {"a bearer word and a short word", "Authorization: Bearer docs", "Authorization: Bearer docs"},
      {"a word that ends in bearer", "vostrel attach standard-bearer " + kBearerToken,
       "vostrel attach standard-bearer " + kBearerToken},
      {"a long plain word after bearer", "the bearer authenticationschemesupported",
       "the bearer authenticationschemesupported"},
      {"bearer after an underscore", "my_bearer " + kBearerToken, "my_bearer " + kBearerToken},
      {"bearer after a digit", "x9Bearer " + kBearerToken, "x9Bearer " + kBearerToken},
      // A bearer word at the text's start, or after any character but a
      // letter, a digit, "_" or "-".
      {"bearer at the start", "Bearer " + kBearerToken, "Bearer #"},
      {"bearer after a bracket", "curl failed (Bearer Zx9Kq2Lm4Np6Rs8Tu0Vw2Xy4)", "curl failed (Bearer #)"},
      {"bearer after a square bracket", "headers: [Bearer " + kBearerToken + "]", "headers: [Bearer #]"},
      {"bearer after a comma", "a,Bearer " + kBearerToken, "a,Bearer #"},
      {"bearer after a line break", "x\nBearer " + kBearerToken, "x\nBearer #"},
      {"bearer after a character of several bytes", "\u00ABBearer " + kBearerToken + "\u00BB",
       "\u00ABBearer #\u00BB"},
      {"bearer after a byte that is no character", "\xC3" "Bearer " + kBearerToken, "\xC3" "Bearer #"},
      {"bearer after a quote", "'Bearer " + kBearerToken + "'", "'Bearer #'"},
      {"bearer after a double quote", "\"bearer " + kBearerToken + "\"", "\"Bearer #\""},
      {"bearer after a colon", "Authorization:Bearer " + kBearerToken, "Authorization:Bearer #"},
      {"bearer after an equals sign", "auth=Bearer " + kBearerToken, "auth=Bearer #"},
      {"a bearer word as the token", "Bearer Bearer " + kBearerToken, "Bearer Bearer #"},
      {"a hex token", "Bearer 0123456789abcdef0123456789abcdef01234567", "Bearer #"},
      // Beside a name, a real key is still taken.
      {"a key beside names", "sk-translator " + kAnthropicKey + " ghs-release-bot", "sk-translator # ghs-release-bot"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.name;
}

// The names a program writes into its own text stay, even where one is
// shaped like a credential; a secret that merely holds one still goes.
TEST(SecretRedactor, KeptNamesStay) {
  SecretRedactor r({{SecretKind::Bearer, "#"}, {SecretKind::VendorKey, "#"}});
  const std::string channel = "release-2024-q3-rollout-notes-b7";
  const std::string_view keep[] = {"bearer", channel};
  EXPECT_EQ(r.Redact("vostrel attach bearer " + channel, keep), "vostrel attach bearer " + channel);
  EXPECT_EQ(r.Redact("vostrel attach bearer " + channel), "vostrel attach Bearer #");
  EXPECT_EQ(r.Redact("Bearer " + channel + "X9", keep), "Bearer #");
  EXPECT_EQ(r.Redact(kAnthropicKey + " " + channel, keep), "# " + channel);
  // An empty name keeps nothing.
  const std::string_view none[] = {""};
  EXPECT_EQ(r.Redact(kGitHubToken, none), "#");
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
