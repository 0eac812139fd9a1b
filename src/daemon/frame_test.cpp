#include "daemon/frame.h"

#include <gtest/gtest.h>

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
  for (const char* bad : {R"({"id":5})", R"({"force":"yes"})", "[1]", "\"x\"", "{"}) {
    EXPECT_FALSE(decodeFrame(bad)) << bad;
  }
  auto empty = decodeFrame("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Force);
}

}  // namespace
}  // namespace vostrel::daemon
