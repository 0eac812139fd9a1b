// The mention scanner: which handles a post addresses, and which parts of
// Markdown only name someone.
#include "mention/mention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::mention {
namespace {

using ::testing::ElementsAreArray;

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

TEST(Scan, HandlesAndWhatHidesThem) {
  const std::string ticks = "```";
  const ScanCase cases[] = {
      {"one handle in two cases", "ping @Alice and @alice", {"alice"}},
      {"punctuation after handles", "@bob, @carol.", {"bob", "carol"}},
      {"trailing marks stripped", "@alice_ @x-- @y._", {"alice", "x", "y"}},
      {"inner marks kept", "@a.b-c", {"a.b-c"}},
      {"no boundary before @", "user@hostname", {"hostname"}},
      {"double @", "@@alice", {"alice"}},
      {"no handle after @", "@-x and @ y and @", {}},
      {"only marks after the first character", "@_x", {}},
      {"non-ASCII ends a handle", "@zoë", {"zo"}},
      {"fenced block masked", ticks + "\n@alice\n" + ticks + "\n@bob", {"bob"}},
      {"unclosed fence masks nothing", ticks + "\n@alice\n@bob", {"alice", "bob"}},
      {"info string with backticks", "```js `x`\n@alice\n```\n@bob", {"bob"}},
      {"tilde fence not closed by a shorter run", "~~~~ py\n@alice\n~~~\n@bob", {"alice", "bob"}},
      {"tilde fence closed by an equal run", "~~~~ py\n@alice\n~~~~\n@bob", {"bob"}},
      {"closer indented any amount, longer", "~~~~ py\n@alice\n        ~~~~~\n@bob", {"bob"}},
      {"closer of the other character", "```\n@alice\n~~~\n@bob", {"alice", "bob"}},
      {"closer followed by text", "~~~\n@alice\n~~~ x\n@bob", {"alice", "bob"}},
      {"closer with trailing CR", "```\r\n@alice\r\n```\r\n@bob", {"bob"}},
      // Tildes: backtick runs would pair as an inline span across the lines.
      {"opener indented four blanks", "    ~~~\n@alice\n~~~\n@bob", {"alice", "bob"}},
      {"opener indented by a tab", "\t~~~\n@alice\n~~~\n@bob", {"alice", "bob"}},
      {"opener indented three blanks", "   ~~~\n@alice\n~~~\n@bob", {"bob"}},
      {"unfenced backtick lines still pair inline", "    ```\n@alice\n```\n@bob", {"bob"}},
      // An opener without a closer is skipped; the next line may open its own fence.
      {"second opener pairs", "````\n```\n@alice\n```\n@bob", {"bob"}},
      {"fence includes its delimiter lines", "``` @zed\n@alice\n``` \n@bob", {"bob"}},
      {"block quotes", "> @alice said hi\n   >@carol\n    > @dave", {"dave"}},
      {"blank line between quotes", "> @alice\n   \n@bob", {"bob"}},
      {"inline code spans",
       "`@alice` then ``a ` @bob`` then @carol",
       {"carol"}},
      {"lone backtick masks nothing", "`@alice", {"alice"}},
      {"span across lines", "`a\n@alice` @bob", {"bob"}},
      {"runs of other lengths stepped over", "`` @alice ``` @bob `` @carol ```", {"carol"}},
      {"unmatched run not retried shorter", "`` @alice ` @bob", {"alice", "bob"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Scan(c.text), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Mentions, HandleIsTrimmedAndComparedInLowerCase) {
  EXPECT_TRUE(Mentions("hi @Alice", "  ALICE \t"));
  EXPECT_FALSE(Mentions("hi @Alice", "@alice"));
  EXPECT_FALSE(Mentions("hi @Alice", "ali"));
  EXPECT_FALSE(Mentions("`@alice`", "alice"));
  for (const char* text : {"", "@", "hi @alice", "@ "}) {
    EXPECT_FALSE(Mentions(text, "")) << text;
    EXPECT_FALSE(Mentions(text, "   ")) << text;
  }
}

TEST(Mask, KeepsLengthAndNewlines) {
  const std::string texts[] = {
      "```\n@a\n```\n> q\n`x\ny` @b\n",
      "~~~~\n\n\n",
      "\n\n`\n``\n```\n````\n",
      "> \r\n>\n   > x",
      std::string("a\0`b`\n\xff\xfe", 9),
  };
  for (const auto& t : texts) {
    std::string m = maskNonAddressing(t);
    ASSERT_EQ(m.size(), t.size()) << t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(m[i] == '\n', t[i] == '\n') << "offset " << i << " of " << t;
      // A byte either stays or becomes a blank.
      EXPECT_TRUE(m[i] == t[i] || m[i] == ' ') << "offset " << i << " of " << t;
    }
  }
  EXPECT_EQ(maskNonAddressing("```\n@a\n```\nok"), "   \n  \n   \nok");
  EXPECT_EQ(maskNonAddressing("x `y` z"), "x     z");
  EXPECT_EQ(maskNonAddressing("> a\r\nb"), "    \nb");
}

// A direct reading of the masking rules: every opener searches forward for
// its partner. Quadratic, but plainly right; the scanner must agree with it.
namespace reference {

void blank(std::string& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != '\n') b[i] = ' ';
  }
}

std::string mask(const std::string& text) {
  std::string b = text;
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  for (std::size_t start = 0;;) {
    auto nl = b.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(start, b.size());
      break;
    }
    lines.emplace_back(start, nl);
    start = nl + 1;
  }
  auto line = [&](std::size_t i) { return b.substr(lines[i].first, lines[i].second - lines[i].first); };
  auto delim = [](const std::string& l) -> std::string {
    std::size_t ind = 0;
    while (ind < l.size() && l[ind] == ' ') ++ind;
    if (ind > 3) return "";
    for (char ch : {'`', '~'}) {
      std::size_t n = 0;
      while (ind + n < l.size() && l[ind + n] == ch) ++n;
      if (n >= 3) return std::string(n, ch);
    }
    return "";
  };
  auto closes = [](std::string l, const std::string& d) {
    const char* sp = " \t\n\v\f\r";
    auto bgn = l.find_first_not_of(sp);
    if (bgn == std::string::npos) return false;
    l = l.substr(bgn, l.find_last_not_of(sp) - bgn + 1);
    return l.size() >= d.size() && l.find_first_not_of(d[0]) == std::string::npos;
  };
  for (std::size_t i = 0; i < lines.size();) {
    std::string d = delim(line(i));
    std::size_t j = i + 1;
    if (!d.empty()) {
      while (j < lines.size() && !closes(line(j), d)) ++j;
    }
    if (!d.empty() && j < lines.size()) {
      blank(b, lines[i].first, lines[j].second);
      i = j + 1;
    } else {
      ++i;
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = line(i);
    if (l.find_first_not_of(' ') == std::string::npos) continue;
    std::size_t ind = 0;
    while (ind < l.size() && l[ind] == ' ') ++ind;
    if (ind <= 3 && ind < l.size() && l[ind] == '>') blank(b, lines[i].first, lines[i].second);
  }
  auto runAt = [&](std::size_t p) {
    std::size_t n = 0;
    while (p + n < b.size() && b[p + n] == '`') ++n;
    return n;
  };
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '`') {
      ++i;
      continue;
    }
    std::size_t n = runAt(i), k = i + n, found = std::string::npos;
    while (k < b.size()) {
      if (b[k] != '`') {
        ++k;
        continue;
      }
      std::size_t m = runAt(k);
      if (m == n) {
        found = k;
        break;
      }
      k += m;
    }
    if (found == std::string::npos) {
      i += n;
    } else {
      blank(b, i, found + n);
      i = found + n;
    }
  }
  return b;
}

}  // namespace reference

