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
    // Asked where each byte came from: the same text, each byte from its
    // own place in the input, in order.
    std::vector<std::size_t> from;
    std::string out = StripControlBytes(c.in, &from);
    EXPECT_EQ(out, c.want) << Quote(c.in);
    ASSERT_EQ(from.size(), out.size()) << Quote(c.in);
    for (std::size_t k = 0; k < out.size(); ++k) {
      ASSERT_LT(from[k], c.in.size());
      EXPECT_EQ(c.in[from[k]], out[k]) << Quote(c.in) << " byte " << k;
      if (k > 0) {
        EXPECT_LT(from[k - 1], from[k]) << Quote(c.in) << " byte " << k;
      }
    }
  }
}

// Where a byte that stays came from, when the same byte also sits in what
// goes.
TEST(StripControlBytes, TellsWhereEachByteCameFrom) {
  struct Case {
    std::string in;
    std::vector<std::size_t> from;
  } cases[] = {
      {"\x1b[1m1", {4}},
      {"1\x1b[1;1m1", {0, 7}},
      {"a\x01" "a", {0, 2}},
      {"\xC2\x7F\x9B", {}},
      {"a\xc2\x01\x80z", {0, 4}},
      {"x\xC2\xC2\xC2\x7F\x9B\x9B\x9By", {0, 8}},
      {"\xC2\x1b[1m\x9b[31m", {6, 7, 8, 9}},
      {"\xc2\xa0\xc2\x85\xc2\xa0", {0, 1, 4, 5}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> from{99};
    (void)StripControlBytes(c.in, &from);
    EXPECT_EQ(from, c.from) << Quote(c.in);
  }
}

}  // namespace
}  // namespace vostrel::base
