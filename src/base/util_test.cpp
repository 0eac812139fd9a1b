// Clock, strings, files, JSON and crypto helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing/tempdir.h"

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesGoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {120s, "2m0s"},       {60s, "1m0s"},          {30s, "30s"},
      {1500ms, "1.5s"},     {400ms, "400ms"},     {262800ms, "4m22.8s"},  {706s, "11m46s"},
      {1h, "1h0m0s"},       {3723s, "1h2m3s"},    {1ms, "1ms"},           {1500us, "1.5ms"},
      {2us, "2\xC2\xB5s"},  {7ns, "7ns"},         {-1500ms, "-1.5s"},     {226s, "3m46s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(RFC3339, FormatsUTCWholeSecondsAndParsesBack) {
  SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 7h + 35min + 30s + 999ms;
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T07:35:30Z");
  auto back = ParseRFC3339("2026-12-14T08:35:30.5+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(FormatRFC3339(*back), "2026-12-14T07:35:30Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-14 nonsense"));
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z"));
}

TEST(RFC3339, TheTwoReadings) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> standard, service;  // seconds since 1970, nullopt: refused
  } cases[] = {
      {"2024-05-01T09:07:33Z", 1714554453, 1714554453},
      {"2024-05-01T09:07:33.25+02:00", 1714547253, 1714547253},
      {"2024-05-01t09:07:33z", 1714554453, std::nullopt},
      {"2024-05-01 09:07:33Z", 1714554453, std::nullopt},
      {"2024-05-01T9:07:33Z", std::nullopt, 1714554453},
      {"2024-05-01T09:07:33,5Z", std::nullopt, 1714554453},
      {"2016-12-31T23:59:60Z", 1483228800, std::nullopt},
      {"2024-05-01T09:07:33+25:00", 1714464453, std::nullopt},
      {"2024-05-01T09:07:33.Z", std::nullopt, std::nullopt},
      {"2024-05-01T09:07:33", std::nullopt, std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt, std::nullopt},
      {"0000-01-01T00:30:00+01:00", -62167221000, -62167221000},
  };
  for (const auto& c : cases) {
    for (auto [reading, want] : {std::pair{RFC3339Reading::standard, c.standard},
                                 std::pair{RFC3339Reading::service, c.service}}) {
      auto got = ParseRFC3339Unix(c.in, reading);
      EXPECT_EQ(got ? std::optional(got->seconds) : std::nullopt, want)
          << c.in << (reading == RFC3339Reading::service ? " (service)" : " (standard)");
    }
  }
}

TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9 \xE2\x9D\xAF"), "\"caf\xC3\xA9 \xE2\x9D\xAF\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Strings, PathEscapeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PathEscape("ada-lab_1.x~"), "ada-lab_1.x~");
  EXPECT_EQ(PathEscape("ada@lab"), "ada%40lab");
  EXPECT_EQ(PathEscape("$&+:=@"), "%24%26%2B%3A%3D%40");
  EXPECT_EQ(PathEscape("a/b?c;d,e f%"), "a%2Fb%3Fc%3Bd%2Ce%20f%25");
  EXPECT_EQ(PathEscape(".."), "%2E%2E");  // a dot segment would be removed
  EXPECT_EQ(PathEscape("caf\xC3\xA9#"), "caf%C3%A9%23");
}

