// Reading transcript records: the keys the tail reads, and values of the
// wrong JSON type reading as empty.
#include "proxy/tail/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "proxy/tail/background.h"
#include "proxy/tail/cues.h"
#include "proxy/tail/test_transcript.h"

namespace vostrel::proxy::tail {
namespace {

Json parse(const char* text) { return *base::ParseJson(text); }

// Each case traces through userMessageText into blockTexts: a string content comes back as is,
// null elements and blocks without a text are skipped, and one element that is not a block (the
// string "loose") or a text that is no string (5) empties the whole answer, not just that element.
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
  // The record text goes into the failure message, so a failing case can be told apart from the
  // others.
  for (const auto& [rec, want] : cases) EXPECT_EQ(userMessageText(parse(rec)), want) << rec;
}

TEST(TailRecord, FirstBlockDecidesWhatARecordShows) {
  struct blockCase {
    const char* rec;
    bool found;
    std::string_view kind;
    const char* text;
  };
  // Only the first block counts: a text block after a tool_use is ignored, an image first hides
  // the text that follows, a name of 7 reads as absent and becomes "tool", and a text that is a
  // list reads as empty but is still found as text_delta.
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
    // decodeAssistant reaches the block through assistantFirstContent, so a string content or an
    // empty list finds nothing.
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
  // A tool result whose content is a list of blocks is found with an empty summary, because
  // jsonString reads a list as empty; content starting with a line end gives an empty first line;
  // a non-tool_result first block or a string content is not found.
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
  // 100 characters against the limit of 80: truncateChars notes the cut at index 79 when the count
  // reaches 79, exceeds 80 at index 80, and returns 79 'a' plus "…", so the result is 80
  // characters with the ellipsis.
  std::string longLine(100, 'a');
  Json rec = {{"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", longLine}}})}}}};
  EXPECT_EQ(decodeUser(rec).summary, std::string(79, 'a') + "…");
}

TEST(TailRecord, TruncateCountsCharactersNotBytes) {
  // The limit counts code points: "eightchr" is 8 against 7 and keeps 6 plus "…"; six two-byte é
  // against 5 keep 4 (8 bytes) plus "…"; seven CJK characters against 4 keep 3; an empty text
  // stays empty.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"short", 80, "short"},
      {"exactly", 7, "exactly"},
      {"eightchr", 7, "eightc…"},
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "éééé…"},
      {"日本語テキスト", 4, "日本語…"},
      {"", 3, ""},
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(truncateChars(in, n), want) << in << " " << n;
}

TEST(TailRecord, TheStopReasonIsReadOnlyWhenItIsText) {
  EXPECT_EQ(assistantStopReason(parse(R"({"message":{"stop_reason":"end_turn"}})")), "end_turn");
  // A number reads as absent through jsonString, so the stop reason is empty rather than "1".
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
  // A fixed seed makes every failing round repeat on the next run.
  std::mt19937 random(7);
  auto next = [&] { return static_cast<std::size_t>(random()); };
  for (int round = 0; round < 2000; ++round) {
    std::string value, key;
    for (int i = 0, n = static_cast<int>(next() % 40); i < n; ++i) value += pieces[next() % std::size(pieces)];
    for (int i = 0, n = static_cast<int>(next() % 6); i < n; ++i) key += pieces[next() % std::size(pieces)];
    // The value appears twice, at two depths (in a list and inside an object), and the random key
    // is a member name, so literals in keys, lists and nested objects are all cut.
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
    // A cut inside an escape, a surrogate pair or a UTF-8 sequence would make this parse fail.
    ASSERT_TRUE(part) << raw << "\n" << *cut << " keep " << keep;
    // Walks the decoded cut text beside the full one: types and sizes must match, every string and
    // key of the cut tree must start the full one's, and any other value must be equal.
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
    // Cutting only removes bytes, so the copy is never longer than the line.
    EXPECT_LE(cut->size(), raw.size());
  }
}

