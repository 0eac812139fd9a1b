// Reading transcript records: the keys the tail reads, and values of the
// wrong JSON type reading as empty.
#include "proxy/tail/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace vostrel::proxy::tail {
namespace {

Json parse(const char* text) { return *base::ParseJson(text); }

TEST(TailRecord, UserMessageText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message":{"content":"plain"}})", "plain"},
      {R"({"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})", "ab"},
      {R"({"message":{"content":[{"text":"a"},null,{"text":null}]}})", "a"},
      {R"({"message":{"content":[{"text":"a"},"loose"]}})", ""},
      {R"({"message":{"content":[{"text":"a"},{"text":5}]}})", ""},
      {R"({"message":{"content":""}})", ""},
      {R"({"message":{"content":7}})", ""},
      {R"({"message":"text"})", ""},
      {R"({"type":"user"})", ""},
  };
  for (const auto& [rec, want] : cases) EXPECT_EQ(userMessageText(parse(rec)), want) << rec;
}

TEST(TailRecord, FirstBlockDecidesWhatARecordShows) {
  struct blockCase {
    const char* rec;
    bool found;
    std::string_view kind;
    const char* text;
  };
  const blockCase cases[] = {
      {R"({"message":{"content":[{"type":"tool_use","name":"Bash"},{"type":"text","text":"x"}]}})", true,
       "tool_use", "Bash"},
      {R"({"message":{"content":[{"type":"tool_use","name":7}]}})", true, "tool_use", "tool"},
      {R"({"message":{"content":[{"type":"thinking","thinking":"hmm"}]}})", true, "thinking", "hmm"},
      {R"({"message":{"content":[{"type":"text","text":["no"]}]}})", true, "text_delta", ""},
      {R"({"message":{"content":[{"type":"text","text":"x"}]}})", true, "text_delta", "x"},
      {R"({"message":{"content":[{"type":"image"},{"type":"text","text":"x"}]}})", false, "", ""},
      {R"({"message":{"content":["text"]}})", false, "", ""},
      {R"({"message":{"content":[]}})", false, "", ""},
      {R"({"message":{"content":"text"}})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = decodeAssistant(parse(c.rec));
    EXPECT_EQ(b.found, c.found) << c.rec;
    EXPECT_EQ(b.kind, c.kind) << c.rec;
    EXPECT_EQ(b.text, c.text) << c.rec;
  }
}

TEST(TailRecord, ToolResultSummaryIsItsFirstLineCut) {
  struct resultCase {
    const char* rec;
    bool found;
    std::string summary;
  };
  const resultCase cases[] = {
      {R"({"message":{"content":[{"type":"tool_result","content":"ok\nmore"}]}})", true, "ok"},
      {R"({"message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"x"}]}]}})", true, ""},
      {R"({"message":{"content":[{"type":"tool_result","content":"\nsecond"}]}})", true, ""},
      {R"({"message":{"content":[{"type":"text","text":"x"}]}})", false, ""},
      {R"({"message":{"content":"hello"}})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeUser(parse(c.rec));
    EXPECT_EQ(r.found, c.found) << c.rec;
    EXPECT_EQ(r.summary, c.summary) << c.rec;
  }
  std::string longLine(100, 'a');
  Json rec = {{"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", longLine}}})}}}};
  EXPECT_EQ(decodeUser(rec).summary, std::string(79, 'a') + "…");
}

TEST(TailRecord, TruncateCountsCharactersNotBytes) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"short", 80, "short"},
      {"exactly", 7, "exactly"},
      {"eightchr", 7, "eightc…"},
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "éééé…"},
      {"日本語テキスト", 4, "日本語…"},
      {"", 3, ""},
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(truncate(in, n), want) << in << " " << n;
}