TEST(Strings, UTF8CutsAndRepairs) {
  // "é" is two bytes: cutting at 2 must not split it.
  EXPECT_EQ(TruncateUTF8("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(TruncateUTF8("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(ValidUTF8("ok\xC3"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
  EXPECT_EQ(Split("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, LowerCase) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"Acme Co", "acme co", "acme co"},
      {"\u00c4RZTE Co", "\u00c4rzte co", "\u00e4rzte co"},
      // Letters whose lower case is longer or shorter in UTF-8; alternating
      // pairs; one without a lower case of its own (U+00DF).
      {"\u0130\u023a\u212a\u0100\u0101\u01c5\u00df", "\u0130\u023a\u212a\u0100\u0101\u01c5\u00df",
       "i\u2c65k\u0101\u0101\u01c6\u00df"},
      {"\u0391\u03a3\u0414\u10a0\U00010400\U0001e900", "\u0391\u03a3\u0414\u10a0\U00010400\U0001e900",
       "\u03b1\u03c3\u0434\u2d00\U00010428\U0001e922"},
      {"already lower \u00e4 \u4e2d 9_-", "already lower \u00e4 \u4e2d 9_-", "already lower \u00e4 \u4e2d 9_-"},
      // Bytes that are not UTF-8 stay as they are.
      {"A\xff\xc3" "B\xc3\x84", "a\xff\xc3" "b\xc3\x84", "a\xff\xc3" "b\xc3\xa4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.ascii) << c.in;
    EXPECT_EQ(ToLowerUnicode(c.in), c.unicode) << c.in;
  }
}

TEST(Files, WriteFileAtomicSetsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string p = dir.Join("state.json");
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600, true));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(WriteFileAtomic(dir.Join("missing/dir/x"), "x"));
  EXPECT_FALSE(ReadFileCapped(p, 2));
}

TEST(Files, MkdirAllAndPaths) {
  testing::TempDir dir;
  std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(DirName("/a/b/"), "/a");
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

TEST(Json, ParseNeverThrowsAndKeepsInt64Exact) {
  auto bad = ParseJson("{\"access_token\": \"eyJsecret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().find("eyJ"), std::string::npos);
  auto j = ParseJson("{\"big\": 9223372036854775807, \"neg\": -9223372036854775808}");
  ASSERT_TRUE(j);
  EXPECT_EQ(DumpJson(*j), "{\"big\":9223372036854775807,\"neg\":-9223372036854775808}");
  Json k = {{"t", std::string("bad\xff")}};
  EXPECT_EQ(DumpJson(k), "{\"t\":\"bad\xEF\xBF\xBD\"}");
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

TEST(Json, Int64ReadsOnlyIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // unsigned, one past the range
      {"18446744073709551615", std::nullopt},  // would wrap to -1
      {"1e3", std::nullopt},
      {"12.0", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(JsonInt64(*j), c.want) << c.text;
  }
}

TEST(Json, NestingIsBoundedBeforeATreeIsBuilt) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep = nested(200000);
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      // An object that grows after a deep member copies that member.
      {R"({"x":)" + deep + R"(,"id":"f1","verb":"kill"})", false},
      // Unterminated: refused for its depth, not read to the end.
      {std::string(200000, '['), false},
      // Brackets inside strings are text, escaped quotes included.
      {nested(kMaxJsonDepth, "\"" + std::string(1000, '[') + "\\\"{{{\""), true},
      // A string ending in an escaped backslash ends there: what follows counts.
      {R"(["a\\", )" + nested(kMaxJsonDepth) + "]", false},
      {R"(["a\"", )" + nested(kMaxJsonDepth) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto j = ParseJson(c.text);
    auto sorted = ParseSortedJson(c.text);
    EXPECT_EQ(j.has_value(), c.ok);
    EXPECT_EQ(sorted.has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(j && sorted);
      Json copy = *j;
      EXPECT_EQ(DumpJson(copy), DumpJson(*j));
      EXPECT_EQ(sorted->dump(), DumpJson(*j));
    } else {
      EXPECT_NE(j.error().What().find("nested deeper than 256 levels"), std::string::npos) << j.error().What();
    }
  }
}

// The scan accepts exactly the objects the parser accepts, and each member's
// slice parses to the member's value.
TEST(Json, ScanOfAnObjectAgreesWithTheParser) {
  const std::string valid[] = {
      "{}",
      " {\"a\" : 1 ,\"b\":[1,2,{\"c\":null}],\"d\":\"x\\\"y\\\\\\/\\u00e9\\ud83d\\ude00\\b\\f\\n\\r\\t\"} ",
      "{\n\t\"result\": {\r\n  \"content\": [ ]\n }\n}\n",
      R"({"a":-0.5e+10,"b":true,"c":false,"d":0,"e":-0,"f":1E-2,"g":10.25})",
      "{\"raw\":\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"}",
      R"({"res\u0075lt":{"k":"v"},"id":7})",
      "{\"deep\":" + nested(kMaxJsonDepth - 1) + "}",
      R"({"s":"[{\"{"})",
      // Lone surrogate escapes.
      R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud800\u0041"})",
  };
  const std::string invalid[] = {
      "", "[]", "\"x\"", "1", "{", "}", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
      "{\"a\":1e}", "{\"a\":-}", "{\"a\":+1}", "{\"a\":tru}", "{\"a\":nul}", "{\"a\":\"\x01\"}",
      "{\"a\":\"\xC0\x80\"}",      // overlong
      "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
      "{\"a\":\"\xF4\x90\x80\x80\"}",  // beyond U+10FFFF
      "{\"a\":\"\xE2\x82\"}",      // cut short
      "{\"a\":\"\xFF\"}",
      R"({"a":"\x"})", R"({"a":"\u12G4"})", R"({"a":"\ud800\u12G4"})", "\xEF\xBB\xBF{}",
      "{\"a\":1} x", "{\"a\":1}}", "{\"a\":\"open}", "{\"a\":[1 2]}", "{\"a\":{\"b\"}}", "{,}", "{\"a\":[}]}",
      "{\"a\":[1}", "{\"a\":{\"b\":1]}", "{1:2}", "{\"a\":1 \"b\":2}",
      "{\"deep\":" + nested(kMaxJsonDepth) + "}",
      "{\"deep\":" + std::string(200000, '[') + "}",
  };
  for (const auto& text : valid) {
    SCOPED_TRACE(text.substr(0, 60));
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed && parsed->is_object()) << "the case itself is not valid";
    auto members = ScanJsonObject(text);
    ASSERT_TRUE(members) << members.error().What();
    ASSERT_EQ(members->size(), parsed->size());
    std::size_t i = 0;
    for (const auto& [key, value] : parsed->items()) {
      EXPECT_EQ((*members)[i].key, key);
      auto slice = ParseJson((*members)[i].value);
      ASSERT_TRUE(slice) << (*members)[i].value;
      EXPECT_EQ(*slice, value);
      ++i;
    }
  }
  for (const auto& text : invalid) {
    SCOPED_TRACE(text.substr(0, 60));
    auto parsed = ParseJson(text);
    EXPECT_FALSE(parsed && parsed->is_object()) << "the case itself is valid";
    EXPECT_FALSE(ScanJsonObject(text));
  }
  // Members come in the text's order, a repeated key as often as it is there.
  auto dup = ScanJsonObject(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->size(), 3u);
  EXPECT_EQ((*dup)[2].key, "a");
  EXPECT_EQ((*dup)[2].value, "3");
}

// Texts as JavaScript and Go write them, and texts that only look valid up
// to a point: each is read whole, the same by the parser and by the scan.
TEST(Json, TextsAreReadAsTheirWritersWriteThemAndWhole) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> want;  // the string member a; nullopt: refused
  } cases[] = {
      {"lone high surrogate", R"({"a":"x\ud83d"})", "x" + fffd},
      {"lone low surrogate", R"({"a":"\ude00y"})", fffd + "y"},
      {"pair", R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"upper-case pair", R"({"a":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {"high then a letter", R"({"a":"\ud800\u0041"})", fffd + "A"},
      {"two highs then a low", R"({"a":"\ud800\ud800\udc00"})", fffd + "\xF0\x90\x80\x80"},
      {"low then high", R"({"a":"\udc00\ud800"})", fffd + fffd},
      {"high then an escaped quote", R"({"a":"\ud83d\""})", fffd + "\""},
      {"high then a malformed escape", R"({"a":"\ud83d\u12G4"})", std::nullopt},
      {"high cut short", R"({"a":"\ud83"})", std::nullopt},
      {"NUL as an escape", R"({"a":"x\u0000y"})", std::string("x\0y", 3)},
      {"raw NUL in a string", std::string("{\"a\":\"x\0y\"}", 11), std::nullopt},
      {"raw NUL after the value", std::string("{\"a\":\"x\"}\0", 10), std::nullopt},
      {"raw NUL before garbage", std::string("{\"a\":\"x\"}\0{{{ not json", 23), std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"x\"}", std::nullopt},
      {"trailing garbage", R"({"a":"x"} x)", std::nullopt},
      {"a second value", R"({"a":"x"}{})", std::nullopt},
      {"trailing white space", "{\"a\":\"x\"} \r\n\t", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = ParseJson(c.text);
    auto sorted = ParseSortedJson(c.text);
    ASSERT_EQ(j.has_value(), c.want.has_value());
    EXPECT_EQ(sorted.has_value(), c.want.has_value());
    EXPECT_EQ(ScanJsonObject(c.text).has_value(), c.want.has_value());
    EXPECT_EQ(CheckJson(c.text).has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*j)["a"], *c.want);
    EXPECT_EQ((*sorted)["a"], *c.want);
    auto members = ScanJsonObject(c.text);
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(*ParseJson((*members)[0].value), *c.want);
  }
  // Keys are read the same way.
  auto key = ScanJsonObject(R"({"k\udc00":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0].key, "k" + fffd);
}

// Ordinary texts read exactly as nlohmann's own parser reads them.
TEST(Json, OrdinaryTextsReadAsBefore) {
  const std::string texts[] = {
      R"({"i":0,"n":-0,"u":18446744073709551615,"s":-9223372036854775808,"big":18446744073709551616,)"
      R"("neg":-9223372036854775809,"f":1.5,"e":1e3,"E":-2.5E-3,"z":-0.0,"tiny":1e-400,"d":0.1})",
      R"([1,"two",[3,[4]],{"five":{"six":null}},true,false,null,[],{}])",
      R"({"esc":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00","raw":"é€😀","del":")" "\x7f" R"("})",
      "  \n\t{ \"a\" : [ 1 , 2 ] , \"b\" : { } }\r\n",
      R"("just a string")", "12", "null",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto mine = ParseJson(t);
    ASSERT_TRUE(mine) << mine.error().What();
    Json theirs = Json::parse(t);
    EXPECT_EQ(*mine, theirs);
    EXPECT_EQ(DumpJson(*mine), DumpJson(theirs));
    EXPECT_EQ(mine->type(), theirs.type());
    auto sorted = ParseSortedJson(t);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->dump(), nlohmann::json::parse(t).dump());
  }
  // Number types: unsigned, signed only when negative, floating otherwise.
  Json n = *ParseJson("[0,-1,18446744073709551616]");
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());
  // A number beyond a double is refused, as before.
  EXPECT_FALSE(ParseJson("[1e400]"));
  EXPECT_FALSE(ParseJson("[-1e400]"));
}