TEST(TailRecord, ALongToolResultIsReadFromItsStart) {
  // About 5 MiB of text makes the line far longer than kWholeRecordMax (64 KiB), so decodeRecord
  // reads it member by member and cuts the content to keep, here 1 MiB.
  std::string content = "Command running in background with ID: bash_1\n" + std::string(5 << 20, 'x');
  Json rec = {{"type", "user"},
              {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", content}}})}}}};
  std::string raw = base::DumpJson(rec);
  auto decoded = decodeRecord(raw, 1 << 20);
  ASSERT_TRUE(decoded);
  // The first line is under 80 characters, so the summary carries it whole, with no ellipsis.
  EXPECT_EQ(decodeUser(*decoded).summary, "Command running in background with ID: bash_1");
  auto text = jsonString((*decoded)["message"]["content"][0], "content");
  // At most 1 MiB of the text as written, escapes included.
  EXPECT_LE(text.size(), 1u << 20);
  // The cut counts written bytes: the leading "\n" escape is two bytes as written but one decoded,
  // and every later byte is a one-byte 'x', so the cut stops at exactly 1 MiB written and the
  // decoded text is 1 MiB minus one.
  EXPECT_GE(text.size(), (1u << 20) - 1);
  EXPECT_TRUE(content.compare(0, text.size(), text) == 0);
  // A line no longer than the limit is decoded whole; a longer one has its
  // long texts cut.
  EXPECT_EQ(*decodeRecord(R"({"a":"bcdef"})", 13), (Json{{"a", "bcdef"}}));
  // With keep 2 the line is longer than keep; "bcdef" (5 bytes) is cut to "bc" while the one-byte
  // keys and "c" stay as they are.
  EXPECT_EQ(*decodeRecord(R"({"a":"bcdef","b":"c"})", 2), (Json{{"a", "bc"}, {"b", "c"}}));
}

// What every reader of a record finds in it, as one text.
std::string readings(const Json& rec) {
  // One "name=value" line per reader, so two records with equal readings look the same to every
  // reader used here, including the error and tool-result readers from the other tail headers.
  std::string out;
  auto add = [&](std::string_view name, const std::string& v) { out += std::string(name) + "=" + v + "\n"; };
  for (const char* k : {"type", "timestamp", "subtype", "operation", "content", "error"}) add(k, jsonString(rec, k));
  const Json* flag = member(rec, "isApiErrorMessage");
  // The flag's JSON type name is recorded, not just its truth, so a flag that comes out as another
  // type on one path shows up in the comparison.
  add("isApiErrorMessage", flag == nullptr ? "absent" : flag->type_name());
  add("flag", flag != nullptr && flag->is_boolean() && flag->get<bool>() ? "true" : "false");
  add("status", std::to_string(syntheticErrorStatus(rec)));
  add("errorText", syntheticErrorText(rec));
  auto a = decodeAssistant(rec);
  add("assistant", std::to_string(a.found) + " " + std::string(a.kind) + " " + a.text);
  auto u = decodeUser(rec);
  add("user", std::to_string(u.found) + " " + u.summary);
  add("userText", userMessageText(rec));
  add("stop", assistantStopReason(rec));
  add("toolResultText", toolResultText(rec));
  const Json* block = assistantFirstContent(rec);
  const Json* input = block == nullptr ? nullptr : member(*block, "input");
  // "-" marks a missing input, which stays distinct from an input whose member reads as empty.
  for (const char* k : {"skill", "name", "channel"}) add(k, input == nullptr ? "-" : jsonString(*input, k));
  return out;
}

// A line longer than what is decoded whole is read for the members the
// readers look at only; they find in it what they find in the whole line,
// with long texts cut as before.
TEST(TailRecord, ALargeLineReadsAsTheWholeLineForEveryReader) {
  using namespace testlines;
  // The records cover string and list contents, nulls and non-blocks inside lists, values of the
  // wrong type, an input that is no object, a number at the top of the 64-bit range, and a last
  // raw line with repeated type and message keys, where the later value must win on both paths.
  const std::string records[] = {
      user("hi"),
      user("<channel source=\"vostrel\" update_id=\"u1\">\n[from:@ops] hi\n</channel>"),
      toolResult("Command running in background with ID: b1\nmore"),
      toolResult(Json::array({{{"type", "text"}, {"text", "Async agent launched successfully\n"}},
                              nullptr,
                              {{"type", "text"}, {"text", "agentId: a1"}}})),
      toolResult(Json::array({{{"type", "text"}, {"text", "a"}}, 5})),
      toolResult(Json::array({{{"type", "text"}, {"text", 5}}, {{"text", "b"}}})),
      toolResult(Json::array()),
      toolResult(Json::object()),
      text("x", "end_turn"),
      thinking("t"),
      toolUse("Skill", {{"skill", "s"}, {"name", "n"}}),
      toolUse("Skill", {{"name", "n"}, {"other", {{"skill", "no"}}}}),
      toolUse("mcp__vostrel__post_channel", {{"channel", " ops "}}),
      assistant({{"type", "tool_use"}, {"name", "Skill"}, {"input", "not an object"}}),
      result("error_max_turns"),
      systemRecord("init"),
      apiError(429, "Rate limited"),
      apiError(0, "overloaded"),
      line({{"type", "assistant"}, {"isApiErrorMessage", true}, {"error", "server_error"},
            {"message", {{"content", Json::array({{{"type", "text"}, {"text", "API Error: Can't reach the API server"}}})}}}}),
      queueOp("enqueue", "<channel source=\"vostrel\" update_id=\"u1\">x</channel>"),
      line({{"type", "user"}, {"message", {{"content", Json::array({nullptr, {{"text", "a"}}, {{"text", nullptr}},
                                                                    {{"type", "x"}}, {{"text", "b"}}})}}}}),
      line({{"type", "user"}, {"message", {{"content", Json::array({{{"text", "a"}}, {{"text", 5}}})}}}}),
      line({{"type", "user"}, {"message", {{"content", Json::array({"a", {{"text", "b"}}})}}}}),
      line({{"type", "assistant"}, {"message", "text"}}),
      line({{"type", 5}, {"timestamp", {{"a", 1}}}, {"message", {{"content", {{"text", "x"}}}, {"stop_reason", 1}}}}),
      line({{"type", "assistant"}, {"isApiErrorMessage", "yes"}, {"apiErrorStatus", "429"}}),
      line({{"type", "assistant"}, {"isApiErrorMessage", true}, {"apiErrorStatus", 9223372036854775807LL},
            {"message", {{"content", Json::array({{{"type", "text"}, {"text", "x"}, {"text", "y"}}})}}}}),
      R"({"type":"user","type":"assistant","message":{"content":[{"type":"text","text":"one"}]},)"
      R"("message":{"content":[{"type":"thinking","thinking":"two"}],"stop_reason":"end_turn"}})",
  };
  // Each record made large in the ways a transcript line is: a large member
  // the tail does not read, many more blocks, one long text.
  std::string small;
  for (int i = 0; i < 20000; ++i) small += R"({"k":1},)";
  // 20000 elements of 8 bytes each make this list about 160 KB, by itself past kWholeRecordMax.
  small = "[" + small + "null]";
  // Returns an empty string when the record has no place for that kind of growth; the loop below
  // skips it.
  auto grow = [&](std::string rec, int how) {
    switch (how) {
      case 0:
        // Inserted just after the opening brace, so the unread member comes before every member
        // the readers want.
        rec.insert(1, R"("toolUseResult":)" + small + ",");
        break;
      case 1: {
        // More blocks after the first one of the message.
        auto at = rec.find(R"("content":[)");
        if (at == std::string::npos) return std::string();
        // The first "]}" after the content list closes that list in these records; 8000 text
        // blocks and nulls go in just before it, after the block that decides what the record
        // shows.
        auto close = rec.find("]}", at);
        if (close == std::string::npos) return std::string();
        std::string more;
        for (int i = 0; i < 8000; ++i) more += R"(,{"type":"text","text":"more"},null)";
        rec.insert(close, more);
        break;
      }
      default: {
        // The first text at least 1 MiB long.
        auto at = rec.find(R"("text":")");
        if (at == std::string::npos) return std::string();
        // Past the eight bytes of "text":" the text gains 1 MiB of 'w' and an escaped é, so a cut
        // at 1 MiB falls just before that escape.
        rec.insert(at + 8, std::string(1 << 20, 'w') + "\\u00e9");
        break;
      }
    }
    return rec;
  };
  int checked = 0;
  for (const auto& rec : records) {
    for (int how = 0; how < 3; ++how) {
      std::string big = grow(rec, how);
      // Blocks inserted into an empty list do not make a record.
      if (big.empty() || !base::CheckJson(big)) continue;
      ++checked;
      SCOPED_TRACE(rec + " grown " + std::to_string(how));
      // Every case must be over the limit, or it would test the whole-line path instead of the
      // projection.
      ASSERT_GT(big.size(), kWholeRecordMax);
      // The tail's limit, and one shorter than the texts but longer than
      // every key read (a key cut short would be another key).
      for (std::size_t keep : {std::size_t{1} << 20, std::size_t{20}}) {
        // The expected reading is the whole line parsed after the same cut, which is what a short
        // line would give.
        auto whole = base::ParseJson(shortenLongStrings(big, keep).value_or(big));
        ASSERT_TRUE(whole) << "the case itself is not valid";
        auto read = decodeRecord(big, keep);
        ASSERT_TRUE(read) << read.error().What();
        EXPECT_EQ(readings(*read), readings(*whole)) << "keep " << keep;
        // What is kept of a line of tens of thousands of values is small.
        if (how < 2) {
          // Only the first two kinds of growth are bounded: the large member is left out and the
          // extra blocks shrink to one element, while the third kind keeps up to 1 MiB of text.
          EXPECT_LT(base::DumpJson(*read).size(), 40000u + rec.size());
        }
      }
    }
  }
  // Guards against so many cases being skipped that the comparison covers too little.
  EXPECT_GT(checked, 50);
}

// A large line counts as a record only when it is valid JSON throughout,
// after every text that was cut and in every member left out.
TEST(TailRecord, ALargeLineIsCheckedWhole) {
  std::string text(200000, 'a');
  // The 200000-byte text puts the line past kWholeRecordMax, and with keep 1000 most of it is cut
  // away.
  const std::string good = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text +
                           R"("}]},"toolUseResult":{"x":[1,2,3]}})";
  ASSERT_TRUE(decodeRecord(good, 1000));
  // Each fault sits where nothing is kept: before or after the object, deep inside the cut part of
  // the long text, or in the unread toolUseResult member, so only a check of the whole line can
  // refuse it.
  const std::string bad[] = {
      "\xEF\xBB\xBF" + good,
      good + std::string("\0", 1),
      good + " x",
      good.substr(0, good.size() - 1),
      std::string(good).replace(150000, 1, "\xFF"),
      std::string(good).replace(150000, 1, "\x01"),
      std::string(good).replace(good.find("[1,2,3]"), 7, "[1,2,3}"),
      std::string(good).replace(good.find("[1,2,3]"), 7, "[1,\"\\x\"]"),
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.substr(0, 20) + "…" + b.substr(b.size() - 20));
    EXPECT_FALSE(decodeRecord(b, 1000));
    // Both limits must refuse, whether the text is cut or kept whole.
    EXPECT_FALSE(decodeRecord(b, 1 << 20));
  }
  // A shorter line whose texts are cut is checked whole too.
  EXPECT_TRUE(decodeRecord(R"({"a":"bcdef"})", 2));
  // On the short path "bc" is kept and the bad byte lies in the cut-away part, so only the
  // CheckJson of the raw line catches it.
  EXPECT_FALSE(decodeRecord("{\"a\":\"bcd\xFF\"}", 2));
  EXPECT_FALSE(decodeRecord("{\"a\":\"bcd\x01\"}", 2));
}

