// Percent-encoding of URL parts and outside text in log lines.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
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
      // Dot segments would be removed with the segment before them.
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "...", "..."},
      {".a", ".a", ".a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Escape, LogValueIsOneBoundedLine) {
  EXPECT_EQ(LogValue("m-42 é ✓"), "m-42 é ✓");
  EXPECT_EQ(LogValue("a\nb"), R"(a\nb)");
  EXPECT_EQ(LogValue("\x1b[31mred"), R"(\x1b[31mred)");
  EXPECT_EQ(LogValue("bad \xff"), R"(bad \xff)");
  EXPECT_EQ(LogValue("say \"hi\""), R"(say "hi")");
  EXPECT_EQ(LogValue(std::string(600, 'x')), std::string(kLogValueMax, 'x') + "…[88 more bytes]");
  // Cut on a character boundary, never inside one.
  EXPECT_EQ(LogValue(std::string(kLogValueMax - 1, 'a') + "é"), std::string(kLogValueMax - 1, 'a') + "…[2 more bytes]");
  EXPECT_EQ(LogValue(std::string(5000, '\n')), [] {
    std::string s;
    for (std::size_t i = 0; i < kLogValueMax / 2; ++i) s += "\\n";
    return s + "…[4744 more bytes]";
  }());
}

}  // namespace
}  // namespace vostrel::base
