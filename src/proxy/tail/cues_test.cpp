// Channel cues, queue receipts and the reasons of API errors, read from the
// transcript lines Claude Code writes for the notifications this proxy
// pushes and for the failures it meets.
#include "proxy/tail/cues.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "proxy/tail/test_transcript.h"
#include "testing/captured.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy::tail {
namespace {

using namespace testlines;
using Strings = std::vector<std::string>;
using ::testing::ElementsAre;
using testing::LogCapture;

// Claude Code's channel tag around a delivered notification.
std::string tagged(const std::string& body, const std::string& attrs = R"(source="vostrel" update_id="u1")") {
  // The body goes on its own line between the opening and closing tags, so a header placed first
  // in the body is the frame's second line, which is where the header reader still looks.
  return "<channel " + attrs + " tag=\"ops\" health=\"on_track\">\n" + body + "\n</channel>";
}
// The update id is the only attribute besides the source, so each call yields one tagged item of
// this proxy that the receipt reader can list as outstanding.
std::string enqueue(const std::string& updateID, const std::string& body = "[from:@ops · #ops] hi") {
  return queueOp("enqueue", tagged(body, "source=\"vostrel\" update_id=\"" + updateID + "\""));
}
// A structured header as the channel feeds write it.
std::string header(const std::string& author, const std::string& to) {
  // An empty addressee list drops the whole arrow part, which gives a header that names no
  // addressees at all rather than an empty addressee entry.
  return "[from:@" + author + (to.empty() ? "" : " → " + to) + " · #ops · 2026-01-02 03:04Z · reply:post_channel]";
}

// A tail serving tunnel-designer with its own readers, and the receipts it sends.
struct receiptTail {
  // Each receipt is recorded as its kind, a space and the update id, for example "delivered u1",
  // so a whole sequence can be compared to one list.
  Strings receipts;
  // The agent lambda reads this field on every call, so the handle the tail sees is always the
  // field's current value.
  std::string agent = "tunnel-designer";
  std::shared_ptr<testlines::fnSink> sink = std::make_shared<testlines::fnSink>();
  std::unique_ptr<turnEventTail> t;
  receiptTail() {
    t = std::make_unique<turnEventTail>(
        "http://127.0.0.1:1", [] { return std::string("tok"); }, [this] { return agent; },
        [] { return std::string(); });
    // The sink must be in place before any line is handled, since handleLine passes every queue
    // operation and frame to it.
    t->sink = sink;
    sink->receipts = [this](const std::string& id, const std::string& kind) {
      receipts.push_back(kind + " " + id);
    };
  }
};

TEST(QueueReceipts, DeliveredWhenQueuedAndReadWhenTakenUp) {
  struct queueCase {
    const char* name;
    Strings lines;
    // Expected receipts in send order: every delivered receipt comes at its enqueue, and every
    // read receipt comes at the dequeue, remove or popAll that takes the item up.
    Strings want;         // receipts, in order
    // The update ids still waiting to be taken up after the last line, oldest first.
    Strings outstanding;  // afterwards
  };
  // In the case with four tags, only "c3" counts: the first tag is from another source, the second
  // has no update id, and the fourth comes after the one already found. Attribute order does not
  // matter.
  const queueCase cases[] = {
      {"queued then taken up", {enqueue("u1"), queueOp("dequeue")}, {"delivered u1", "read u1"}, {}},
      {"a second dequeue finds nothing", {enqueue("u1"), queueOp("dequeue"), queueOp("dequeue")},
       {"delivered u1", "read u1"}, {}},
      {"remove counts as taken up", {enqueue("u1"), queueOp("remove")}, {"delivered u1", "read u1"}, {}},
      {"taken up oldest first", {enqueue("u1"), enqueue("u2"), queueOp("dequeue")},
       {"delivered u1", "delivered u2", "read u1"}, {"u2"}},
      {"popAll reads every one, oldest first", {enqueue("u1"), enqueue("u2"), queueOp("popAll")},
       {"delivered u1", "delivered u2", "read u1", "read u2"}, {}},
      {"another source's notification is not this proxy's",
       {enqueue("u1"), queueOp("enqueue", tagged("x", R"(source="plugin" update_id="p9")")), queueOp("dequeue")},
       {"delivered u1", "read u1"}, {}},
      {"a tag without an update id",
       {enqueue("u1"), queueOp("enqueue", tagged("x", R"(source="vostrel")")), queueOp("dequeue")},
       {"delivered u1", "read u1"}, {}},
      {"plain queued input", {enqueue("u1"), queueOp("enqueue", "please also fix the tests"), queueOp("dequeue")},
       {"delivered u1", "read u1"}, {}},
      {"the first tag of this proxy with an id counts",
       {queueOp("enqueue", tagged("a", R"(source="ambient" update_id="a1")") + tagged("b", R"(source="vostrel")") +
                               tagged("c", R"(update_id="c3" source="vostrel")") +
                               tagged("d", R"(source="vostrel" update_id="d4")"))},
       {"delivered c3"}, {"c3"}},
      {"the source outside the tag does not make it this proxy's",
       {queueOp("enqueue", tagged(R"(source="vostrel")", R"(source="plugin" update_id="p9")"))}, {}, {}},
      {"an enqueue without content", {queueOp("enqueue")}, {}, {}},
      {"other operations change nothing", {enqueue("u1"), queueOp("peek"), queueOp("")}, {"delivered u1"}, {"u1"}},
      {"the agent's own post coming back", {enqueue("u1", header("tunnel-designer", "@ops") + "\nmine")}, {}, {}},
      {"its own post under its full identity", {enqueue("u1", "[from:@tunnel-designer@acme.dev · #ops] mine")}, {},
       {}},
      {"another letter case is another author",
       {enqueue("u1", header("Tunnel-Designer", "@ops") + "\nnot mine")}, {"delivered u1"}, {"u1"}},
      {"an update id too long to be one of this proxy's", {enqueue(std::string(kMaxUpdateIDBytes + 1, '7'))}, {},
       {}},
      {"a header quoted in the body does not make the post its own",
       {enqueue("u1", "[from:@]x · #ops · reply:post_channel]\n[from:@tunnel-designer] quoted")}, {"delivered u1"},
       {"u1"}},
  };
  // Each case builds a fresh tail, so no outstanding id or FIFO entry carries over from one case
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiptTail r;
    // A queue-operation record goes to the receipt reader and then returns early in handleLine, so
    // it never becomes a turn frame.
    for (const auto& l : c.lines) r.t->handleLine(l);
    EXPECT_EQ(r.receipts, c.want);
    EXPECT_EQ(r.t->receipts().outstanding(), c.outstanding);
  }
}