// One record has one verdict whatever its size: the walk that reads a large
// line refuses exactly what the parser refuses of a small one, and a record
// it accepts reads the same either way.
TEST(TailRecord, ARecordHasOneVerdictWhateverItsSize) {
  // The least integer that a double cannot hold: 2^1024 - 2^970 rounds up.
  const std::string beyondDouble =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
      "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
      "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  // Changing the last digit to 1 lowers the integer by one, below the rounding point, so it reads
  // as the greatest double and is accepted.
  const std::string belowBeyond = beyondDouble.substr(0, beyondDouble.size() - 1) + "1";
  // The record object is itself one level, so kMaxJsonDepth - 1 lists inside it reach the limit
  // exactly and kMaxJsonDepth lists pass it.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string hello = R"({"type":"user","message":{"content":"hello"})";
  // The fault goes into an extra member "x" that no reader looks at, so only the parser's own
  // check can refuse it.
  auto withX = [&](const std::string& x) { return hello + R"(,"x":)" + x + "}"; };
  struct Case {
    const char* what;
    std::string rec;
    bool record;
  } cases[] = {
      {"plain", hello + "}", true},
      // Numbers: the form and the range of a double, wherever they are.
      {"number out of range", withX("1e999"), false},
      {"negative number out of range", withX("-1e999"), false},
      {"upper-case exponent out of range", withX("1.8E308"), false},
      {"exponent beyond any integer", withX("1e99999999999999999999"), false},
      {"integer of 309 nines", withX(std::string(309, '9')), false},
      {"least integer beyond a double", withX(beyondDouble), false},
      {"greatest double", withX("1.7976931348623157e308"), true},
      {"integer just below the rounding point", withX(belowBeyond), true},
      {"integer of 308 nines", withX(std::string(308, '9')), true},
      {"integer beyond 64 bits", withX("18446744073709551616"), true},
      {"underflow reads as zero", withX("1e-999"), true},
      {"zero with a large exponent", withX("0.000e99999"), true},
      {"a large exponent brought back by the digits", withX("0." + std::string(400, '0') + "1e400"), true},
      {"out of range in the message",
       R"({"type":"user","message":{"content":"hello","n":1e999}})", false},
      {"out of range in the first block",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a","n":-2e308}]}})", false},
      {"out of range in a later block",
       R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"x","n":[1e999]}]}})", false},
      {"out of range in a later block's text",
       R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"text":1e999}]}})", false},
      {"out of range in a tool's input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"s","n":1e999}}]}})",
       false},
      {"out of range in an object where a text is read", R"({"type":{"n":1e999},"message":{"content":"x"}})", false},
      {"out of range in a tool result's blocks",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"a","n":1e999}]}]}})",
       false},
      {"bad number form", withX("01"), false},
      {"fraction without digits", withX("1."), false},
      // Strings, escapes and surrogates.
      {"lone high surrogate", withX(R"("\ud800")"), true},
      {"lone low surrogate in the read text", R"({"type":"user","message":{"content":"a\udc00b"}})", true},
      {"surrogate pair", withX(R"("\ud83d\ude00")"), true},
      {"high surrogate before a bad escape", withX(R"("\ud83d\u12G4")"), false},
      {"unknown escape", withX(R"("\x")"), false},
      {"raw control byte in a text", withX("\"a\x01\""), false},
      {"invalid UTF-8", withX("\"\xFF\""), false},
      {"overlong UTF-8", withX("\"\xC0\x80\""), false},
      {"encoded surrogate", withX("\"\xED\xA0\x80\""), false},
      {"escaped key", R"({"\u0074ype":"user","message":{"content":"hello"}})", true},
      {"key with a lone surrogate", R"({"type":"user","k\udc00":1,"message":{"content":"hello"}})", true},
      {"bad escape in a key", R"({"type":"user","k\q":1,"message":{"content":"hello"}})", false},
      // Nesting: the record itself is the first level.
      {"nested to the limit", withX(nested(static_cast<int>(base::kMaxJsonDepth) - 1)), true},
      {"nested past the limit", withX(nested(static_cast<int>(base::kMaxJsonDepth))), false},
      // Repeated keys: the last value counts.
      {"repeated type", R"({"type":"assistant","type":"user","message":{"content":"hello"}})", true},
      {"repeated message",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"}]},"message":{"content":[{"type":"thinking","thinking":"two"}]}})",
       true},
      {"repeated key in a block",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one","text":"two","type":"thinking","thinking":"three"}]}})",
       true},
      // What is not one JSON object.
      {"trailing comma", hello + ",}", false},
      {"a second value", hello + "}{}", false},
      {"NUL after the record", hello + std::string("}\0", 2), false},
      {"byte-order mark", "\xEF\xBB\xBF" + hello + "}", false},
      {"a list", "[" + hello + "}]", false},
  };
  // The value must also be an object: "a list" parses as JSON but is not a record.
  auto isRecord = [](std::string_view raw) {
    auto r = decodeRecord(raw, 1 << 20);
    return r.has_value() && r->is_object();
  };
  // A pad of kWholeRecordMax bytes makes each large variant longer than the limit, whatever the
  // case adds.
  const std::string pad(kWholeRecordMax, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every small form must take the whole-line path, so the two paths are compared on the same
    // record.
    ASSERT_LE(c.rec.size(), kWholeRecordMax);
    EXPECT_EQ(isRecord(c.rec), c.record) << "small";
    // Made large by white space after it, by a member before the others, and
    // by a member inside its message.
    std::vector<std::string> large{c.rec + std::string(kWholeRecordMax, ' ')};
    if (c.rec.starts_with('{')) large.push_back("{\"pad\":\"" + pad + "\"," + c.rec.substr(1));
    if (auto at = c.rec.find(R"("message":{)"); at != std::string::npos) {
      // Eleven bytes skip "message":{, so the pad becomes the message's first member, ahead of
      // content.
      large.push_back(std::string(c.rec).insert(at + 11, "\"pad\":\"" + pad + "\","));
    }
    for (const auto& big : large) {
      ASSERT_GT(big.size(), kWholeRecordMax);
      EXPECT_EQ(isRecord(big), c.record) << "large: " << big.substr(0, 40);
      // Readings are compared only for records both forms accept; a refused record has nothing to
      // read.
      if (!c.record || !isRecord(big)) continue;
      EXPECT_EQ(readings(*decodeRecord(big, 1 << 20)), readings(*decodeRecord(c.rec, 1 << 20)))
          << big.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace vostrel::proxy::tail
