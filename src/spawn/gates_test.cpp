#include "spawn/gates.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "spawn/registry.h"
#include "testing/home.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::int64_t nowSec = 1'900'000'000;
const base::SystemTime fixedNow{std::chrono::seconds(nowSec)};

// Malformed tokens are built by hand; well-formed ones come from MakeTestJWT.
std::string b64url(const std::string& s) { return base::Base64URLEncode(s); }
std::string jwt(const std::string& payload) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig";
}

TEST(JwtPastExp, Table) {
  struct Case {
    std::string name, token;
    bool past;
  } cases[] = {
      {"future", jwt(R"({"exp":1900000001})"), false},
      {"this second", jwt(R"({"exp":1900000000})"), true},
      {"past", jwt(R"({"exp":1})"), true},
      {"zero", jwt(R"({"exp":0})"), true},
      {"missing", jwt(R"({"sub":"x"})"), true},
      {"text exp", jwt(R"({"exp":"1900000100"})"), true},
      {"fractional exp", jwt(R"({"exp":1900000100.5})"), true},
      {"payload not an object", jwt("[1]"), true},
      {"payload not json", jwt("nope"), true},
      {"padded payload", b64url("{}") + "." + b64url(R"({"exp":1900000100})") + "==.s", false},
      {"bad base64", "a.@@@.c", true},
      {"two parts", "a." + b64url(R"({"exp":1900000100})"), true},
      {"four parts", jwt(R"({"exp":1900000100})") + ".x", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(jwtPastExp(c.token, fixedNow), c.past) << c.name;
}

TEST(BoxHandleFrom, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"Dev Box #2.local", "dev-box--2.local"},
      {"  ", "mac"},
      {"", "mac"},
      {"#!@", "mac"},
      {"._studio-", "studio"},
      {"Café", "caf"},  // é becomes one "-", trimmed at the end
      {"my_mac.lan", "my_mac.lan"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(boxHandleFrom(host), want) << host;
  EXPECT_EQ(boxHandleFrom("Ü x"), "x");
  EXPECT_EQ(boxHandleFrom("aéb"), "a-b");
  EXPECT_EQ(boxHandleFrom(std::string(100, 'A')), std::string(64, 'a'));
  EXPECT_EQ(boxHandleFrom(std::string(63, 'a') + "-bc"), std::string(63, 'a') + "-");
}

TEST(JudgeSeat, Table) {
  std::string here = BoxHandle();
  struct Case {
    std::string name;
    std::optional<SeatRow> row;
    std::string err;  // empty: allowed
  } cases[] = {
      {"no row", std::nullopt, ""},
      {"mac here, untidy case", SeatRow{.RunsOn = "MAC ", .Box = " " + here + " "}, ""},
      {"mac without box", SeatRow{.RunsOn = "mac"}, ""},
      {"mac elsewhere", SeatRow{.RunsOn = "mac", .Box = " studio-2 "},
       "seat refused: @ada is seated on studio-2 — move it to This Mac on its profile (or retire "
       "it there) to seat it here"},
      {"cloud with model", SeatRow{.RunsOn = "Cloud", .Model = "opus"},
       "seat refused: @ada runs on Kestrune cloud (opus) — move it to This Mac on its profile to "
       "seat it here"},
      {"cloud without model", SeatRow{.RunsOn = "cloud"},
       "seat refused: @ada runs on Kestrune cloud — move it to This Mac on its profile to seat it "
       "here"},
      {"unknown place", SeatRow{.RunsOn = "moon", .Box = "studio-2"}, ""},
      {"empty place", SeatRow{}, ""},
  };
  for (const auto& c : cases) {
    auto st = judgeSeat("ada", c.row);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().What(), c.err) << c.name;
      EXPECT_TRUE(base::Is(st.error(), ErrSeatRefused)) << c.name;
    }
  }
}

