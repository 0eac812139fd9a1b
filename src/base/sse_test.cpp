/*
 * Tests SseAssembler and SseReader through ChunkStream, which hands out a fixed list of chunks.
 * This lets each dialect's field rules, line ends, chunk boundaries, the line and data caps,
 * adoption of long lines, read errors, the per-line callback and cancellation be checked without a
 * network. Most tests run a body through readAll and compare the events. The others drive Next by
 * hand to see errors, read counts and callback counts between events.
 */
#include "base/sse.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

// A body delivered in the given chunks, then a clean end (or an error).
class ChunkStream : public HttpStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks, std::optional<Error> endErr = std::nullopt)
      : chunks_(std::move(chunks)), endErr_(std::move(endErr)) {}
  int Status() const override { return 200; }
  const Headers& ResponseHeaders() const override { return headers_; }
  // Each call is counted in reads and returns the next chunk; once the chunks run out, it fails
  // with endErr or returns an empty string, the end of the body.
  Result<std::string> Read() override {
    ++reads;
    if (next_ < chunks_.size()) return chunks_[next_++];
    if (endErr_) return Fail(*endErr_);
    return std::string();
  }
  void Close() override {}
  int reads = 0;

 private:
  std::vector<std::string> chunks_;
  std::optional<Error> endErr_;
  Headers headers_;
  std::size_t next_ = 0;
};

SseOptions opts(SseDialect d = SseDialect::Actuator, std::size_t maxLine = 1 << 20) {
  SseOptions o;
  o.dialect = d;
  o.maxLine = maxLine;
  return o;
}

// Reads events until the end or an error; an error fails the test through EXPECT_TRUE and returns
// the events read before it.
std::vector<SseEvent> readAll(SseDialect d, std::vector<std::string> chunks) {
  ChunkStream body(std::move(chunks));
  SseReader r(body, opts(d));
  std::vector<SseEvent> out;
  for (;;) {
    auto ev = r.Next();
    EXPECT_TRUE(ev.has_value()) << ev.error().What();
    if (!ev || !*ev) return out;
    out.push_back(**ev);
  }
}

struct RuleCase {
  const char* what;
  SseDialect dialect;
  std::string body;
  // Expected per event: name, data, id (Actuator/Inbox) or idText (Feed), hasId.
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::string, bool>> want;
};

