// The tail's posts: narration summaries and their redaction, the bodies, the
// worker summary's window on the tail's clock, and the workers that send
// the posts in order. Posts are taken where they leave the loop; the sending
// itself is in posts_itest.cpp.
#include "proxy/tail/posts.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <latch>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "proxy/tail/test_transcript.h"
#include "testing/clock.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy::tail {
namespace {

using namespace std::chrono_literals;
using namespace testlines;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Credentials as their issuers shape them.
const std::string kToken = "2YotnFZFEjr1zCsicMWpAA";
const std::string kGitHubToken = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
const std::string kOpenAIKeyBody = repeat("Tq7_xW2-", 8) + "T3BlbkFJ" + repeat("m9Rz", 8);
const std::string kOpenAIKey = "sk-proj-" + kOpenAIKeyBody;
const std::string kSlackToken = "xoxb-2417623815-5186283729411-hG3xq7ZvR2pLw9KbN4sTyA1e";

TEST(Redaction, SecretsGoAndTheirSurroundingsStay) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      // Bearer credentials: the word stays (written "Bearer"), the token goes.
      {"bearer header", "curl -H 'Authorization: Bearer abc.DEF-123_xyZ9-wQ8' x", "curl -H 'Authorization: Bearer ‹redacted›' x"},
      {"lower-case bearer, several blanks", "bearer \t " + kToken + " then", "Bearer ‹redacted› then"},
      {"bearer inside a word stays", "the forbearer abc", "the forbearer abc"},
      {"shouted BEARER stays", "BEARER " + kToken, "BEARER " + kToken},
      // JSON Web Tokens.
      {"jwt", "token " + jwt + " sent", "token ‹redacted› sent"},
      {"too short for a jwt", "eyJabc.def", "eyJabc.def"},
      {"eyJ inside a word", "keyJabcdefghijklmnop", "keyJabcdefghijklmnop"},
      // Vendor tokens.
      {"api secret key", "key " + kOpenAIKey + " set", "key ‹redacted› set"},
      {"secret key in capitals", "SK_LIVE_51Hc2aBcD3eFgH4iJkL5mNoP6q", "‹redacted›"},
      {"github personal token", kGitHubToken, "‹redacted›"},
      {"github oauth token", "gho_" + repeat("aB1c", 9), "‹redacted›"},
      {"github user-to-server token", "ghu_" + repeat("Zz9y", 9), "‹redacted›"},
      {"github server-to-server token", "ghs_" + repeat("Q1wE", 9), "‹redacted›"},
      {"github fine-grained token", "github_pat_11ABCDEFG0" + repeat("aB3_", 15), "‹redacted›"},
      {"slack bot token", kSlackToken, "‹redacted›"},
      {"slack tokens a p r s",
       "xoxa-2417623815-hG3xq7ZvR2pLw9KbN4sTyA1e xoxp-2417623815-hG3xq7ZvR2pLw9KbN4sTyA1e "
       "xoxr-2417623815-hG3xq7ZvR2pLw9KbN4sTyA1e xoxs-2417623815-hG3xq7ZvR2pLw9KbN4sTyA1e",
       "‹redacted› ‹redacted› ‹redacted› ‹redacted›"},
      {"too short after the prefix", "sk-abcde", "sk-abcde"},
      {"prefix inside a word", "task-runner-1", "task-runner-1"},
      {"not a listed github prefix", "ghx_abcdefgh ghr_abcdefgh", "ghx_abcdefgh ghr_abcdefgh"},
      {"not a listed slack type", "xoxc-123456", "xoxc-123456"},
      // Upper-case assignments: the name and "=" stay.
      {"env assignment", "export API_KEY=abc123 done", "export API_KEY=‹redacted› done"},
      {"path assignment", "PATH=/usr/bin:/bin", "PATH=‹redacted›"},
      {"lower-case assignment stays", "api_key=abc123", "api_key=abc123"},
      {"two-letter name stays", "AB=xyz", "AB=xyz"},
      {"assignment of a jwt", "TOKEN=" + jwt, "TOKEN=‹redacted›"},
      // Passwords in URLs: the scheme and "@" stay.
      {"https with password", "clone https://user:s3cret@github.com/x.git", "clone https://‹redacted›@github.com/x.git"},
      {"database url", "postgres://admin:pw@db:5432/app", "postgres://‹redacted›@db:5432/app"},
      {"upper-case scheme", "HTTP://u:p@h/", "HTTP://‹redacted›@h/"},
      {"user without password stays", "ssh://git@host/repo", "ssh://git@host/repo"},
      {"plain url stays", "https://github.com/org/repo", "https://github.com/org/repo"},
      // Long opaque runs.
      {"40 hex digits", "commit 0123456789abcdef0123456789abcdef01234567 ok", "commit ‹redacted› ok"},
      {"31 characters stay", repeat("a", 31), repeat("a", 31)},
      {"32 characters go", repeat("a", 32), "‹redacted›"},
      {"ordinary prose stays", "Reading the config file, then running the tests.",
       "Reading the config file, then running the tests."},
      // Control bytes go first.
      {"terminal escapes", "a\x1b[31mred\x1b[0m b\x07", "ared b"},
      // What one rule replaces cannot hide what another finds.
      {"a URL password as the bearer token", "Bearer git+ssh2024Q3xyzabcdefgh://alice:SECRET@host",
       "Bearer ‹redacted›://‹redacted›@host"},
      {"an assignment as the bearer token", "Bearer API_TOKEN_2024_PRODUCTION=SECRET", "Bearer ‹redacted›"},
      {"a bearer word as the bearer token", "Bearer Bearer " + kToken, "Bearer Bearer ‹redacted›"},
      {"a vertical tab after the bearer word", "Bearer\v" + kToken, "Bearer ‹redacted›"},
      {"a form feed and a carriage return", "x Bearer\f\r" + kToken, "x Bearer ‹redacted›"},
      {"a long run before a bearer word", repeat("a", 32) + " Bearer " + kToken, "‹redacted› Bearer ‹redacted›"},
      {"a long run ending in -Bearer is no bearer word", repeat("a", 30) + "-Bearer " + kToken,
       "‹redacted› " + kToken},
      // A control byte that goes does not join a word to the secret after
      // it, nor hide one it sits in. A key of its vendor's length is a long
      // run too: the word glued to it goes with it.
      {"C0 byte before a bearer word", "token x\x01" "Bearer " + kToken, "token xBearer ‹redacted›"},
      {"C0 byte before a jwt", "x\x01" "eyJhbGciOiJIUzI1NiJ9.abc", "x‹redacted›"},
      {"C1 character before a github token", "x\xC2\x85" + kGitHubToken, "‹redacted›"},
      {"DEL before a secret key", "x\x7F" + kOpenAIKey, "‹redacted›"},
      {"colour sequence before a slack token", "x\x1b[0m" + kSlackToken, "‹redacted›"},
      {"colour sequence before a bearer word", "x\x1b[0mBearer " + kToken, "xBearer ‹redacted›"},
      {"C0 byte before an assignment", "x\x01" "API_KEY=abc123 done", "xAPI_KEY=‹redacted› done"},
      {"C0 byte inside a github token", "ghp_16C7e42F\x01" "292c6912E7710c838347Ae178B4a x", "‹redacted› x"},
      {"colour sequence inside a bearer token", "Bearer 2YotnFZF\x1b[1mEjr1zCsicMWpAA x", "Bearer ‹redacted› x"},
      {"control bytes without a secret go", "a\x01" "b\x1b[1mc\x7F" "d", "abcd"},
      // Nor both at once: one before a secret and one inside it.
      {"C0 bytes before and inside a bearer word", "token x\x01" "Bea\x01" "rer " + kToken, "token xBearer ‹redacted›"},
      {"colour sequences before and inside a bearer word", "token x\x1b[0mBea\x1b[0mrer " + kToken,
       "token xBearer ‹redacted›"},
      {"hyperlink sequences before and inside a bearer word",
       "token x\x1b]8;;https://e.com\x1b\\Bea\x1b]8;;\x1b\\rer " + kToken, "token xBearer ‹redacted›"},
      {"before a bearer word and inside its token", "token x\x01" "Bearer 2YotnFZF\x01" "Ejr1zCsicMWpAA x",
       "token xBearer ‹redacted› x"},
      {"C0 bytes before and inside a jwt", "x\x01" "eyJhbG\x01" "ciOiJIUzI1NiJ9.abc", "x‹redacted›"},
      {"a sequence and a DEL before and inside a github token",
       "x\x1b[?25lgh\x7Fp_16C7e42F292c6912E7710c838347Ae178B4a", "‹redacted›"},
      {"C1 characters before and inside a secret key", "x\xC2\x85sk-pr\xC2\x9Boj-" + kOpenAIKeyBody, "‹redacted›"},
      {"a title string before and a colour inside an anthropic key",
       "key\x1b]0;title\x07sk-ant-api03-abc\x1b[0mdef123" + repeat("Xy9_", 10), "‹redacted›"},
      {"C0 bytes before and inside an assignment", "x\x01" "API_\x01" "KEY=abc123 done", "xAPI_KEY=‹redacted› done"},
      {"C0 bytes before and inside a URL password", "see\x01" "https://ad\x01" "min:pw@h/",
       "seehttps://‹redacted›@h/"},
      {"sequences inside a long run", repeat("ab\x1b[1m", 16) + " x", "‹redacted› x"},
      // What an escape sequence carries goes with it.
      {"a title string's text", "x\x1b]0;Bearer abc\x07y", "xy"},
      {"an unterminated string hides the rest", "x \x1b]0;Bearer abc", "x "},
      // More joined places than are looked at: the whole text goes.
      {"32 joined places are looked at", repeat("a\x01" "b ", 32), repeat("ab ", 32)},
      {"33 are not", repeat("a\x01" "b ", 33), "‹redacted›"},
      // White-space controls stay white space.
      {"a carriage return parts two words", "Bearer\r" + kToken, "Bearer ‹redacted›"},
      // Private-key blocks go whole.
      {"a private key block", "k -----BEGIN RSA PRIVATE KEY-----\nMIIE+ab/cd\n-----END RSA PRIVATE KEY----- ok",
       "k ‹redacted› ok"},
      // A bearer token is taken with every character it may hold.
      {"bearer token with ~ + / and =", "Bearer ab~cd+ef/gh+ij/kl9Z==", "Bearer ‹redacted›"},
      {"bearer token with every character", "Authorization: Bearer aZ09-._~+/xY7wQ3rT5== next",
       "Authorization: Bearer ‹redacted› next"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.want) << c.name;
  EXPECT_TRUE(redactionPatternsCompiled());
}