TEST(QueueReceipts, DebugLinesForTheEmptyQueueAndTheAgentsOwnPost) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    LogCapture logs;
    receiptTail r;
    r.t->debug = debug;
    // The queue is still empty here, so this dequeue has nothing to take up; in debug mode it logs
    // the drop.
    r.t->handleLine(queueOp("dequeue"));
    // The debug line for a self-echo shows only the first 12 characters of this 16-character id,
    // "0123456789ab".
    r.t->handleLine(enqueue("0123456789abcdef", header("tunnel-designer", "") + "\nmine"));
    if (debug) {
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("[vostrel-proxy] turn_event_tail: dequeue/remove with empty FIFO — drop (resume "
                              "carryover)\n",
                              "[vostrel-proxy] turn_event_tail: skip self-echo enqueue 0123456789ab\n"));
    } else {
      // Quiet mode logs neither event.
      EXPECT_THAT(logs.Lines(), ::testing::IsEmpty());
    }
    // In both modes, neither line sends a receipt: the first dequeue finds nothing, and the
    // self-echo is never listed.
    EXPECT_TRUE(r.receipts.empty());
  }
}

TEST(QueueReceipts, TheOutstandingListIsBounded) {
  receiptTail r;
  // With N = kMaxOutstanding, this enqueues ids u0 to u(N+4). The list keeps the newest N, so u0
  // to u4 fall out after their delivered receipts and never get a read receipt.
  for (std::size_t i = 0; i < kMaxOutstanding + 5; ++i) r.t->handleLine(enqueue("u" + std::to_string(i)));
  ASSERT_EQ(r.t->receipts().outstanding().size(), kMaxOutstanding);
  EXPECT_EQ(r.t->receipts().outstanding().front(), "u5");
  // This drops the delivered receipts, so only what the dequeue sends is checked.
  r.receipts.clear();
  r.t->handleLine(queueOp("dequeue"));
  // The dequeue takes up the oldest id still held, u5, not the evicted u0.
  EXPECT_EQ(r.receipts, Strings{"read u5"});
}

