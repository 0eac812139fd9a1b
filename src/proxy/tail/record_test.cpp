// Reading transcript records: the keys the tail reads, and values of the
// wrong JSON type reading as empty.
#include "proxy/tail/record.h"

#include <gtest/gtest.h>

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