// Keys by their vendor's shape, bearer credentials by a word of their own and
// a token of a credential's length; names and prose that only look like
// them stay. What a reader is not shown goes before the rules look, so a key
// with an invisible character inside it is found whole.
TEST(Redaction, CredentialsByTheirShapeNamesAndProseStayAndInvisibleCharactersGo) {
  const std::string anthropic = "sk-ant-api03-" + repeat("Ab9_", 20) + "-xYzAA";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"agent names", "asked sk-translator and ghs-release-bot, then spawn-gho-ingest@etl",
       "asked sk-translator and ghs-release-bot, then spawn-gho-ingest@etl"},
      {"a word ending in bearer", "vostrel attach standard-bearer docs", "vostrel attach standard-bearer docs"},
      {"a folder", "ls ~/work/sk_learn_models", "ls ~/work/sk_learn_models"},
      {"prose", "Invalid bearer token provided", "Invalid bearer token provided"},
      {"a bearer word after a bracket, a square bracket, a comma",
       "curl failed (Bearer Zx9Kq2Lm4Np6Rs8Tu0Vw2Xy4), [Bearer " + kToken + "] a,Bearer " + kToken,
       "curl failed (Bearer ‹redacted›), [Bearer ‹redacted›] a,Bearer ‹redacted›"},
      {"a lower-case key", "key sk-3f9c0a7e5b2d4c1e8f6a9b0c7d2e4f1a set", "key ‹redacted› set"},
      {"keys beside the names", "sk-translator used " + anthropic + " and " + kGitHubToken,
       "sk-translator used ‹redacted› and ‹redacted›"},
      {"a zero-width space inside an anthropic key", "key sk-\u200B" + anthropic.substr(3) + " set",
       "key ‹redacted› set"},
      {"a soft hyphen inside a github token", "ghp_16C7e42F\u00AD292c6912E7710c838347Ae178B4a x", "‹redacted› x"},
      {"joiners and a byte-order mark inside a bearer word and its token",
       "Bea\u200Drer \uFEFF2YotnFZF\u2060Ejr1zCsicMWpAA x", "Bearer ‹redacted› x"},
      {"bidirectional controls inside a slack token", "xoxb-\u202E2417623815-\u2066" + kSlackToken.substr(16) + "\u2069",
       "‹redacted›"},
      {"an invisible character between a word and a key", "see\u200B" + kGitHubToken, "‹redacted›"},
      {"an invisible character between a word and a bearer word", "token x\u200BBearer " + kToken,
       "token xBearer ‹redacted›"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactSecrets(c.in), c.want) << c.name;
    EXPECT_EQ(narrationSummary(c.in), c.want) << c.name;
  }
}