TEST(QueueReceipts, AReceiptThatFailsHoldsBackNoOther) {
  receiptTail r;
  r.t->handleLine(enqueue("u1"));
  r.t->handleLine(enqueue("u2"));
  // The callback is swapped only after both enqueues, so both delivered receipts went through the
  // old one. Only the read receipt for u1 throws.
  r.sink->receipts = [&](const std::string& id, const std::string& kind) {
    if (id == "u1") throw std::runtime_error("post failed");
    r.receipts.push_back(kind + " " + id);
  };
  r.receipts.clear();
  r.t->handleLine(queueOp("popAll"));
  // The throw for u1 does not stop u2's read receipt from being sent.
  EXPECT_EQ(r.receipts, Strings{"read u2"});
  // The failed id is not kept for a retry either: popAll leaves the list empty.
  EXPECT_TRUE(r.t->receipts().outstanding().empty());
}

TEST(QueueReceipts, AReplaySendsNoneAndListsNothing) {
  testing::TempDir root;
  ASSERT_TRUE(base::MkdirAll(root.Join("-p")));
  // The transcript holds two enqueues and one dequeue before the tail starts reading it.
  std::ofstream(root.Join("-p/s.jsonl")) << enqueue("u1") << "\n" << enqueue("u2") << "\n" << queueOp("dequeue") << "\n";
  receiptTail r;
  r.t->projectsRoot = root.Path();
  r.t->projectDir = "/p";
  // With an empty override, the test expects the session to be taken from the single transcript in
  // the project directory, named after the file "s".
  r.t->sessionIDOvr = "";
  r.t->resolveAndWatch();
  ASSERT_EQ(r.t->resolvedSessionID(), "s");
  EXPECT_TRUE(r.receipts.empty());
  // The test expects lines that were already in the file to send no receipts and to leave no id
  // outstanding.
  EXPECT_TRUE(r.t->receipts().outstanding().empty());
  // A dequeue of an item queued before the tail came is dropped.
  std::ofstream(root.Join("-p/s.jsonl"), std::ios::app) << queueOp("dequeue") << "\n" << enqueue("u3") << "\n";
  // Only lines appended after resolution reach the receipt reader, so "delivered u3" is the only
  // receipt.
  r.t->drainAppends();
  EXPECT_EQ(r.receipts, Strings{"delivered u3"});
}

