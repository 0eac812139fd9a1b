#include <gtest/gtest.h>

#include <vector>

#include "base/strings.h"

namespace vostrel::base {
namespace {

// strip gives want for in and leaves want as it is; asked where each byte
// came from, it gives the same text, each byte from its own place in the
// input, in order.
void expectStrips(std::string (*strip)(std::string_view, std::vector<std::size_t>*), const std::string& in,
                  const std::string& want) {
  EXPECT_EQ(strip(in, nullptr), want) << Quote(in);
  EXPECT_EQ(strip(want, nullptr), want) << Quote(in);
  std::vector<std::size_t> from;
  std::string out = strip(in, &from);
  EXPECT_EQ(out, want) << Quote(in);
  ASSERT_EQ(from.size(), out.size()) << Quote(in);
  for (std::size_t k = 0; k < out.size(); ++k) {
    ASSERT_LT(from[k], in.size());
    EXPECT_EQ(in[from[k]], out[k]) << Quote(in) << " byte " << k;
    if (k > 0) {
      EXPECT_LT(from[k - 1], from[k]) << Quote(in) << " byte " << k;
    }
  }
}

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
      // A message's invisible characters are the sender's: they stay.
      {"zero\u200Bwidth, soft\u00ADhyphen, \u202Eright-to-left\u202C, \u200D\uFEFF",
       "zero\u200Bwidth, soft\u00ADhyphen, \u202Eright-to-left\u202C, \u200D\uFEFF"},
  };
  for (const auto& c : cases) expectStrips(StripControlBytes, c.in, c.want);
}

// Display text: every escape sequence goes whole, as a terminal takes it in.
TEST(DisplayText, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"red \x1b[31mALERT\x1b[0m done", "red ALERT done"},
      {"hide \x1b[?25l cursor \x1b[38;5;196m \x1b[1 q", "hide  cursor  "},
      {"title \x1b]0;my title\x07 end", "title  end"},
      {"link \x1b]8;;http://x\x1b\\text\x1b]8;;\x1b\\ end", "link text end"},
      {"dcs \x1bPq#0;2;0;0;0\x1b\\ apc \x1b_x\x07 pm \x1b^x\x07 sos \x1bXx\x07 end", "dcs  apc  pm  sos  end"},
      {"c1 string terminator \x1b]0;t\xc2\x9c x", "c1 string terminator  x"},
      // A terminal shows nothing after a string that never ends.
      {"unterminated \x1b]0;the rest", "unterminated "},
      {"a string ended by the next sequence \x1b]0;t\x1b[0m shown", "a string ended by the next sequence  shown"},
      {"charset \x1b(B, reset \x1b" "c, keypad \x1b=.", "charset , reset , keypad ."},
      // Controls a terminal ignores inside a sequence do not end it.
      {"inside \x1b[3\x01" "1\x7fmred", "inside red"},
      {"before the bracket \x1b\x01[0mx", "before the bracket x"},
      // A sequence broken off ends before what broke it.
      {"broken by ESC \x1b[3\x1b[0mx", "broken by ESC x"},
      {"broken by CAN \x1b[3\x18x", "broken by CAN x"},
      {"broken by a character \x1b[3é", "broken by a character é"},
      {"ESC at the end \x1b", "ESC at the end "},
      {std::string("nul\0, del\x7f, c1 \xc2\x85 go", 20), "nul, del, c1  go"},
      {"\xC2\x7F\x9B", ""},
      {"é ✓ 日本 \xff", "é ✓ 日本 \xff"},
      // Characters a reader does not see go too, so the text reads on as seen.
      {"sk-\u200Bant zero\u200Cwidth\u200Djoiner word\u2060joiner\u2061\u2064 soft\u00ADhyphen \uFEFFbom",
       "sk-ant zerowidthjoiner wordjoiner softhyphen bom"},
      {"bidi \u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u061C end", "bidi  end"},
      {"tag \U000E0061\U000E007F, selector ❤\uFE0F, filler \u3164, joined 👩\u200D💻", "tag , selector ❤, filler , joined 👩💻"},
      {"seen: \u00A0 no-break space, \u2028 line separator, \u200A hair space",
       "seen: \u00A0 no-break space, \u2028 line separator, \u200A hair space"},
      // What went can bring a C1 pair together; it goes too.
      {"a\xC2\u200B\x85z", "az"},
  };
  for (const auto& c : cases) expectStrips(DisplayText, c.in, c.want);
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