TEST(SeatBase, OnlyHttpsOrLoopbackHttpGetsTheToken) {
  std::pair<std::string, bool> cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com:8443/x", true},
      {"http://127.0.0.1:3000", true},
      {"http://127.8.9.10", true},
      {"http://localhost:80", true},
      {"http://[::1]:9000", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://user:pw@10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"api.example.com", false},
      {"https://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(seatBaseTrusted(url), ok) << url;
  EXPECT_EQ(baseForLog("http://user:secret@host:8/x"), "http://host:8/x");
  EXPECT_EQ(baseForLog("http://host"), "http://host");
  // Slips that the HTTP client still reads as user information.
  EXPECT_EQ(baseForLog("https:/user:secret@host/x"), "https:/host/x");
  EXPECT_EQ(baseForLog("http:///user:secret@host"), "http:///host");
  EXPECT_EQ(baseForLog("user:secret@host"), "host");
}

TEST(DecodeSeatRow, StrictTypes) {
  auto row = decodeSeatRow(
      R"({"runs_on":"mac","model":"opus","heavy_model":"fable","toolset":"t","session_budget":5,)"
      R"("box":"b","updated_at":"u","updated_by":"w","extra":1})");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (SeatRow{"mac", "opus", "fable", "t", 5, "b", "u", "w"}));
  EXPECT_FALSE(decodeSeatRow(R"({"runs_on":1})"));
  EXPECT_FALSE(decodeSeatRow(R"({"session_budget":"5"})"));
  EXPECT_FALSE(decodeSeatRow(R"({"session_budget":9223372036854775808})"));
  EXPECT_FALSE(decodeSeatRow(R"({"session_budget":18446744073709551615})"));
  EXPECT_FALSE(decodeSeatRow(R"([])"));
  EXPECT_EQ(decodeSeatRow(R"({"model":"m","runs_on":1})").error().What(), "seat: runs_on is not text");
  EXPECT_EQ(decodeSeatRow(R"({"session_budget":1.5})").error().What(), "seat: session_budget is not an integer");
  EXPECT_EQ(decodeSeatRow("null").error().What(), "seat: want an object");
}

// A temporary home with the product's credential files, a fake seat fetch
// and captured warnings.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = [] { return fixedNow; };
    fetchSeat = [this](const base::Context&, const std::string& b, const std::string& token,
                       const std::string& agent) -> base::Result<SeatAnswer> {
      calls.push_back(b + " " + token + " " + agent);
      return answer;
    };
    base::Logger::SetSink([this](std::string_view l) { logLines.emplace_back(l); });
  }
  void TearDown() override {
    base::Logger::ResetSink();
    now = savedNow;
    fetchSeat = savedFetch;
  }
  void write(const std::string& rel, const std::string& text) { home.Write(rel, text); }
  void signIn(std::int64_t exp = nowSec + 3600) {
    token = testing::MakeTestJWT({{"exp", exp}});
    home.WriteAuth({.accessToken = "x", .idToken = token, .refreshToken = "r"});
  }
  void mirror(const std::string& json) { write(".vostrel/agents/ada.seat.json", json); }

  testing::TestHome home;
  testing::ScopedEnv base{"VOSTREL_BASE", nullptr};
  std::string token;
  base::Result<SeatAnswer> answer = SeatAnswer{std::nullopt, 404};
  std::vector<std::string> calls;
  std::vector<std::string> logLines;

 private:
  std::function<base::SystemTime()> savedNow = now;
  SeatFetcher savedFetch = fetchSeat;
};

TEST_F(GateTest, HarnessGate) {
  const std::string prefix = "harness refused: this Mac was set up without Claude Code as a harness";
  struct Case {
    std::string name, identity;  // empty identity: no file
    std::string err;
  } cases[] = {
      {"no identity file", "", ""},
      {"no harnesses", R"({"base":"https://x"})", ""},
      {"empty list", R"({"harnesses":[]})", ""},
      {"claude among others", R"({"harnesses":["codex"," Claude "]})", ""},
      {"malformed list", R"({"harnesses":"codex"})", ""},
      {"not json", "{", ""},
      {"without claude", R"({"harnesses":["codex","gemini"]})",
       prefix + " (chosen: codex, gemini) — agents run on Claude Code. sign in to Claude Code "
                "(claude auth login), then: vostrel harness set claude,codex,gemini"},
      {"entries as stored", R"({"harnesses":[" codex"]})",
       prefix + " (chosen:  codex) — agents run on Claude Code. sign in to Claude Code (claude "
                "auth login), then: vostrel harness set claude, codex"},
  };
  for (const auto& c : cases) {
    fs::remove(home.Join(".vostrel/identity.json"));
    if (!c.identity.empty()) write(".vostrel/identity.json", c.identity);
    auto st = harnessGate(home.Path());
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().What(), c.err) << c.name;
      EXPECT_TRUE(base::Is(st.error(), ErrHarnessRefused)) << c.name;
    }
  }
}

