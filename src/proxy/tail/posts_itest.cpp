// The tail's posts sent by their workers to the in-process service: which
// answers are tried again, what is logged, and the order each endpoint sees.
#include "proxy/tail/posts.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxystatus/recorded_pauses.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"

namespace vostrel::proxy::tail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeService;
using testing::Reply;

// The four endpoint paths, each of which tailPosts builds by appending it to the service address
// it was given.
constexpr const char* kTurn = "/api/turn_events/live";
constexpr const char* kWorker = "/api/worker_events";
constexpr const char* kReceipt = "/api/receipts/queue_event";
constexpr const char* kSkill = "/api/skill_usages";

// A frame whose turn_seq is seq; the ordering test reads that number back from each posted body.
parsedFrame frame(std::int64_t seq) {
  return parsedFrame{kToolUse, seq, "turn_0123456789ab", "Bash", "", R"({"type":"assistant"})", 0};
}

// Makes one post of the kind that goes to path, as the tail's loop does.
void makePost(tailPosts& posts, const std::string& path) {
  if (path == kTurn) {
    posts.turnEvent("t-9", frame(0));
  } else if (path == kWorker) {
    // A fresh tailPosts has no last signature, so flushing straight after the frame posts this
    // summary without waiting for the window.
    posts.workerFrame(frame(0), {}, "", Clock::time_point{});
    posts.flushWorker("");
  } else if (path == kReceipt) {
    posts.receipt("u1", "delivered");
  } else {
    posts.skillUsage("pdf", "global");
  }
}

// Each case names one endpoint, the answers the service gives, and what the posts must do with
// them. Two kinds are tried again: turn events and worker summaries. They make up to three
// attempts, with 150 ms and then 300 ms pauses between them, and they log their final failure.
// Receipts and skill usages are sent once and log nothing.
TEST(TailPosts, AnswersDecideAttemptsAndLogLines) {
  struct Case {
    const char* name;
    const char* path;
    // The statuses 404 and 429 end the retries at once, while 5xx statuses and a refused
    // connection are tried again.
    std::vector<int> statuses;  // one per attempt, the last repeats; none: nothing listens
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
    std::string log;  // the one line expected, or none
  } cases[] = {
      {"turn event, 503 throughout", kTurn, {503}, 3, {150ms, 300ms},
       "[vostrel-proxy] turn_event_tail: turn_event POST status=503 after 3 attempts\n"},
      {"turn event, 503 then 200", kTurn, {503, 200}, 2, {150ms}, ""},
      {"turn event, 201 is success", kTurn, {201}, 1, {}, ""},
      {"worker summary, 404 is final", kWorker, {404}, 1, {},
       "[vostrel-proxy] turn_event_tail: worker POST status=404 (not retried)\n"},
      {"worker summary, 502 then 429", kWorker, {502, 429}, 2, {150ms},
       "[vostrel-proxy] turn_event_tail: worker POST status=429 (not retried)\n"},
      {"worker summary, nothing listens", kWorker, {}, 0, {150ms, 300ms},
       "[vostrel-proxy] turn_event_tail: worker POST failed after 3 attempts: "},
      {"receipt, 503 once and silent", kReceipt, {503}, 1, {}, ""},
      {"receipt, nothing listens", kReceipt, {}, 0, {}, ""},
      {"skill usage, 500 once and silent", kSkill, {500}, 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    std::vector<Reply> replies;
    for (int st : c.statuses) replies.emplace_back(st, "{}");
    // With no statuses, no route is set up and the base points at a closed port instead.
    if (!replies.empty()) svc.OnSequence("POST", c.path, replies);
    // Port 1 on loopback: nothing listens, the connection is refused.
    std::string base = c.statuses.empty() ? "http://127.0.0.1:1" : svc.BaseURL();
    // Captures the pauses between attempts, so the test neither sleeps nor guesses at timing.
    proxystatus::RecordedPauses pauses;
    testing::LogCapture logs;
    {
      tailPosts posts(base, [] { return std::string("tok"); });
      makePost(posts, c.path);
      ASSERT_TRUE(posts.lanes().waitIdle(60s));
    }
    auto got = svc.Requests(c.path);
    EXPECT_EQ(got.size(), c.attempts);
    for (const auto& r : got) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    EXPECT_THAT(pauses.Pauses(), ElementsAreArray(c.pauses));
    auto lines = logs.Lines();
    if (c.log.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << logs.All();
      // Only a prefix is compared, because the line for a refused connection ends with the error's
      // own text.
      EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log);
    }
  }
}

// All twenty turn events share one lane, and that lane runs one job at a time. The retry of the
// first event therefore finishes before the second is sent.
TEST(TailPosts, AnEndpointSeesItsPostsInTheOrderMadeEvenWhileOneIsRetried) {
  FakeService svc;
  svc.OnSequence("POST", kTurn, {Reply(503, "{}"), Reply(200, "{}")});
  svc.On("POST", kWorker, Reply(200, "{}"));
  proxystatus::RecordedPauses pauses;
  tailPosts posts(svc.BaseURL(), [] { return std::string("tok"); });
  for (int i = 0; i < 20; ++i) posts.turnEvent("t-9", frame(i));
  // The worker summary goes to a lane of its own, so it is not held up behind the turn events.
  posts.workerFrame(frame(7), {}, "", Clock::time_point{});
  posts.flushWorker("");
  ASSERT_TRUE(posts.lanes().waitIdle(60s));

  std::vector<std::int64_t> seqs;
  for (const auto& r : svc.Requests(kTurn)) seqs.push_back(base::ParseJson(r.body).value()["turn_seq"].get<std::int64_t>());
  std::vector<std::int64_t> want = {0, 0};  // the first, tried again
  for (int i = 1; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(seqs, want);
  EXPECT_EQ(svc.Count(kWorker), 1u);
  // Twenty posts, two endpoints: two workers.
  EXPECT_EQ(posts.lanes().workers(), 2u);
}

}  // namespace
}  // namespace vostrel::proxy::tail