// A walk asked to check numbers' range refuses exactly the numbers the parser
// refuses; one that checks their form only takes them all.
TEST(Json, WalksCheckNumbersRangeWhenAsked) {
  const std::string numbers[] = {
      "0", "-0", "1.5", "1e308", "-1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e400",
      "1E+999", "1e-999", "0.0e99999", "0." + std::string(400, '0') + "1e400", "1e99999999999999999999",
      std::string(308, '9'), std::string(309, '9'), "-" + std::string(309, '9'), "18446744073709551616",
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.substr(0, 40));
    const bool parses = ParseJson(n).has_value();
    const std::string object = R"({"a":{"b":[)" + n + "]}}", list = "[" + object + "]";
    auto none = [](const auto&...) {};
    EXPECT_EQ(CheckJson(n, JsonNumbers::range).has_value(), parses);
    EXPECT_EQ(ForEachJsonMember(object, none, JsonNumbers::range).has_value(), parses);
    EXPECT_EQ(ForEachJsonElement(list, none, JsonNumbers::range).has_value(), parses);
    EXPECT_TRUE(CheckJson(n));
    EXPECT_TRUE(ForEachJsonMember(object, none));
    EXPECT_TRUE(ForEachJsonElement(list, none));
  }
  EXPECT_FALSE(ParseJson("1e309")) << "the cases hold no number out of range";
}