TEST(SseAssembler, FieldRulesPerStream) {
  const auto A = SseDialect::Actuator;
  const auto I = SseDialect::Inbox;
  const auto F = SseDialect::Feed;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Traced: "id:  7 " is trimmed to 7, while "7x" reads 0 with hasId still set; the 20-digit ids
  // saturate to the bounds; "inbox bad id" keeps 4 in the first event and leaves the second
  // without an id.
  std::vector<RuleCase> cases = {
      {"actuator basic", A, "event: action\ndata: {\"a\":1}\nid: 42\n\n", {{"action", "{\"a\":1}", 42, "", true}}},
      {"actuator later data replaces", A, "data: one\ndata: two\n\n", {{"", "two", 0, "", false}}},
      {"actuator needs the blank after the colon", A, "event:action\ndata:x\nid:5\n\n", {{"", "", 0, "", false}}},
      {"actuator keeps name untrimmed", A, "event:  action \n\n", {{" action ", "", 0, "", false}}},
      {"actuator id trimmed, junk is 0", A, "id:  7 \n\nid: 7x\n\n", {{"", "", 7, "", true}, {"", "", 0, "", true}}},
      {"actuator id out of range is the bound", A, "id: 99999999999999999999\n\nid: -99999999999999999999\n\n",
       {{"", "", max, "", true}, {"", "", min, "", true}}},
      {"actuator comments and retry ignored, CRLF", A, ": hi\r\nretry: 5\r\ndata: d\r\n\r\n", {{"", "d", 0, "", false}}},
      {"actuator id does not carry over", A, "id: 3\ndata: a\n\ndata: b\n\n", {{"", "a", 3, "", true}, {"", "b", 0, "", false}}},
      {"inbox lenient fields", I, "event: dm \ndata:x\nid:9\n\n", {{"dm", "x", 9, "", true}}},
      {"inbox data joined, one blank dropped", I, "data: a\ndata:  b\n\n", {{"", "a\n b", 0, "", false}}},
      {"inbox empty first data not joined", I, "data:\ndata: b\n\n", {{"", "b", 0, "", false}}},
      {"inbox bad id keeps earlier", I, "id: 4\nid: x\n\nid: x\n\n", {{"", "", 4, "", true}, {"", "", 0, "", false}}},
      {"inbox comment", I, ":data: no\n\n", {{"", "", 0, "", false}}},
      {"feed raw id and strict fields", F, "event: update\ndata:no\ndata: yes\nid:  12 \n\n", {{"update", "yes", 0, " 12 ", false}}},
      {"feed drops two CRs", F, "data: x\r\r\n\r\r\n", {{"", "x", 0, "", false}}},
      // The same lines under the three rules: only the inbox reads fields
      // without the blank, joins data lines and trims names.
      {"feed strict like the actuator", F, "event:update\nid:4\ndata: a\ndata: b\nevent: x \n\n",
       {{"x ", "b", 0, "", false}}},
      {"inbox lenient on the same lines", I, "event:update\nid:4\ndata: a\ndata: b\nevent: x \n\n",
       {{"x", "a\nb", 4, "", true}}},
      {"feed comments, retry and unknown fields ignored", F, ": c\nretry: 1\nfoo: bar\ndata: d\n\n",
       {{"", "d", 0, "", false}}},
      {"feed id does not carry over", F, "id: 3\ndata: a\n\ndata: b\n\n",
       {{"", "a", 0, "3", false}, {"", "b", 0, "", false}}},
      {"actuator drops only one CR", A, "data: x\r\r\n\n", {{"", "x\r", 0, "", false}}},
  };
  // Each body arrives as one chunk; chunking is tested separately below.
  for (const auto& c : cases) {
    auto got = readAll(c.dialect, {c.body});
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [name, data, id, idText, hasId] = c.want[i];
      EXPECT_EQ(got[i].name, name) << c.what;
      EXPECT_EQ(got[i].data, data) << c.what;
      EXPECT_EQ(got[i].id, id) << c.what;
      EXPECT_EQ(got[i].idText, idText) << c.what;
      EXPECT_EQ(got[i].hasId, hasId) << c.what;
    }
  }
}

// The standard rules read the same events whatever the line ends (LF, CR
// or CRLF) and wherever the body is cut into chunks, a CRLF cut between its
// two bytes included.
TEST(SseReader, StandardRulesAcceptEveryLineEndAndChunking) {
  const std::vector<std::string> lines = {
      ": keep-alive", "id: ev-1", "retry: 250", "data:", "",       // a priming event: id and empty data
      "event: message", "data: {\"a\":1}", "data:  two", "id", "",  // joined data; a bare "id" clears it
      std::string("id: x\0y", 7), "data: z", "retry: 9x", "",                         // an id with NUL and a bad retry are ignored
      "", "retry: 99999999999999999999999", "",                     // a retry beyond 64 bits saturates
  };
  // CR alone is the hard case: whether an LF follows is unknown until the next byte arrives, and
  // that byte may sit in the next chunk.
  for (std::string end : {"\n", "\r", "\r\n"}) {
    std::string body;
    for (const auto& l : lines) body += l + end;
    // A cut of 0 or of the full size leaves the body in one chunk; every other value splits it in
    // two, including between the CR and the LF.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "line end " << (end == "\n" ? "LF" : end == "\r" ? "CR" : "CRLF")
                                      << ", cut at " << cut);
      // An empty chunk would read as the end of the body.
      std::vector<std::string> chunks;
      for (auto part : {body.substr(0, cut), body.substr(cut)}) {
        if (!part.empty()) chunks.push_back(part);
      }
      auto got = readAll(SseDialect::Standard, chunks);
      // Each of the five blank lines yields an event; the two in a row give got[3], which has no
      // data line.
      ASSERT_EQ(got.size(), 5u);
      EXPECT_TRUE(got[0].hasId);
      EXPECT_EQ(got[0].idText, "ev-1");
      EXPECT_EQ(got[0].retryMs, 250);
      EXPECT_TRUE(got[0].hasData);
      EXPECT_EQ(got[0].data, "");
      EXPECT_EQ(got[1].name, "message");
      EXPECT_EQ(got[1].data, "{\"a\":1}\n two");
      // The bare "id" line sets the id to empty text rather than leaving it unset.
      EXPECT_TRUE(got[1].hasId);
      EXPECT_EQ(got[1].idText, "");
      // The id with a NUL is ignored, and "9x" is not all digits, so retry stays -1.
      EXPECT_FALSE(got[2].hasId);
      EXPECT_EQ(got[2].data, "z");
      EXPECT_EQ(got[2].retryMs, -1);
      EXPECT_FALSE(got[3].hasData);
      EXPECT_EQ(got[4].retryMs, std::numeric_limits<std::int64_t>::max());
    }
  }
}

