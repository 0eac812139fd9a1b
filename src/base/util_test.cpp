// Clock, strings, files, JSON and crypto helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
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

TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9 \xE2\x9D\xAF"), "\"caf\xC3\xA9 \xE2\x9D\xAF\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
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
  } cases[] = {{nullptr, 500}, {"", 500}, {"250", 250}, {"0", 500}, {"-5", 500}, {"12x", 500}, {" 7", 500}};
  for (auto& c : cases) {
    testing::ScopedEnv e("VOSTREL_TEST_MS", c.v);
    EXPECT_EQ(EnvMillis("VOSTREL_TEST_MS", 500ms).count(), c.want) << (c.v ? c.v : "(unset)");
  }
}

}  // namespace
}  // namespace vostrel::base
