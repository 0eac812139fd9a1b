/*
 * Checks the exact bytes encodeAck writes and, as a table, what redact makes of tokens and home
 * paths.
 */
#include "daemon/ack.h"

#include <gtest/gtest.h>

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
  // The lone first byte of "é" is invalid UTF-8, so it comes out as EF BF BD, the encoding of
  // U+FFFD.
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
  // HOME is set for each case, and nullptr unsets it. With home /Users/al, even /Users/alice loses
  // that prefix. A home of "/", an empty one or none leaves paths alone.
  for (const auto& c : cases) {
    vostrel::testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(redact(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vostrel::daemon