TEST(NarrationSummary, FoldsSkipsRedactsAndCuts) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"line breaks and runs of blanks fold", "  line one\n\n  line   two\t", "line one line two"},
      {"white space only", " \n\t ", ""},
      {"empty", "", ""},
      {"system reminder", "<system-reminder>Do not mention this</system-reminder>", ""},
      {"system reminder after blank lines", "\n\n  <system-reminder> x", ""},
      {"skill preamble", "Base directory for this skill: /home/a/.claude/skills/pdf", ""},
      {"command echo", "<command-name>/clear</command-name>", ""},
      {"command message", "<command-message>clear</command-message>", ""},
      {"caveat", "Caveat: The messages below were generated by the user while running local commands.", ""},
      {"a marker later in the text stays", "Note: <system-reminder> later", "Note: <system-reminder> later"},
      {"redacted", "Using Bearer " + kToken + " now", "Using Bearer ‹redacted› now"},
      // Control bytes and escape sequences go before anything else.
      {"they go before folding", "a \x01 \x1b[0m\n b", "a b"},
      {"a reminder behind a sequence", "\x1b[2m<system-\x01reminder> x", ""},
      {"a secret glued and split", "token x\x01" "Bea\x01" "rer " + kToken, "token xBearer ‹redacted›"},
      {"a secret glued and split across folded space", "token  x\x1b[0mBea\x1b[0mrer\n\n " + kToken,
       "token xBearer ‹redacted›"},
      {"redacted before the cut: no prefix of a secret shows", "TOKEN=" + repeat("x", 400), "TOKEN=‹redacted›"},
      {"280 characters stay", repeat("é", 280), repeat("é", 280)},
      {"longer is cut to 279 and an ellipsis", repeat("é", 300), repeat("é", 279) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(narrationSummary(c.in), c.want) << c.name;
}