TEST(ChannelFrames, HeaderAuthorAndAddressees) {
  struct frameCase {
    const char* name;
    std::string text;
    std::string author;
    bool found;
    Strings to;
  };
  const frameCase cases[] = {
      {"addressed to two", "<channel source=\"vostrel\">\n" + header("ops", "@Tunnel-Designer, @qa") + "\nbody",
       "ops", true, {"Tunnel-Designer", "qa"}},
      {"the header on the first line", header("ops", "@a") + "\nbody", "ops", true, {"a"}},
      {"to nobody in particular", header("ops", "") + "\nbody", "ops", true, {}},
      {"entries trimmed, one @ dropped, empty ones left out", header("ops", "@a ,@@b, ,@") + "\nx", "ops", true,
       {"a", "@b"}},
      {"the plain header has no time", "[from:@ops · #ops · reply:post_channel]\nbody", "ops", false, {}},
      {"the header on the third line", "<channel>\n\n" + header("ops", "@a"), "ops", false, {}},
      {"an author with a domain part", header("ops@acme.dev", "@a"), "ops", true, {"a"}},
      {"text after the header's bracket", header("ops", "@a") + " trailing\nbody", "ops", true, {"a"}},
      {"no header at all", "hello @a", "", false, {}},
      {"an author stops at the middle dot", "see [from:@ann·x]", "ann", false, {}},
      {"an empty author", "[from:@ · #ops]", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The author is read even where parseFrameAddressed reports no header, as in the middle-dot
    // case that yields "ann".
    EXPECT_EQ(extractFromAuthor(c.text), c.author);
    frameAddressed got = parseFrameAddressed(c.text);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.handles, c.to);
  }
  // The header reader looks only at the first two lines: a header on the second line is returned
  // without the lines around it.
  EXPECT_EQ(frameHeaderLine("x\n" + header("a", "") + "\ny"), header("a", ""));
  EXPECT_EQ(frameHeaderLine("[from:@a] one line"), "[from:@a] one line");
  // A header on the third line is not returned at all.
  EXPECT_EQ(frameHeaderLine("x\ny\n[from:@a]"), "");
}