TEST(Scan, ReadsHandlesAsThePatternMatchesThem) {
  const RE2 re{std::string(mentionPattern)};
  const std::string alphabet = "@@@aZ9._- x\xc3\xa9";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::size_t len = rng() % 24;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::string> want;
    re2::StringPiece rest(text);
    re2::StringPiece raw;
    while (RE2::FindAndConsume(&rest, re, &raw)) {
      std::string h(raw.data(), raw.size());
      h = h.substr(0, h.find_last_not_of("._-") + 1);
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(want.begin(), want.end(), h) == want.end()) want.push_back(h);
    }
    ASSERT_THAT(Scan(text), ElementsAreArray(want)) << ::testing::PrintToString(text);
  }
}

TEST(Mask, AgreesWithTheRulesReadDirectly) {
  const std::string alphabet = "```~~~   >\n\n\r\t@ab";
  std::mt19937 rng(20240501);
  for (int round = 0; round < 20000; ++round) {
    std::size_t len = rng() % 48;
    std::string text;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(maskNonAddressing(text), reference::mask(text)) << ::testing::PrintToString(text);
  }
}

// The same answers as a direct reading of the rules, on texts full of
// unpaired openers, where a scan that searches forward from every opener
// would be quadratic.
TEST(Scan, ManyUnpairedOpenersStillPairTheRightOnes) {
  std::string text;
  for (int i = 3; i < 400; ++i) text += std::string(static_cast<std::size_t>(i), '~') + " x\n";
  // The last opener of 399 tildes has no partner; a line of 3 tildes closes
  // only openers of 3, and the first such opener is the first line.
  text += "@hidden\n~~~\n@seen\n";
  EXPECT_THAT(Scan(text), ElementsAreArray({"seen"}));

  std::string spans;
  for (int i = 1; i < 300; ++i) spans += std::string(static_cast<std::size_t>(i), '`') + " @a" + std::to_string(i) + " ";
  // Every run is unpaired: nothing is masked.
  auto got = Scan(spans);
  ASSERT_EQ(got.size(), 299u);
  EXPECT_EQ(got.front(), "a1");
  EXPECT_EQ(got.back(), "a299");
}

}  // namespace
}  // namespace vostrel::mention