// A tail with its posts installed on a clock the test moves; the posts are
// recorded where they leave the loop.
struct postedTail {
  std::string token = "tok";
  std::string thread;
  Clock::time_point t = Clock::time_point{} + 1h;
  testing::ScopedClock clock{[this] { return t; }};
  turnEventTail tail{"http://svc.test", [this] { return token; }, [] { return std::string("ada"); },
                     [this] { return thread; }};
  std::shared_ptr<tailPosts> posts;
  std::vector<tailPosts::post> sent;

  explicit postedTail(bool debug = false) {
    tail.debug = debug;
    posts = installPosts(tail);
    posts->submit = [this](tailPosts::post p) { sent.push_back(std::move(p)); };
  }
  void line(const std::string& l) { tail.handleLine(l); }
  std::vector<tailPosts::post> to(tailPosts::endpoint e) const {
    std::vector<tailPosts::post> out;
    for (const auto& p : sent) {
      if (p.to == e) out.push_back(p);
    }
    return out;
  }
  std::vector<Json> workerBodies() const {
    std::vector<Json> out;
    for (const auto& p : to(tailPosts::workerEvents)) out.push_back(base::ParseJson(p.body).value());
    return out;
  }
};

TEST(WorkerSummary, TenFramesInAWindowPostTheLastOnceWhenTheWindowEnds) {
  postedTail r;
  r.line(user("build it"));
  const auto first = r.t;
  for (int i = 0; i < 10; ++i) {
    r.line(toolUse("Tool" + std::to_string(i)));
    r.t += 30ms;
  }
  // Later frames do not push the flush back.
  ASSERT_TRUE(r.tail.flushWorkerIfDue().has_value());
  EXPECT_EQ(r.posts->workerFlushDue(), first + 600ms);
  r.t = first + 599ms;
  EXPECT_EQ(r.tail.flushWorkerIfDue(), first + 600ms);
  EXPECT_TRUE(r.sent.empty());

  r.t = first + 600ms;
  EXPECT_EQ(r.tail.flushWorkerIfDue(), std::nullopt);
  auto bodies = r.workerBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["kind"], "tool_use");
  EXPECT_EQ(bodies[0]["summary"], "Tool9");
  EXPECT_EQ(bodies[0]["turn_seq"], 9);
  EXPECT_EQ(r.sent[0].url, "http://svc.test/api/worker_events");
  EXPECT_EQ(r.sent[0].token, "tok");
  EXPECT_TRUE(r.sent[0].retried);

  // The next frame opens the next window, counted from itself.
  r.t += 5s;
  r.line(toolUse("Later"));
  EXPECT_EQ(r.posts->workerFlushDue(), r.t + 600ms);
  r.t += 600ms;
  r.tail.flushWorkerIfDue();
  bodies = r.workerBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["summary"], "Later");
}

