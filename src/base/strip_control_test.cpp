#include <gtest/gtest.h>

#include <vector>

#include "base/strings.h"

namespace vostrel::base {
namespace {

TEST(StripControlBytes, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"red \x1b[31mALERT\x1b[0m done", "red ALERT done"},
      {"cursor \x1b[2;5H moved", "cursor  moved"},
      // An ESC that starts no sequence goes alone; what followed it stays.
      {"esc \x1b]0;title\x07 end", "esc ]0;title end"},
      {"cr\r\nline", "cr\nline"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"del\x7f and c1 \xc2\x85\xc2\x9f gone, \xc2\xa0 kept", "del and c1  gone, \xc2\xa0 kept"},
      // Removing a C0 byte can join a C1 pair; the later pass still sees it.
      {"a\xc2\x01\x80z", "az"},
      // Removing DEL would join the bytes around it into U+009B (CSI), and
      // each removal here into the next pair.
      {"\xC2\x7F\x9B", ""},
      {"x\xC2\xC2\xC2\x7F\x9B\x9B\x9By", "xy"},
      {"\xC2\x1b[1m\x9b[31m", "[31m"},
      {"\xE2\x80\x9C quoted \xE2\x80\x9D", "\xE2\x80\x9C quoted \xE2\x80\x9D"},
      {"invalid \xff\xfe stays", "invalid \xff\xfe stays"},
      {"é ✓ 日本", "é ✓ 日本"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripControlBytes(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(StripControlBytes(c.want), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace vostrel::base
