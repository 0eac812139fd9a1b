// Percent-encoding of URL parts and outside text in log lines.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace vostrel::base {
namespace {

TEST(Escape, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a%20b", "a+b"},
      {"../x/y?z#f", "..%2Fx%2Fy%3Fz%23f", "..%2Fx%2Fy%3Fz%23f"},
      {"a+b&c=d;e@f:g$h,", "a%2Bb%26c%3Dd%3Be%40f%3Ag%24h%2C", "a%2Bb%26c%3Dd%3Be%40f%3Ag%24h%2C"},
      {"%2F", "%252F", "%252F"},
      {"é\n\xff", "%C3%A9%0A%FF", "%C3%A9%0A%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Escape, LogTextIsOneBoundedLine) {
  EXPECT_EQ(LogText("m-42 é ✓"), "m-42 é ✓");
  EXPECT_EQ(LogText("a\nb"), R"("a\nb")");
  EXPECT_EQ(LogText("\x1b[31mred"), R"("\x1b[31mred")");
  EXPECT_EQ(LogText("bad \xff"), R"("bad \xff")");
  EXPECT_EQ(LogText("say \"hi\""), R"("say \"hi\"")");
  EXPECT_EQ(LogText(std::string(300, 'x'), 10), std::string(10, 'x') + "…");
  // Cut on a character boundary, never inside one.
  EXPECT_EQ(LogText("aé", 2), "a…");
  EXPECT_EQ(LogText(std::string(5000, '\n'), 4), R"("\n\n\n\n")" "…");
}

}  // namespace
}  // namespace vostrel::base