TEST(WorkerSummary, ARepeatIsPostedOnceUnlessAnotherTranscriptIsFollowed) {
  testing::TempDir root;
  const std::string dir = root.Join("-w");
  ASSERT_TRUE(base::MkdirAll(dir));
  std::ofstream(dir + "/s1.jsonl") << "";
  std::ofstream(dir + "/s2.jsonl") << "";
  postedTail r;
  r.tail.projectsRoot = root.Path();
  r.tail.projectDir = "/w";
  r.tail.sessionIDOvr = "";
  r.tail.swapJsonl(dir + "/s1.jsonl");

  auto window = [&](const std::string& l) {
    r.line(l);
    r.t += 600ms;
    r.tail.flushWorkerIfDue();
  };
  r.line(user("go"));
  window(toolUse("Bash"));
  window(toolUse("Bash"));  // same kind and summary: not posted again
  window(toolUse("Read"));  // another summary
  window(toolUse("Bash"));  // differs from the last one posted
  auto bodies = r.workerBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["summary"], "Bash");
  EXPECT_EQ(bodies[1]["summary"], "Read");
  EXPECT_EQ(bodies[2]["summary"], "Bash");
  EXPECT_EQ(bodies[2]["session_id"], "s1");

  // The first summary from a newly followed transcript is always posted.
  r.tail.swapJsonl(dir + "/s2.jsonl");
  r.line(user("again"));
  window(toolUse("Bash"));
  bodies = r.workerBodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[3]["summary"], "Bash");
  EXPECT_EQ(bodies[3]["session_id"], "s2");
}

TEST(WorkerSummary, BodyKeysSummaryCutAndChannels) {
  postedTail r;
  auto flush = [&] {
    r.t += 600ms;
    r.tail.flushWorkerIfDue();
  };
  // No channel used and no session known: neither key, but summary and ts
  // even when empty. A tool result without text content has no summary.
  r.line(user("go"));
  r.line(toolResult(Json::array({{{"type", "text"}, {"text", "x"}}})));
  flush();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].body, R"({"kind":"tool_result","summary":"","ts":"","turn_seq":0})");

  // 250 characters are posted as 199 and an ellipsis.
  r.line(toolUse(repeat("x", 250)));
  flush();
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(base::ParseJson(r.sent[1].body).value()["summary"], repeat("x", 199) + "…");

  // Channels named in calls of this server's tools during the turn, then,
  // in the next turn before any is named, the last one named.
  r.line(toolUse("mcp__vostrel__post_channel", {{"channel", " ops "}}));
  r.line(toolUse("mcp__vostrel__read_channel", {{"channel", "dev"}}));
  flush();
  auto body = base::ParseJson(r.sent.back().body).value();
  EXPECT_EQ(body["channels"], (Json{"dev", "ops"}));
  EXPECT_EQ(body.begin().key(), "channels");
  r.line(text("done", "end_turn"));
  r.line(user("next"));
  r.line(toolUse("Bash"));
  flush();
  body = base::ParseJson(r.sent.back().body).value();
  EXPECT_EQ(body["channels"], (Json{"dev"}));
  EXPECT_EQ(body["summary"], "Bash");
}

