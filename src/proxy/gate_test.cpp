/*
 * Exercises notifyGate in isolation against a recording sendFn. The tests cover holding before
 * flush and releasing in order, the exact log lines, and control-byte stripping of content and
 * meta. They also cover the count and byte limits that drop the oldest held notification, and
 * ordering under concurrent producers. logCapture redirects the logger for one test's lifetime,
 * and sent records each method and params in call order. Every test builds its own gate, so each
 * starts closed with nothing held.
 */
#include "proxy/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vostrel::proxy {
namespace {

// Captures the proxy's log lines for one test.
class logCapture {
 public:
  // The sink sees each line with the "[vostrel-proxy] " prefix and a trailing newline, which the
  // expected strings below include.
  logCapture() {
    base::Logger::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~logCapture() { base::Logger::ResetSink(); }
  std::vector<std::string> lines;
};

// What the MCP server was handed, in order.
struct sent {
  std::vector<std::string> methods;
  std::vector<base::Json> params;
  // The lambda captures this, so the sent object must outlive every call the gate makes through
  // it.
  notifyGate::sendFn fn() {
    return [this](const std::string& method, base::Json p) {
      methods.push_back(method);
      params.push_back(std::move(p));
    };
  }
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p["content"].get<std::string>());
    return out;
  }
};

TEST(NotifyGate, HoldsUntilInitializeThenReleasesInOrderAndPassesLaterOnes) {
  logCapture logs;
  sent out;
  notifyGate gate(out.fn());
  auto notify = gate.notifier();
  // A held meta map is sent as an object and nullopt as JSON null. The empty map below becomes {}
  // rather than null.
  notify("one", std::map<std::string, std::string>{{"kind", "dm"}, {"thread_id", "t1"}});
  notify("two", std::nullopt);
  EXPECT_TRUE(out.params.empty());

  gate.flush();
  notify("three", std::map<std::string, std::string>{});
  gate.flush();  // a second initialize finds nothing held

  EXPECT_EQ(out.contents(), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& m : out.methods) EXPECT_EQ(m, "notifications/claude/channel");
  EXPECT_EQ(base::DumpJson(out.params[0]),
            R"({"content":"one","meta":{"kind":"dm","thread_id":"t1"}})");
  EXPECT_EQ(base::DumpJson(out.params[1]), R"({"content":"two","meta":null})");
  EXPECT_EQ(base::DumpJson(out.params[2]), R"({"content":"three","meta":{}})");
  // flush logs only when something was held, so the second flush adds no line.
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{
                "[vostrel-proxy] notify-gate: buffered notification #1 pre-initialize (flushes on "
                "session init)\n",
                "[vostrel-proxy] notify-gate: buffered notification #2 pre-initialize (flushes on "
                "session init)\n",
                "[vostrel-proxy] notify-gate: session initialized — flushing 2 buffered "
                "notification(s)\n",
            }));
}

