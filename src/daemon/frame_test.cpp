#include "daemon/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel::daemon {
namespace {

TEST(DecodeFrame, Table) {
  auto ok = decodeFrame(
      R"({"ID":"f1","verb":"spawn","Agent":"ops","channel":"eu.west","dir":null,"force":true,"clone_url":"u",)"
      R"("wake_ref":"w","KICKOFF":"k","extra":{"x":1}})");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->ID, "f1");
  EXPECT_EQ(ok->Verb, "spawn");
  EXPECT_EQ(ok->Agent, "ops");
  EXPECT_EQ(ok->Channel, "eu.west");
  EXPECT_EQ(ok->Dir, "");
  EXPECT_TRUE(ok->Force);
  EXPECT_EQ(ok->CloneURL, "u");
  EXPECT_EQ(ok->WakeRef, "w");
  EXPECT_EQ(ok->Kickoff, "k");
  // Nested 200000 levels: refused before a tree is built, not a crash.
  const std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                           R"(,"id":"f1","verb":"kill"})";
  for (std::string bad : {R"({"id":5})", R"({"force":"yes"})", "[1]", "\"x\"", "{"}) {
    EXPECT_FALSE(decodeFrame(bad)) << bad;
  }
  EXPECT_FALSE(decodeFrame(deep));
  auto empty = decodeFrame("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Force);
}

TEST(DecodeFrame, OutsideBytesAreDecodedNotRefused) {
  struct Case {
    std::string data;
    std::string id, agent, dir, kickoff;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      // One invalid byte each: read as U+FFFD, so the frame is validated and
      // answered like any other.
      {"{\"id\":\"w\xff" "1\",\"kickoff\":\"hi \xc3\"}", "w" + fffd + "1", "", "", "hi " + fffd},
      {"{\"id\":\"s1\",\"agent\":\"op\xe2\x82s\"}", "s1", "op" + fffd + fffd + "s", "", ""},
      // An escaped NUL is kept as it is, for validation to refuse.
      {R"({"id":"n1","dir":"/home/al\u0000x"})", "n1", "", std::string("/home/al\0x", 10), ""},
  };
  for (const auto& c : cases) {
    auto f = decodeFrame(c.data);
    ASSERT_TRUE(f) << c.data << ": " << f.error().What();
    EXPECT_EQ(f->ID, c.id);
    EXPECT_EQ(f->Agent, c.agent);
    EXPECT_EQ(f->Dir, c.dir);
    EXPECT_EQ(f->Kickoff, c.kickoff);
  }
}

}  // namespace
}  // namespace vostrel::daemon