// A long data line is taken over by the event rather than copied into it:
// the events read the same as short lines would, whatever the chunking and
// whatever follows the line in its chunk.
TEST(SseReader, LongDataLinesReadTheSameAsShortOnes) {
  // Both lines exceed the 64 KiB adoption threshold: l1 is 102400 bytes and l2 153600.
  std::string l1(100 << 10, 'a'), l2(150 << 10, 'b');
  // A '1' every 1000 bytes makes data cut at a wrong offset differ from the expected string.
  for (std::size_t i = 0; i < l1.size(); i += 1000) l1[i] = '1';
  struct Case {
    const char* what;
    SseDialect dialect;
    std::string end;
    std::string body;
    std::vector<std::string> want;
  };
  // In joined, the third event's long line follows "x", so it is appended and copied rather than
  // adopted; in replaced, each later line replaces the one before it, so "short" wins the first
  // event and l2 is adopted in the second.
  const std::string joined = "data: " + l1 + "\ndata: short\n\ndata: " + l2 + "\n\ndata: x\ndata: " + l1 + "\n\n";
  const std::string replaced = "data: " + l1 + "\ndata: short\n\ndata: short\ndata: " + l2 + "\n\n";
  std::vector<Case> cases = {
      {"standard", SseDialect::Standard, "\n", joined, {l1 + "\nshort", l2, "x\n" + l1}},
      {"inbox", SseDialect::Inbox, "\n", joined, {l1 + "\nshort", l2, "x\n" + l1}},
      {"actuator", SseDialect::Actuator, "\n", replaced, {"short", l2}},
      {"feed", SseDialect::Feed, "\n", replaced, {"short", l2}},
      {"standard, CR", SseDialect::Standard, "\r", joined, {l1 + "\nshort", l2, "x\n" + l1}},
      {"standard, CRLF", SseDialect::Standard, "\r\n", joined, {l1 + "\nshort", l2, "x\n" + l1}},
  };
  for (auto& c : cases) {
    std::string body;
    for (char ch : c.body) body += ch == '\n' ? c.end : std::string(1, ch);
    // A whole-body chunk leaves more than a quarter of l1's length after the first long line, so
    // that line is copied; 16 KiB and 1000-byte chunks leave tails under 25600 bytes and take the
    // adoption path.
    for (std::size_t chunk : {body.size(), std::size_t{16 << 10}, std::size_t{65537}, std::size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", chunks of " << chunk);
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < body.size(); at += chunk) chunks.push_back(body.substr(at, chunk));
      auto got = readAll(c.dialect, chunks);
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].data == c.want[i]) << "event " << i;
    }
  }
  // The cap on one event's data holds for a line taken over too.
  ChunkStream s({"data: " + l1 + "\n\n"});
  auto o = opts(SseDialect::Standard, 1 << 20);
  o.maxData = 1000;
  SseReader r(s, o);
  auto ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrBodyTooLarge));
}

TEST(SseReader, StandardEventDataIsCapped) {
  std::string body;
  for (int i = 0; i < 20; ++i) body += "data: 0123456789\n";
  ChunkStream s({body + "\n"});
  auto o = opts(SseDialect::Standard);
  // Standard joins lines with LF: after nine lines the data is 9*10+8 = 98 bytes, and the tenth
  // line makes it 109, over 100, so Next fails there.
  o.maxData = 100;
  SseReader r(s, o);
  auto ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrBodyTooLarge));
}