TEST_F(GateTest, SeatAuthBaseAndToken) {
  // Nothing configured: the default base, no token.
  EXPECT_EQ(seatAuth(home.Path()), std::make_pair(std::string(DefaultServiceBase), std::string()));

  write(".vostrel/identity.json", R"({"base":" https://id.example.com// "})");
  signIn();
  EXPECT_EQ(seatAuth(home.Path()), std::make_pair(std::string("https://id.example.com"), token));

  {
    testing::ScopedEnv env("VOSTREL_BASE", " https://env.example.com/ ");
    EXPECT_EQ(seatAuth(home.Path()).first, "https://env.example.com");
  }

  signIn(nowSec);  // expires this very second
  EXPECT_EQ(seatAuth(home.Path()).second, "");
  write(".vostrel/auth.json", R"({"tuv":{"id_token":5}})");
  EXPECT_EQ(seatAuth(home.Path()).second, "");
}

TEST_F(GateTest, SeatGateDecisions) {
  const std::string cloud = R"({"runs_on":"cloud","model":"opus"})";
  struct Case {
    std::string name;
    bool signedIn;
    base::Result<SeatAnswer> answer;
    std::string mirror;  // empty: no mirror file
    bool refused;
    int fetches;
  } cases[] = {
      {"service says elsewhere", true, SeatAnswer{SeatRow{.RunsOn = "cloud"}, 200}, "", true, 1},
      {"service says here", true, SeatAnswer{SeatRow{.RunsOn = "mac"}, 200}, cloud, false, 1},
      {"404 allows whatever the mirror says", true, SeatAnswer{std::nullopt, 404}, cloud, false,
       1},
      {"500: the mirror decides", true, SeatAnswer{std::nullopt, 500}, cloud, true, 1},
      {"transport error: the mirror decides", true,
       base::Fail(base::Error("connection refused")), cloud, true, 1},
      {"500 and no mirror allows", true, SeatAnswer{std::nullopt, 500}, "", false, 1},
      {"signed out: mirror, no fetch", false, SeatAnswer{std::nullopt, 404}, cloud, true, 0},
      {"mirror without runs_on is no mirror", false, SeatAnswer{}, R"({"runs_on":" "})", false,
       0},
      {"broken mirror is no mirror", false, SeatAnswer{}, R"({"runs_on":7})", false, 0},
  };
  write(".vostrel/identity.json", R"({"base":"https://api.example.com"})");
  for (const auto& c : cases) {
    fs::remove(home.Join(".vostrel/auth.json"));
    fs::remove(home.Join(".vostrel/agents/ada.seat.json"));
    if (c.signedIn) signIn();
    if (!c.mirror.empty()) mirror(c.mirror);
    answer = c.answer;
    calls.clear();
    auto st = SeatGate(base::Context::Background(), home.Path(), "ada");
    EXPECT_EQ(!st, c.refused) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrSeatRefused)) << c.name;
    }
    ASSERT_EQ(calls.size(), std::size_t(c.fetches)) << c.name;
    if (c.fetches) {
      EXPECT_EQ(calls[0], "https://api.example.com " + token + " ada") << c.name;
    }
  }
  EXPECT_TRUE(logLines.empty());
}

TEST_F(GateTest, TokenNeverGoesToAPlainHttpRemoteBase) {
  write(".vostrel/identity.json", R"({"base":"http://user:pw@seat.example.com:8080/"})");
  signIn();
  mirror(R"({"runs_on":"cloud"})");
  auto st = SeatGate(base::Context::Background(), home.Path(), "ada");
  EXPECT_TRUE(calls.empty());
  ASSERT_FALSE(st);  // the mirror decided
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_THAT(logLines[0], ::testing::StartsWith("[spawn] warning: seat check skipped: "));
  EXPECT_THAT(logLines[0], HasSubstr("\"http://seat.example.com:8080\""));
  EXPECT_THAT(logLines[0], ::testing::Not(HasSubstr("pw")));
  EXPECT_THAT(logLines[0], ::testing::Not(HasSubstr(token)));
}

TEST(BoxHandle, FollowsTheHostName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(BoxHandle(), boxHandleFrom(buf));
}

}  // namespace
}  // namespace vostrel::spawn