// A repeated member keeps its first place and its last value, in a small
// object and in a large one alike.
TEST(Json, RepeatedMembersKeepOneValue) {
  EXPECT_EQ(DumpJson(*ParseJson(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(ParseSortedJson(R"({"a":1,"b":2,"a":3})")->dump(), R"({"a":3,"b":2})");
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < 1000; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10 == 0 ? i + 5000 : i) + (i < 999 ? "," : "}");
  }
  for (int i = 0; i < 1000; i += 10) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i + 5000) + ",";
  text.back() = '}';
  auto j = ParseJson(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 1000u);
  EXPECT_EQ(DumpJson(*j), want);
  EXPECT_EQ((*j)["k990"], 5990);
  EXPECT_EQ((*j)["k991"], 991);
}

TEST(Json, HTMLSafeEscapesOnlyInsideStringsAndKeepsTheValue) {
  Json j = {{"tail", "a<b>&c \u2028\u2029 ok"}, {"n", 1}};
  std::string text = DumpJsonHTMLSafe(j);
  EXPECT_EQ(text, R"({"tail":"a\u003cb\u003e\u0026c \u2028\u2029 ok","n":1})");
  EXPECT_EQ(*ParseJson(text), j);
}

TEST(Crypto, Base64JWTAndSHA1) {
  EXPECT_EQ(*Base64URLDecode("aGk_"), "hi?");
  EXPECT_EQ(*Base64URLDecode("aGk"), "hi");
  EXPECT_EQ(*Base64URLDecode("aGk="), "hi");
  EXPECT_FALSE(Base64URLDecode("a+b/"));
  EXPECT_EQ(Base64Encode("hi?"), "aGk/");
  EXPECT_EQ(Base64URLEncode("hi?>"), "aGk_Pg");
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode("\xfb\xff any")), "\xfb\xff any");
  EXPECT_EQ(*Base64Decode(Base64Encode("any bytes\x01")), "any bytes\x01");
  std::string payload = Base64Encode("{\"exp\":1700000000,\"handle\":\"ops\"}");
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  std::string tok = "eyJhbGciOiJub25lIn0." + payload + ".sig";
  ASSERT_TRUE(JWTClaims(tok));
  EXPECT_EQ((*JWTClaims(tok))["handle"], "ops");
  EXPECT_EQ(JWTExp(tok), 1700000000);
  EXPECT_FALSE(JWTClaims("not-a-jwt"));
  EXPECT_EQ(JWTExp("a.b.c"), std::nullopt);
  struct ExpCase {
    std::string exp;
    std::optional<std::int64_t> want;
  };
  const ExpCase exps[] = {
      {"1700000000.9", 1700000000},
      {"-5", -5},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"\"1700000000\"", std::nullopt},
  };
  for (const auto& c : exps) {
    std::string p = Base64URLEncode("{\"exp\":" + c.exp + "}");
    EXPECT_EQ(JWTExp("h." + p + ".s"), c.want) << c.exp;
  }
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(RandomBytes(16).size(), 16u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST(Env, IntReadsOnlyAPlainDecimalInteger) {
  struct Case {
    const char* v;
    long long want;
  } cases[] = {{nullptr, 0},          {"", 0},      {"42", 42},   {"+42", 42},  {"-42", -42},
               {" 42", 0},            {"42 ", 0},   {"42\n", 0}, {"4_2", 0},   {"0x10", 0},
               {"+", 0},              {"-", 0},     {"+-4", 0},   {"--4", 0},   {"1.5", 0},
               {"9223372036854775807", 9223372036854775807LL},    {"9223372036854775808", 0}};
  for (auto& c : cases) {
    testing::ScopedEnv e("VOSTREL_TEST_INT", c.v);
    EXPECT_EQ(EnvInt("VOSTREL_TEST_INT"), c.want) << (c.v ? c.v : "(unset)");
  }
}

TEST(Env, MillisKeepsDefaultForBadValues) {
  struct Case {
    const char* v;
    long long want;
    bool warned = false;
  } cases[] = {
      {nullptr, 500}, {"", 500}, {"250", 250}, {"0", 500}, {"-5", 500}, {"12x", 500}, {" 7", 500},
      {"86400000", 86400000},
      // Past a day, or far enough to overflow a nanosecond count: a mistake.
      {"86400001", 500, true},
      {"9300000000000", 500, true},
      {"99999999999999999999", 500, true},
      {"-99999999999999999999", 500},
  };
  for (auto& c : cases) {
    testing::ScopedEnv e("VOSTREL_TEST_MS", c.v);
    std::vector<std::string> warnings;
    auto got = EnvMillis("VOSTREL_TEST_MS", 500ms, [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(got.count(), c.want) << (c.v ? c.v : "(unset)");
    if (c.warned) {
      EXPECT_EQ(warnings, std::vector<std::string>{"ignoring VOSTREL_TEST_MS=" + std::string(c.v) +
                                                   ": more than 24h0m0s — keeping 500ms"});
    } else {
      EXPECT_TRUE(warnings.empty()) << c.v;
    }
  }
}

TEST(Clock, OutsideTimesAreClampedBeforeTheClockOverflows) {
  const auto span = std::chrono::duration_cast<SystemTime::duration>(kTimeSpan);
  struct Case {
    std::int64_t s, ns;
    SystemTime want;
  } cases[] = {
      {1'700'000'000, 5, SystemTime(1'700'000'000s + std::chrono::duration_cast<SystemTime::duration>(5ns))},
      {-86400, 0, SystemTime(-86400s)},
      // JWT exp and file times past 2262 (and before 1677).
      {10'000'000'000, 0, SystemTime(span)},
      {INT64_MAX, 999'999'999, SystemTime(span)},
      {INT64_MIN, -999'999'999, SystemTime(-span)},
      {0, INT64_MAX, SystemTime(span)},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUnixTime(c.s, c.ns), c.want) << c.s << " " << c.ns;
  // Far from the ends: a day or a lifetime either way still computes.
  SystemTime far = FromUnixTime(INT64_MAX);
  EXPECT_GT(far + std::chrono::hours(24 * 365 * 50), far);
  EXPECT_GT(std::chrono::system_clock::now() - FromUnixTime(INT64_MIN), std::chrono::hours(0));
  EXPECT_EQ(FormatRFC3339(far), "2169-12-31T12:00:00Z");

  auto late = ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, SystemTime(span));
  auto early = ParseRFC3339("0001-01-01T00:00:00+23:59");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, SystemTime(-span));
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2262-04-12T00:00:00.5Z")), "2169-12-31T12:00:00Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-12-14T08:35:30.25+01:00")), "2026-12-14T07:35:30Z");
}

TEST(LogValue, EscapesAndBoundsOutsideText) {
  struct Case {
    std::string in, want;
  };
  const std::string big(2'000'000, 'x');
  const Case cases[] = {
      {"f1", "f1"},
      {R"(say "hi" \ ok)", R"(say "hi" \ ok)"},
      {"é ✓ 日本", "é ✓ 日本"},
      // A line break in an id would forge a log line.
      {"f1\n[vostreld] 2026/01/01 00:00:00 kill id=x", "f1\\n[vostreld] 2026/01/01 00:00:00 kill id=x"},
      {"a\r\tb\x1b[31m\x7f\xc2\x9b\xe2\x80\xae\xff", "a\\r\\tb\\x1b[31m\\x7f\\u009b\\u202e\\xff"},
      {big, std::string(kLogValueMax, 'x') + "…[" + std::to_string(big.size() - kLogValueMax) + " more bytes]"},
      // An escape or a character is never split by the cut.
      {std::string(kLogValueMax - 2, 'x') + "\n", std::string(kLogValueMax - 2, 'x') + "\\n"},
      {std::string(kLogValueMax - 1, 'x') + "\nz", std::string(kLogValueMax - 1, 'x') + "…[2 more bytes]"},
      {std::string(kLogValueMax - 1, 'x') + "é", std::string(kLogValueMax - 1, 'x') + "…[2 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << Quote(c.in.substr(0, 80));
  EXPECT_EQ(LogValue(Wrap(Error("bad\nline"), "outer")), "outer: bad\\nline");
}

}  // namespace
}  // namespace vostrel::base