TEST(TurnEvents, OneEventPerFrameWithTheLineEmbedded) {
  postedTail r;
  r.line(user("go"));
  EXPECT_TRUE(r.sent.empty());
  // No DM thread: worker summaries only.
  r.line(toolUse("Bash"));
  EXPECT_TRUE(r.to(tailPosts::turnEvents).empty());

  r.thread = "t-9";
  // Blanks between tokens are dropped, and "<", ">", "&" inside strings are
  // escaped, as the service's encoder writes the line.
  const std::string raw =
      R"({"type": "assistant", "timestamp": "2026-01-02T03:04:06.000Z", "message": {"content": [{"type": "tool_use", "name": "Grep", "input": {"pattern": "<a> && b"}}]}})";
  r.line(raw);
  auto events = r.to(tailPosts::turnEvents);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].url, "http://svc.test/api/turn_events/live");
  EXPECT_TRUE(events[0].retried);
  EXPECT_THAT(events[0].body,
              MatchesRegex(R"(\{"thread_id":"t-9","turn_id":"turn_[0-9a-f]{12}","turn_seq":1,"kind":"tool_use",)"
                           R"("payload":\{"type":"assistant","timestamp":"2026-01-02T03:04:06\.000Z",)"
                           R"("message":\{"content":\[\{"type":"tool_use","name":"Grep",)"
                           R"("input":\{"pattern":"\\u003ca\\u003e \\u0026\\u0026 b"\}\}\]\}\},)"
                           R"("summary":"Grep","ts":"2026-01-02T03:04:06\.000Z"\})"));
  EXPECT_EQ(base::ParseJson(events[0].body).value()["payload"], base::ParseJson(raw).value());

  // A frame with neither summary nor time stamp has no such keys; a closing
  // frame made up for new input carries its synthetic payload; an empty
  // narration carries its count.
  r.line(toolResult(Json::array()));
  r.line(thinking(""));
  r.line(user("next"));
  events = r.to(tailPosts::turnEvents);
  ASSERT_EQ(events.size(), 4u);
  auto result = base::ParseJson(events[1].body).value();
  EXPECT_FALSE(result.contains("summary"));
  EXPECT_FALSE(result.contains("ts"));
  EXPECT_FALSE(result.contains("degraded"));
  EXPECT_FALSE(result.contains("parent_id"));
  EXPECT_FALSE(result.contains("source_ref"));
  auto thought = base::ParseJson(events[2].body).value();
  EXPECT_EQ(thought["summary"], "thinking…");
  EXPECT_EQ(thought["degraded"], 1);
  auto closing = base::ParseJson(events[3].body).value();
  EXPECT_EQ(closing["kind"], "turn_complete");
  EXPECT_EQ(closing["turn_seq"], 4);
  EXPECT_EQ(closing["payload"], (Json{{"synth", "new_user_input"}}));
  EXPECT_EQ(closing["summary"], "turn complete (synth: new user input)");
}

TEST(Posts, NothingWithoutABearerAndADroppedSummaryStaysDropped) {
  postedTail r;
  r.thread = "t-9";
  r.token.clear();
  r.line(user("go"));
  r.line(toolUse("Skill", {{"skill", "pdf"}}));
  r.posts->receipt("u1", "delivered");
  r.t += 600ms;
  r.tail.flushWorkerIfDue();
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.posts->workerFlushDue(), std::nullopt);

  // With a bearer again, the summary dropped at its flush is not sent late.
  r.token = "tok2";
  r.t += 600ms;
  r.tail.flushWorkerIfDue();
  EXPECT_TRUE(r.sent.empty());
  r.line(toolUse("Bash"));
  r.t += 600ms;
  r.tail.flushWorkerIfDue();
  ASSERT_EQ(r.sent.size(), 2u);  // the turn event, then the summary
  EXPECT_EQ(r.sent[1].token, "tok2");
}

