#include "daemon/ack.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/redact.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

TEST(EncodeAck, KeysInOrderAlwaysPresentAndEscaped) {
  EXPECT_EQ(encodeAck(Ack{"", "rejected", -1, ""}), R"({"id":"","status":"rejected","exit_code":-1,"tail":""})");
  EXPECT_EQ(encodeAck(Ack{"f1", "ok", 0, "a<b>&\"\n\u2028"}),
            R"({"id":"f1","status":"ok","exit_code":0,"tail":"a\u003cb\u003e\u0026\"\n\u2028"})");
  // A tail cut by bytes in the middle of a character.
  std::string cut = std::string("é").substr(0, 1);
  EXPECT_EQ(encodeAck(Ack{"f2", "failed", 1, "x" + cut}),
            "{\"id\":\"f2\",\"status\":\"failed\",\"exit_code\":1,\"tail\":\"x\xEF\xBF\xBD\"}");
}

TEST(Redact, Table) {
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiJ4.c2lnbmF0dXJl";
  struct Case {
    const char* home;
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"/Users/al", "two " + jwt + " and " + jwt, "two [REDACTED-JWT] and [REDACTED-JWT]"},
      {"/Users/al", "eyJabcdef.abcde.abcdefg stays", "eyJabcdef.abcde.abcdefg stays"},
      {"/Users/al", "/Users/al/work and /Users/alice", "~/work and ~ice"},
      {"/Users/al", "/Users/al/" + jwt + "/x", "~/[REDACTED-JWT]/x"},
      {"/", "/usr/bin/git", "/usr/bin/git"},
      {"", "/usr/bin/git", "/usr/bin/git"},
      {nullptr, "/usr/bin/git", "/usr/bin/git"},
  };
  for (const auto& c : cases) {
    vostrel::testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(redact(c.in), c.want) << c.in;
  }
}

// Claude's last words, a tool's output: whatever secret they hold goes, and
// what an acknowledgement must carry as it is stays.
TEST(Redact, SecretsInWhatOthersPrinted) {
  vostrel::testing::ScopedEnv home("HOME", "/Users/al");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbCJ9.c2lnbmF0dXJl";
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "-AbCdEf12AA";
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA+ab/cd==\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Invalid API key " + key + " · Please run /login", "Invalid API key [REDACTED] · Please run /login"},
      {"ANTHROPIC_API_KEY=" + key, "ANTHROPIC_API_KEY=[REDACTED]"},
      {"curl -H 'Authorization: Bearer abc.DEF-123_x~+/ghIJ56==' failed", "curl -H 'Authorization: Bearer [REDACTED]' failed"},
      {"Authorization: bearer " + jwt, "Authorization: Bearer [REDACTED-JWT]"},
      {"curl failed (Bearer Zx9Kq2Lm4Np6Rs8Tu0Vw2Xy4)", "curl failed (Bearer [REDACTED])"},
      {"headers: [Bearer Zx9Kq2Lm4Np6Rs8Tu0Vw2Xy4]", "headers: [Bearer [REDACTED]]"},
      {"auth a,Bearer Zx9Kq2Lm4Np6Rs8Tu0Vw2Xy4", "auth a,Bearer [REDACTED]"},
      {"OPENAI_API_KEY=sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a rejected", "OPENAI_API_KEY=[REDACTED] rejected"},
      {"ghp_16C7e42F292c6912E7710c838347Ae178B4a in /Users/al/.config", "[REDACTED] in ~/.config"},
      {"cat ~/.ssh/id | " + pem + "b3Blbn", "cat ~/.ssh/id | [REDACTED]"},
      {"fatal: https://al:s3cret@git.example.com/r.git", "fatal: https://[REDACTED]@git.example.com/r.git"},
      // Left as they are: a session id, an assignment, a user without a
      // password, a word that only looks like a prefix.
      {R"({"verb":"wake","woke":true,"session":"5e551011-aaaa-4bbb-8ccc-000000000001"})",
       R"({"verb":"wake","woke":true,"session":"5e551011-aaaa-4bbb-8ccc-000000000001"})"},
      {"MODEL=opus task-runner-1 ssh://git@host/r", "MODEL=opus task-runner-1 ssh://git@host/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
  EXPECT_TRUE(patternsCompiled());
}

// What the daemon writes about an agent names it, its channel and its tmux
// session: those stay whole, beside any real key, in an acknowledgement's
// text and in a log line, whatever they look like.
TEST(Redact, TheDaemonsOwnNamesStay) {
  vostrel::testing::ScopedEnv home("HOME", "/Users/al");
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "-AbCdEf12AA";
  const std::string token = "2YotnFZFEjr1zCsicMWpAA";
  struct Case {
    std::string agent, channel, in, want;
  } cases[] = {
      {"sk-translator", "docs", "launched sk-translator in spawn-sk-translator@docs — vostrel attach sk-translator docs",
       "launched sk-translator in spawn-sk-translator@docs — vostrel attach sk-translator docs"},
      {"ghs-release-bot", "ops", "claude --agent ghs-release-bot " + key, "claude --agent ghs-release-bot [REDACTED]"},
      {"gho-ingest", "etl", "spawn-gho-ingest@etl is up; ANTHROPIC_API_KEY=" + key,
       "spawn-gho-ingest@etl is up; ANTHROPIC_API_KEY=[REDACTED]"},
      {"standard-bearer", "docs", "vostrel attach standard-bearer docs, Authorization: Bearer " + token,
       "vostrel attach standard-bearer docs, Authorization: Bearer [REDACTED]"},
      {"ops", "docs", "cd /Users/al/work/sk_learn_models", "cd ~/work/sk_learn_models"},
      {"sk-translator-v2-eu-west", "docs", "claude --agent sk-translator-v2-eu-west sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a",
       "claude --agent sk-translator-v2-eu-west [REDACTED]"},
      // A name of a key's shape is still the daemon's own.
      {"sk-0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6", "docs", "launched sk-0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6",
       "launched sk-0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"},
      // Named "bearer" on a channel shaped like a token: still a name.
      {"bearer", "release-2024-q3-rollout-notes-b7", "vostrel attach bearer release-2024-q3-rollout-notes-b7",
       "vostrel attach bearer release-2024-q3-rollout-notes-b7"},
  };
  for (const auto& c : cases) {
    const std::string session = "spawn-" + c.agent + "@" + c.channel;
    EXPECT_EQ(redact(c.in, {c.agent, c.channel, session}), c.want) << c.in;
    EXPECT_EQ(logText(c.in, {c.agent, c.channel, session}), base::LogValue(c.want)) << c.in;
  }
}

// A log line's outside value is redacted before it is escaped and cut: a
// token across the cut leaves no piece behind.
TEST(LogText, RedactsBeforeEscapingAndCutting) {
  vostrel::testing::ScopedEnv home("HOME", "/Users/al");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbCJ9.c2lnbmF0dXJl";
  EXPECT_EQ(logText("a\tBearer 2YotnFZFEjr1zCsicMWpAA\n/Users/al"), "a\\tBearer [REDACTED]\\n~");
  const std::string across = std::string(base::kLogValueMax - 30, 'x') + " " + jwt;
  const std::string out = logText(across);
  EXPECT_EQ(out.find("eyJ"), std::string::npos) << out;
  EXPECT_NE(out.find("[REDACTED-JWT]"), std::string::npos) << out;
  EXPECT_EQ(logText(base::Error("read " + jwt)), "read [REDACTED-JWT]");
}

}  // namespace
}  // namespace vostrel::daemon