TEST(ChannelCues, WhetherANotificationIsAddressedToTheAgent) {
  const std::string vostrel = R"(source="vostrel" update_id="u1")";
  struct cueCase {
    const char* name;
    std::string text;
    bool want;
    // True when no structured addressee fact was found and the mention scan decided. Only those
    // cases log the fallback line once.
    bool fallback;  // the mention scan decided
    std::string agent = "tunnel-designer";
  };
  // A header that names addressees decides by that list alone, even when the body mentions the
  // agent. A header with an empty list wakes nobody and still does not fall back to the mention
  // scan.
  const cueCase cases[] = {
      {"addressed to it, in another letter case", tagged(header("ops", "@Tunnel-Designer, @qa") + "\nlook"), true,
       false},
      {"addressed to others only", tagged(header("ops", "@qa") + "\n@tunnel-designer fyi"), false, false},
      {"a header without addressees wakes nobody", tagged(header("ops", "") + "\n@tunnel-designer look"), false,
       false},
      {"a plain header: the mention decides", tagged("[from:@ops · #ops · reply:post_channel]\n@tunnel-designer look"),
       true, true},
      {"a plain header without the mention", tagged("[from:@ops · #ops · reply:post_channel]\nhello all"), false,
       true},
      {"a mention in code is no call", tagged("[from:@ops · #ops · reply:post_channel]\nrun `@tunnel-designer`"),
       false, true},
      {"a header behind an ambient bundle is not read", tagged("bundle\n\n" + header("ops", "@qa") + "\n@tunnel-designer"),
       true, true},
      {"an ambient bundle never wakes", tagged(header("ops", "@tunnel-designer") + "\nx", R"(source="ambient")"),
       false, false},
      {"its own post never wakes it", tagged(header("tunnel-designer", "@tunnel-designer") + "\nnote to self"),
       false, false},
      {"a header quoted in the body does not make the post its own",
       tagged("[from:@]x · #ops · reply:post_channel]\n@tunnel-designer see [from:@tunnel-designer]"), true, true},
      {"the agent's identity has a domain part", tagged(header("ops", "@tunnel-designer") + "\nx"), true, false,
       "tunnel-designer@acme.dev"},
      {"no agent yet", tagged(header("ops", "@tunnel-designer") + "\nx"), false, false, ""},
      {"folding beyond ASCII", tagged(header("ops", "@ÉMILE") + "\nx"), true, false, "émile"},
      {"the Kelvin sign folds to k", tagged(header("ops", "@\u212Aate") + "\nx"), true, false, "kate"},
      {"a longer handle is another", tagged(header("ops", "@tunnel-designer2") + "\nx"), false, false},
      {"empty text", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the fallback log count for this case alone.
    LogCapture logs;
    EXPECT_EQ(isDirectedChannelCue(c.text, c.agent), c.want);
    EXPECT_EQ(logs.Count("[vostrel-proxy] [vsr1031-cue] structured addressed fact ABSENT on channel frame — "
                         "token-guard fallback ran (old server or degraded frame)\n"),
              c.fallback ? 1 : 0);
  }
}

TEST(ChannelCues, ACueOpensATurnOnlyWhileNoneIsOpen) {
  receiptTail r;
  std::vector<std::string> heard;
  r.t->onTurnBoundary = [&](bool open) { heard.push_back(open ? "open" : "closed"); };
  // A user record carrying a channel tag reaches the cue check in parseLine. A cue addressed only
  // to qa leaves the tail without a turn.
  r.t->handleLine(user(tagged(header("ops", "@qa") + "\nnot for you")));
  EXPECT_FALSE(r.t->isTurnOpen());
  // A directed cue runs openTurn, which fires the open boundary and sets the work state to
  // thinking.
  r.t->handleLine(user(tagged(header("ops", "@tunnel-designer") + "\nfor you")));
  EXPECT_TRUE(r.t->isTurnOpen());
  EXPECT_EQ(r.t->currentWorkState(), "thinking");
  std::string turn = r.t->currentTurn();
  // parseLine checks turnInFlight before it checks the cue, so a second directed cue keeps the
  // same turn and fires no second boundary.
  r.t->handleLine(user(tagged(header("ops", "@tunnel-designer") + "\nagain")));
  EXPECT_EQ(r.t->currentTurn(), turn);
  EXPECT_EQ(heard, Strings{"open"});
}

TEST(SyntheticErrors, TheReasonComesFromTheStatusElseTheText) {
  auto record = [](const Json& status, const std::string& text, const Json& error = nullptr) {
    Json j = *base::ParseJson(apiError(0, text));
    // A null status removes the field entirely, which differs from status 0. Both cases let a
    // named error reason or the text decide.
    if (status.is_null()) {
      j.erase("apiErrorStatus");
    } else {
      j["apiErrorStatus"] = status;
    }
    // The error field is set only when it is given, so the other cases have no named reason.
    if (!error.is_null()) j["error"] = error;
    return j;
  };
  const std::string unreachable =
      "API Error: Can't reach the API server \u2014 check your internet or DNS (ENOTFOUND)";
  struct reasonCase {
    const char* name;
    Json record;
    std::string want;
  };
  // A known integer status decides first. With no status or status 0, a named error that is a
  // known reason decides. Otherwise the first matching text group decides, in the order auth,
  // overloaded, then rate_limit. A status such as 501 with no known mapping uses only the text and
  // ignores the named error.
  const reasonCase cases[] = {
      {"403 whatever the text says", record(403, "Rate limit reached"), "auth"},
      {"401", record(401, ""), "auth"},
      {"402", record(402, ""), "billing"},
      {"429", record(429, ""), "rate_limit"},
      {"502", record(502, ""), "server_error"},
      {"504", record(504, ""), "server_error"},
      {"529", record(529, ""), "overloaded"},
      {"501 falls back to the text", record(501, "API Error: Internal server error"), "server_error"},
      {"no status: the text", record(nullptr, "Prompt is too long"), "context"},
      {"status 0 with a context text", record(0, "Prompt is too long: 210000 tokens > 200000 maximum"), "context"},
      {"the first group wins", record(0, "Quota exceeded (HTTP 429)"), "rate_limit"},
      {"auth before overloaded", record(0, "Please run /login · overloaded"), "auth"},
      {"overloaded before rate limits", record(0, "Overloaded (529); rate limited"), "overloaded"},
      {"billing", record(0, "Credit balance is too low"), "billing"},
      {"server error", record(0, "503 Service Unavailable"), "server_error"},
      {"letters beyond ASCII in upper case", record(0, "RATE L\u0130M\u0130T REACHED"), "rate_limit"},
      {"a status that is no integer", record(429.0, "nothing known"), ""},
      {"a status as text", record("429", "x"), ""},
      {"a status beyond 64 bits", record(Json(std::uint64_t{18446744073709551615ULL}), ""), ""},
      {"nothing known", record(418, "I'm a teapot"), ""},
      {"no text", record(nullptr, ""), ""},
      {"no status: the reason the error names", record(nullptr, unreachable, "server_error"), "server_error"},
      {"status 0: the reason the error names", record(0, "", "rate_limit"), "rate_limit"},
      {"the named reason before the text", record(nullptr, "Prompt is too long", "overloaded"), "overloaded"},
      {"a name that is no reason: the text", record(nullptr, "Credit balance is too low", "billing_error"),
       "billing"},
      {"a name that is no reason, no text", record(nullptr, unreachable, "unknown"), ""},
      {"an error that is no text", record(nullptr, "", Json::object({{"type", "server_error"}})), ""},
      {"a status decides before the name", record(403, "", "server_error"), "auth"},
      {"an unknown status keeps to the text", record(501, "", "server_error"), ""},
  };
  // Each case's name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(reasonForSyntheticError(c.record), c.want) << c.name;
  // A message whose content is a plain string yields empty error text.
  EXPECT_EQ(syntheticErrorText(*base::ParseJson(R"({"message":{"content":"x"}})")), "");
}

// A connection that failed before any status, as Claude Code records it
// today: the tail's own reader of reasons finds "server_error".
TEST(SyntheticErrors, CapturedConnectionFailureCarriesItsReason) {
  receiptTail r;
  std::string errorLine;
  // Every captured line is handled in order, and the last line flagged as an API error is kept for
  // the direct check.
  for (const auto& l : testing::CapturedLines("offline_turn.jsonl")) {
    r.t->handleLine(l);
    if (l.find(R"("isApiErrorMessage":true)") != std::string::npos) errorLine = l;
  }
  ASSERT_FALSE(errorLine.empty());
  EXPECT_EQ(reasonForSyntheticError(*base::ParseJson(errorLine)), "server_error");
  // parseLine sets the reason before it closes the turn with "errored". setWork clears the reason
  // only for other states, so the reason survives.
  EXPECT_EQ(r.t->currentWorkState(), "errored");
  EXPECT_EQ(r.t->currentWorkReason(), "server_error");
}

TEST(SyntheticErrors, AnErroredAgentCarriesTheReasonUntilTheNextState) {
  receiptTail r;
  // An assistant line with no turn open opens one first.
  r.t->handleLine(text("working"));
  r.t->handleLine(apiError(429, "Rate limited"));
  EXPECT_EQ(r.t->currentWorkState(), "errored");
  EXPECT_EQ(r.t->currentWorkReason(), "rate_limit");
  // A later error without a known reason clears the older one.
  r.t->handleLine(apiError(0, "something odd"));
  EXPECT_EQ(r.t->currentWorkState(), "errored");
  EXPECT_EQ(r.t->currentWorkReason(), "");
  r.t->handleLine(apiError(401, ""));
  EXPECT_EQ(r.t->currentWorkReason(), "auth");
  // The new turn first sets thinking, which clears the reason. The text frame then sets writing.
  r.t->handleLine(text("back"));
  EXPECT_EQ(r.t->currentWorkState(), "writing");
  EXPECT_EQ(r.t->currentWorkReason(), "");
}

}  // namespace
}  // namespace vostrel::proxy::tail