// Only the thread_id meta keeps its bytes exactly as given. Worked example from the first case:
// the clear-screen sequence vanishes whole. Of the title sequence only the escape and the bell go,
// leaving "]0;title" as text. NUL and CR go too, while tab and line feed stay.
TEST(NotifyGate, NoControlBytesReachTheAgent) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string content;
    notifyMeta meta;
    base::Json want;
  } cases[] = {
      {"a mail announcement", "\x1b[2J\x1b]0;title\x07You have mail\x00\r\n\tat your seat"s,
       notifyMeta{{{"kind", "mail"}}},
       {{"content", "]0;titleYou have mail\n\tat your seat"}, {"meta", {{"kind", "mail"}}}}},
      {"document ids in a notice and its meta", "[live-doc edit · d\x1b[31m1\x07]",
       notifyMeta{{{"doc_id", "d\x1b[31m1\x07"}, {"channel", "ops\x07"}}},
       {{"content", "[live-doc edit · d1]"}, {"meta", {{"channel", "ops"}, {"doc_id", "d1"}}}}},
      {"a direct message's thread id stays exact for the reply", "[steer from @ann · actionable · thread t\xef\xbf\xbd" "1] hi",
       notifyMeta{{{"kind", "dm"}, {"thread_id", "t\x1b" "1"}, {"msg_id", "m\x07"}}},
       {{"content", "[steer from @ann · actionable · thread t\xef\xbf\xbd" "1] hi"},
        {"meta", {{"kind", "dm"}, {"msg_id", "m"}, {"thread_id", "t\x1b" "1"}}}}},
      {"a channel post's body, C1 controls included", "[from:@ann]\nhi\xc2\x9b" "2J\x7f there", std::nullopt,
       {{"content", "[from:@ann]\nhi2J there"}, {"meta", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent out;
    notifyGate g(out.fn());
    // flush first opens the gate, so notify sends at once and each case checks the single stripped
    // params.
    g.flush();
    g.notify(c.content, c.meta);
    ASSERT_EQ(out.params.size(), 1u);
    EXPECT_EQ(out.params[0], c.want);
  }
}

TEST(NotifyGate, InitializeWithNothingHeldLogsNothing) {
  logCapture logs;
  sent out;
  notifyGate gate(out.fn());
  gate.flush();
  gate.notify("live", std::nullopt);
  EXPECT_EQ(out.contents(), std::vector<std::string>{"live"});
  EXPECT_TRUE(logs.lines.empty());
}

TEST(NotifyGate, AFullBufferDropsTheOldest) {
  logCapture logs;
  sent out;
  notifyGate gate(out.fn());
  // This is two past capacity. Notifications 1 and 2 are dropped, one as the 1025th arrives and
  // one as the 1026th does. These short contents never reach the byte budget.
  const int n = notifyGate::kCapacity + 2;
  for (int i = 1; i <= n; ++i) gate.notify(std::to_string(i), std::nullopt);
  gate.flush();

  std::vector<std::string> want;
  for (int i = 3; i <= n; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(out.contents(), want);
  // 1024 "buffered" lines, then two pairs of "full" and "buffered #1024", then the flush.
  const std::string buffered1024 =
      "[vostrel-proxy] notify-gate: buffered notification #1024 pre-initialize (flushes on "
      "session init)\n";
  const std::string full =
      "[vostrel-proxy] notify-gate: pre-init buffer full (1024), dropping oldest (total dropped: ";
  ASSERT_EQ(logs.lines.size(), notifyGate::kCapacity + 5);
  EXPECT_EQ(logs.lines[1023], buffered1024);
  EXPECT_EQ(logs.lines[1024], full + "1)\n");
  EXPECT_EQ(logs.lines[1025], buffered1024);
  EXPECT_EQ(logs.lines[1026], full + "2)\n");
  EXPECT_EQ(logs.lines[1027], buffered1024);
  EXPECT_EQ(logs.lines.back(),
            "[vostrel-proxy] notify-gate: session initialized — flushing 1024 buffered "
            "notification(s)\n");
}

TEST(NotifyGate, HeldBytesBeyondTheBudgetDropTheOldest) {
  logCapture logs;
  sent out;
  notifyGate gate(out.fn());
  // Budget 100. "a" holds 40; "b" adds 30 plus 4+2 of meta, making 76. "c" would make 106, so "a"
  // goes. "d" at 500 pushes out "b" and then "c" until the deque is empty, and is then held alone.
  gate.byteBudget = 100;
  gate.notify(std::string(40, 'a'), std::nullopt);
  gate.notify(std::string(30, 'b'), std::map<std::string, std::string>{{"kind", "dm"}});  // 36 bytes
  gate.notify(std::string(30, 'c'), std::nullopt);  // 106 held: the oldest goes
  gate.notify(std::string(500, 'd'), std::nullopt);  // alone over budget: held alone
  gate.flush();

  EXPECT_EQ(out.contents(), (std::vector<std::string>{std::string(500, 'd')}));
  std::size_t full = 0;
  for (const auto& l : logs.lines) {
    if (l.starts_with("[vostrel-proxy] notify-gate: pre-init buffer full (1024), dropping oldest")) ++full;
  }
  // Byte drops log the same "buffer full (1024)" line as count drops, so three drops give three
  // such lines.
  EXPECT_EQ(full, 3u);
  EXPECT_EQ(logs.lines.back(),
            "[vostrel-proxy] notify-gate: session initialized — flushing 1 buffered notification(s)\n");
}

// Producers on several threads while the client initialises: nothing is sent
// before initialize, nothing is lost or duplicated, and each producer's
// notifications arrive in the order it sent them (a live one sent while the
// held ones are being released would overtake its producer's held ones).
TEST(NotifyGate, ConcurrentProducersAroundInitialize) {
  logCapture logs;
  constexpr int kProducers = 6;
  constexpr int kEach = 150;  // 900 in all: below the buffer's capacity
  std::atomic<bool> opened{false};
  std::atomic<int> sentEarly{0};
  std::vector<std::pair<int, int>> got;  // (producer, sequence); send runs under the gate's lock
  notifyGate gate([&](const std::string&, base::Json p) {
    // opened is set before flush, so a send seen while it is still false would have got past the
    // closed gate.
    if (!opened) ++sentEarly;
    const auto& meta = p["meta"];
    got.emplace_back(std::stoi(meta["p"].get<std::string>()),
                     std::stoi(meta["i"].get<std::string>()));
  });

  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        gate.notify("x", std::map<std::string, std::string>{{"p", std::to_string(p)},
                                                            {"i", std::to_string(i)}});
        // Producer 0 opens the gate after its 51st notification, while the others may still be
        // buffering or already sending live.
        if (p == 0 && i == kEach / 3) {
          opened = true;
          gate.flush();
        }
      }
    });
  }
  producers.clear();  // joins

  EXPECT_EQ(sentEarly.load(), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kEach));
  // next holds each producer's expected sequence number, so any loss, duplicate or reordering
  // within a producer fails at that entry. Together with the total count, this confirms each
  // notification arrived exactly once.
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : got) {
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
}

}  // namespace
}  // namespace vostrel::proxy