TEST(Posts, ReceiptsAndSkillUsagesAreSentOnce) {
  testing::LogCapture logs;
  postedTail r(true);
  r.posts->receipt("0123456789abcdef", "delivered");
  r.line(user("go"));
  r.line(toolUse("Skill", {{"name", "pdf"}}));
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].url, "http://svc.test/api/receipts/queue_event");
  EXPECT_EQ(r.sent[0].body, R"({"kind":"delivered","update_id":"0123456789abcdef"})");
  EXPECT_FALSE(r.sent[0].retried);
  EXPECT_EQ(r.sent[1].url, "http://svc.test/api/skill_usages");
  EXPECT_EQ(r.sent[1].body, R"({"name":"pdf","scope":"global"})");
  EXPECT_FALSE(r.sent[1].retried);
  EXPECT_EQ(logs.Count("[vostrel-proxy] turn_event_tail: RECEIPT delivered 0123456789ab\n"), 1) << logs.All();
}

TEST(Posts, AReplayPostsNothing) {
  testing::TempDir root;
  const std::string dir = root.Join("-w");
  ASSERT_TRUE(base::MkdirAll(dir));
  std::ofstream(dir + "/s1.jsonl") << user("go") << "\n"
                                   << toolUse("Skill", {{"skill", "pdf"}}) << "\n"
                                   << thinking("hm") << "\n";
  postedTail r;
  r.thread = "t-9";
  r.tail.swapJsonl(dir + "/s1.jsonl");
  EXPECT_EQ(r.tail.currentWorkState(), "thinking");
  EXPECT_EQ(r.posts->workerFlushDue(), std::nullopt);
  r.posts->receipt("u1", "read");  // outside the replay: sent
  EXPECT_EQ(r.sent.size(), 1u);
}

// --- The workers.