TEST(TailRecord, ChannelNotificationsAreKnownByTheirTagWhateverTheSource) {
  EXPECT_TRUE(isChannelNotificationUser(parse(R"({"message":{"content":"<channel source=\"ambient\">x</channel>"}})")));
  EXPECT_TRUE(isChannelNotificationUser(
      parse(R"({"message":{"content":[{"type":"text","text":"<channel source=\"vostrel\">"}]}})")));
  EXPECT_FALSE(isChannelNotificationUser(parse(R"({"message":{"content":"<channel>x</channel>"}})")));
  EXPECT_EQ(assistantStopReason(parse(R"({"message":{"stop_reason":"end_turn"}})")), "end_turn");
  EXPECT_EQ(assistantStopReason(parse(R"({"message":{"stop_reason":1}})")), "");
}

}  // namespace
}  // namespace vostrel::proxy::tail

namespace vostrel::proxy::tail {
namespace {

// Every string of a shortened text is a prefix of the original's, no longer
// than the limit, and the text still decodes: whatever escapes, surrogate
// pairs and multi-byte characters the limit falls into.
TEST(TailRecord, ShortenedTextsDecodeToPrefixes) {
  const std::string pieces[] = {"a", "é", "日", "😀", "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\/", " "};
  std::mt19937 random(7);
  auto next = [&] { return static_cast<std::size_t>(random()); };
  for (int round = 0; round < 2000; ++round) {
    std::string value, key;
    for (int i = 0, n = static_cast<int>(next() % 40); i < n; ++i) value += pieces[next() % std::size(pieces)];
    for (int i = 0, n = static_cast<int>(next() % 6); i < n; ++i) key += pieces[next() % std::size(pieces)];
    std::string raw = "{\"type\":\"user\",\"" + key + "\":[\"" + value + "\",1,{\"k\":\"" + value + "\"}],\"n\":null}";
    auto full = base::ParseJson(raw);
    ASSERT_TRUE(full) << raw;
    // Long enough for the fixed keys: cut keys could otherwise collide.
    std::size_t keep = 4 + next() % 24;
    auto cut = shortenLongStrings(raw, keep);
    if (!cut) {
      // Nothing was longer than the limit.
      EXPECT_LE(std::max(value.size(), key.size()), keep) << raw;
      continue;
    }
    auto part = base::ParseJson(*cut);
    ASSERT_TRUE(part) << raw << "\n" << *cut << " keep " << keep;
    std::function<void(const Json&, const Json&)> prefixes = [&](const Json& a, const Json& b) {
      ASSERT_EQ(a.type(), b.type()) << *cut;
      if (a.is_string()) {
        const auto& s = a.get_ref<const std::string&>();
        EXPECT_EQ(b.get_ref<const std::string&>().substr(0, s.size()), s) << *cut;
      } else if (a.is_array()) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) prefixes(a[i], b[i]);
      } else if (a.is_object()) {
        ASSERT_EQ(a.size(), b.size()) << raw << "\n" << *cut;
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
          EXPECT_EQ(ib.key().substr(0, ia.key().size()), ia.key());
          prefixes(*ia, *ib);
        }
      } else {
        EXPECT_EQ(a, b);
      }
    };
    prefixes(*part, *full);
    EXPECT_LE(cut->size(), raw.size());
  }
}

TEST(TailRecord, ALongToolResultIsReadFromItsStart) {
  std::string content = "Command running in background with ID: bash_1\n" + std::string(5 << 20, 'x');
  Json rec = {{"type", "user"},
              {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", content}}})}}}};
  std::string raw = base::DumpJson(rec);
  auto decoded = decodeRecord(raw, 1 << 20);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decodeUser(*decoded).summary, "Command running in background with ID: bash_1");
  auto text = jsonString((*decoded)["message"]["content"][0], "content");
  // At most 1 MiB of the text as written, escapes included.
  EXPECT_LE(text.size(), 1u << 20);
  EXPECT_GE(text.size(), (1u << 20) - 1);
  EXPECT_TRUE(content.compare(0, text.size(), text) == 0);
  // A line no longer than the limit is decoded whole; a longer one has its
  // long texts cut.
  EXPECT_EQ(*decodeRecord(R"({"a":"bcdef"})", 13), (Json{{"a", "bcdef"}}));
  EXPECT_EQ(*decodeRecord(R"({"a":"bcdef","b":"c"})", 2), (Json{{"a", "bc"}, {"b", "c"}}));
}

}  // namespace
}  // namespace vostrel::proxy::tail