// Asked to, the reader skips an event whose data grows past the cap, a long
// line taken over included, and reads on.
TEST(SseReader, AnEventOverTheDataCapIsSkippedWhenAsked) {
  std::string body = "event: dm\nid: 5\n";
  for (int i = 0; i < 20; ++i) body += "data: 0123456789\n";
  body += "\nevent: dm\ndata: " + std::string(100 << 10, 'l') + "\ndata: more\n\nevent: dm\ndata: ok\n\n";
  // 7-byte chunks split every line and field across reads.
  for (std::size_t chunk : {body.size(), std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += chunk) chunks.push_back(body.substr(at, chunk));
    ChunkStream s(chunks);
    auto o = opts(SseDialect::Inbox, 1 << 20);
    o.maxData = 100;
    // Inbox joins too, so the first event passes 100 bytes at its tenth data line and is dropped
    // with its name and id kept; in the second event, the 100 KiB line is adopted, found over the
    // cap and dropped, and "data: more" is ignored.
    o.skipTooLarge = true;
    SseReader r(s, o);
    std::vector<SseEvent> got;
    for (;;) {
      auto ev = r.Next();
      ASSERT_TRUE(ev) << ev.error().What();
      if (!*ev) break;
      got.push_back(std::move(**ev));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].dataTooLarge);
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[0].name, "dm");
    EXPECT_TRUE(got[0].hasId);
    EXPECT_EQ(got[0].id, 5);
    EXPECT_TRUE(got[1].dataTooLarge);
    EXPECT_EQ(got[1].data, "");
    EXPECT_FALSE(got[2].dataTooLarge);
    EXPECT_EQ(got[2].data, "ok");
  }
}

TEST(SseReader, LinesSplitAcrossChunksAndPartialEventDropped) {
  // Actuator ends lines at LF only, so "\r" and "\n" in their own chunks still form "data: 1\r",
  // whose single CR is dropped; the last event has no blank line and is lost at the end.
  auto got = readAll(SseDialect::Actuator, {"ev", "ent: act", "ion\nda", "ta: 1", "\r", "\n", "\n", "data: lost\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "action");
  EXPECT_EQ(got[0].data, "1");
}

TEST(SseReader, LineCap) {
  std::string ok(100, 'x');
  {
    ChunkStream body({"data: " + ok + "\n\n"});
    // maxLine 106 is exactly "data: " plus 100 bytes.
    SseReader r(body, opts(SseDialect::Actuator, 106));
    auto ev = r.Next();
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ((*ev)->data, ok);
  }
  // Too long, whether or not its end has arrived yet.
  for (std::string body : {"data: " + ok + "x\n\n", "data: " + ok + ok}) {
    ChunkStream s({body.substr(0, 50), body.substr(50)});
    SseReader r(s, opts(SseDialect::Actuator, 106));
    auto ev = r.Next();
    ASSERT_FALSE(ev);
    EXPECT_TRUE(Is(ev.error(), ErrLineTooLong));
  }
}

TEST(SseReader, ReadErrorEndsReading) {
  // The data line is read, but no blank line ends the event, so the read error after the chunk is
  // what Next returns.
  ChunkStream body({"data: a\n"}, Error("connection reset"));
  SseReader r(body, {});
  auto ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().What(), "connection reset");
}

TEST(SseReader, ReadsOnlyWhenAskedAndCallsOnLinePerLine) {
  int lines = 0;
  ChunkStream body({"data: a\n\n", ": c\n\ndata: b\n\n"});
  auto o = opts();
  o.onLine = [&] { ++lines; };
  SseReader r(body, o);
  auto ev = r.Next();
  ASSERT_TRUE(ev && *ev);
  // One read served the data line and its blank line; the rest of the body is not fetched until
  // asked for.
  EXPECT_EQ(body.reads, 1);
  EXPECT_EQ(lines, 2);
  ev = r.Next();  // the comment's blank line is an empty event
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->data, "");
  // The comment line and its blank line each count, since onLine runs for every line.
  EXPECT_EQ(lines, 4);
  ev = r.Next();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->data, "b");
  // The third event was already buffered by the second read, so no further read happened.
  EXPECT_EQ(body.reads, 2);
  // This Next reads the empty string that ends the body and returns nullopt.
  ev = r.Next();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(*ev);
}

TEST(SseReader, CancelledContextStopsEvenWithBufferedLines) {
  auto ctx = Context::Background().WithCancel();
  ChunkStream body({"data: a\n\ndata: b\n\n"});
  auto o = opts();
  o.ctx = ctx;
  SseReader r(body, o);
  auto ev = r.Next();
  ASSERT_TRUE(ev && *ev);
  ctx.Cancel();
  // The second event's lines are already buffered, yet the context check after the first of them
  // fails the call with ErrCanceled.
  ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrCanceled));
}

}  // namespace
}  // namespace vostrel::base