TEST(PostLanes, EachLaneRunsItsJobsInOrderOnOneThread) {
  postLanes lanes({"a", "b"}, {.waiting = 2000, .waitingBytes = 1 << 20});
  std::mutex mu;
  std::vector<int> ranA, ranB;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 1000; ++i) {
    lanes.push(static_cast<std::size_t>(i % 2), 10, [&, i](const base::Context&) {
      std::lock_guard g(mu);
      (i % 2 == 0 ? ranA : ranB).push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(lanes.waitIdle(60s));
  EXPECT_EQ(lanes.workers(), 2u);
  std::lock_guard g(mu);
  ASSERT_EQ(ranA.size(), 500u);
  ASSERT_EQ(ranB.size(), 500u);
  EXPECT_TRUE(std::is_sorted(ranA.begin(), ranA.end()));
  EXPECT_TRUE(std::is_sorted(ranB.begin(), ranB.end()));
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(lanes.dropped(), 0u);
}

// A lane whose first job is held until the test lets it go.
struct heldLane {
  std::latch started{1};
  std::latch release{1};
  std::mutex mu;
  std::vector<std::string> ran;
  postLanes::job record(std::string name) {
    return [this, name](const base::Context&) {
      std::lock_guard g(mu);
      ran.push_back(name);
    };
  }
  postLanes::job hold() {
    return [this](const base::Context&) {
      started.count_down();
      release.wait();
      std::lock_guard g(mu);
      ran.push_back("held");
    };
  }
};

TEST(PostLanes, AFullLaneDropsItsOldestWaitingJobs) {
  testing::LogCapture logs;
  heldLane h;
  postLanes lanes({"turn_event"}, {.waiting = 3, .waitingBytes = 100});
  lanes.push(0, 1, h.hold());
  h.started.wait();
  for (int i = 1; i <= 10; ++i) lanes.push(0, 1, h.record("j" + std::to_string(i)));
  // By bytes: a job that does not fit pushes the older ones out; one larger
  // than the whole budget still waits alone.
  EXPECT_EQ(lanes.dropped(), 7u);
  h.release.count_down();
  ASSERT_TRUE(lanes.waitIdle(60s));
  {
    std::lock_guard g(h.mu);
    EXPECT_THAT(h.ran, ElementsAre("held", "j8", "j9", "j10"));
  }
  EXPECT_EQ(logs.Count("[vostrel-proxy] turn_event_tail: turn_event posts are backing up (3 waiting) — dropping the oldest\n"),
            1)
      << logs.All();
}

TEST(PostLanes, TheByteBudgetDropsOlderJobsButTakesOneLargerThanItself) {
  heldLane h;
  postLanes lanes({"worker"}, {.waiting = 100, .waitingBytes = 100});
  lanes.push(0, 1, h.hold());
  h.started.wait();
  lanes.push(0, 60, h.record("a"));
  lanes.push(0, 30, h.record("b"));
  lanes.push(0, 60, h.record("c"));   // a goes: 30 + 60 fit
  lanes.push(0, 500, h.record("d"));  // b and c go; d waits alone
  EXPECT_EQ(lanes.dropped(), 3u);
  h.release.count_down();
  ASSERT_TRUE(lanes.waitIdle(60s));
  std::lock_guard g(h.mu);
  EXPECT_THAT(h.ran, ElementsAre("held", "d"));
}

// stop() cancels the running job, drops the rest and joins: the job has
// seen the cancel when it returns. The program's stop cancels the root,
// which ends the workers the same way without waiting for them.
TEST(PostLanes, StopOrTheRootsCancelEndsTheRunningJobAndDropsTheRest) {
  for (bool byRoot : {false, true}) {
    SCOPED_TRACE(byRoot ? "the root's cancel" : "stop");
    base::Context root = base::Context::Background().WithCancel();
    postLanes lanes({"a"}, {}, root);
    std::latch started{1};
    std::atomic<bool> sawCancel{false}, laterRan{false};
    lanes.push(0, 1, [&](const base::Context& ctx) {
      started.count_down();
      // Waits for the cancel as a post in flight does.
      sawCancel = !ctx.SleepFor(600s);
    });
    started.wait();
    lanes.push(0, 1, [&](const base::Context&) { laterRan = true; });
    if (byRoot) {
      root.Cancel();
      ASSERT_TRUE(lanes.waitIdle(60s));
    } else {
      lanes.stop();
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(laterRan);
    lanes.push(0, 1, [&](const base::Context&) { laterRan = true; });
    EXPECT_TRUE(lanes.waitIdle(60s));
    EXPECT_FALSE(laterRan);
  }
}

// A job may stop the lanes: the other lanes' workers are waited for, its
// own is not (it ends once the job returns), and a later stop joins it.
TEST(PostLanes, AJobThatStopsTheLanesWaitsForTheOtherWorkersButNotItsOwn) {
  postLanes lanes({"a", "b"}, {});
  std::latch bStarted{1}, aDone{1};
  std::atomic<bool> bSawCancel{false}, aSawCancel{false}, laterRan{false};
  lanes.push(1, 1, [&](const base::Context& ctx) {
    bStarted.count_down();
    bSawCancel = !ctx.SleepFor(600s);
  });
  bStarted.wait();
  lanes.push(0, 1, [&](const base::Context& ctx) {
    lanes.stop();
    // b's worker has been joined: its job has returned.
    EXPECT_TRUE(bSawCancel);
    aSawCancel = ctx.Done();
    aDone.count_down();
  });
  aDone.wait();
  EXPECT_TRUE(aSawCancel);
  lanes.push(0, 1, [&](const base::Context&) { laterRan = true; });
  lanes.stop();
  EXPECT_EQ(lanes.workers(), 0u);
  EXPECT_FALSE(laterRan);
}

// Two jobs that stop the lanes at the same time do not wait for each other.
TEST(PostLanes, TwoJobsStoppingTheLanesAtOnceBothReturn) {
  postLanes lanes({"a", "b"}, {});
  std::barrier both(2);
  std::latch returned{2};
  for (std::size_t lane : {0u, 1u}) {
    lanes.push(lane, 1, [&](const base::Context&) {
      both.arrive_and_wait();
      lanes.stop();
      returned.count_down();
    });
  }
  returned.wait();
  lanes.stop();
  EXPECT_EQ(lanes.workers(), 0u);
}

TEST(PostLanes, AJobThatThrowsIsLoggedAndTheLaneGoesOn) {
  testing::LogCapture logs;
  postLanes lanes({"receipt"}, {});
  std::atomic<bool> nextRan{false};
  lanes.push(0, 1, [](const base::Context&) { throw std::runtime_error("disk on fire"); });
  lanes.push(0, 1, [&](const base::Context&) { nextRan = true; });
  ASSERT_TRUE(lanes.waitIdle(60s));
  EXPECT_TRUE(nextRan);
  EXPECT_EQ(logs.Count("[vostrel-proxy] turn_event_tail: receipt post: unexpected failure: \"disk on fire\"\n"), 1)
      << logs.All();
}

}  // namespace
}  // namespace vostrel::proxy::tail
