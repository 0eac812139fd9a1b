// The retried status post against the in-process service.
#include "proxystatus/post.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxystatus/recorded_pauses.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"

namespace vostrel::proxystatus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeService;
using testing::Reply;

// Every expected log line begins with this prefix, followed by the what text passed to
// postWithRetry.
const base::Logger testLog("[vostrel-proxy] ", false);

// Each case scripts the service's statuses and checks the outcome, the number of requests, the
// pauses and the log lines together.
TEST(StatusPost, AnswersDecideRetriesAndLogLines) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // one per attempt; the last repeats
    postOutcome want;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> log;
  } cases[] = {
      {"200 at once", {200}, postOutcome::Accepted, 1, {}, {}},
      {"any 2xx is accepted", {201}, postOutcome::Accepted, 1, {}, {}},
      {"503 then 200", {503, 200}, postOutcome::Accepted, 2, {150ms}, {}},
      {"500, 502, then 204", {500, 502, 204}, postOutcome::Accepted, 3, {150ms, 300ms}, {}},
      {"503 throughout",
       {503},
       postOutcome::GaveUp,
       3,
       {150ms, 300ms},
       {"[vostrel-proxy] beat: POST status=503 after 3 attempts\n"}},
      {"a redirect is not followed but retried",
       {302},
       postOutcome::GaveUp,
       3,
       {150ms, 300ms},
       {"[vostrel-proxy] beat: POST status=302 after 3 attempts\n"}},
      {"404 is final", {404}, postOutcome::Refused, 1, {}, {"[vostrel-proxy] beat: POST status=404 (not retried)\n"}},
      {"a 4xx after a 5xx is final",
       {503, 429},
       postOutcome::Refused,
       2,
       {150ms},
       {"[vostrel-proxy] beat: POST status=429 (not retried)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    std::vector<Reply> replies;
    // The service answers with these statuses in order and repeats the last one, so {503} means
    // 503 on every attempt.
    for (int st : c.statuses) replies.emplace_back(st, R"({"ok":true})");
    svc.OnSequence("POST", "/api/sessions/heartbeat", replies);
    RecordedPauses pauses;
    testing::LogCapture log;

    auto got = postWithRetry(base::Context::Background(), svc.BaseURL() + "/api/sessions/heartbeat",
                             R"({"state":"idle"})", "tok-1", testLog, "beat: ");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(svc.Count("/api/sessions/heartbeat"), c.attempts);
    // Pauses double from postFirstPause: three attempts give 150 ms then 300 ms, and a final
    // answer after one attempt gives none.
    EXPECT_THAT(pauses.Pauses(), ElementsAreArray(c.pauses));
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.log));
    // Each attempt, retried or not, has to resend the same method, bearer, content type and body.
    for (const auto& r : svc.Requests("/api/sessions/heartbeat")) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"state":"idle"})");
    }
  }
}

TEST(StatusPost, TransportFailuresAreRetriedThenLogged) {
  // A port nobody listens on: every attempt fails without an answer.
  int port = 0;
  {
    // The service is created only to obtain a free port and is gone when the block ends, so
    // nothing listens there.
    FakeService gone;
    port = gone.Port();
  }
  RecordedPauses pauses;
  testing::LogCapture log;
  auto got = postWithRetry(base::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/x", "{}",
                           "tok", testLog, "turn_event_tail: worker ");
  EXPECT_EQ(got, postOutcome::GaveUp);
  EXPECT_THAT(pauses.Pauses(), ElementsAre(150ms, 300ms));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  // A transport failure produces a single line after the last attempt, ending in the transport
  // error's text.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[vostrel-proxy] turn_event_tail: worker POST failed after 3 attempts: "));
}

TEST(StatusPost, EachAttemptHasItsOwnDeadline) {
  auto saved = postAttemptTimeout;
  // Long enough for each request to reach the service on a loaded machine
  // under a sanitizer, far shorter than the answer's delay.
  postAttemptTimeout = 1s;
  FakeService svc;
  // The answer is delayed far beyond the deadline, so each attempt can only end by its own
  // timeout.
  svc.On("POST", "/slow", Reply(200, "{}").Delay(60s));
  RecordedPauses pauses;
  testing::LogCapture log;
  auto got = postWithRetry(base::Context::Background(), svc.BaseURL() + "/slow", "{}", "tok", testLog, "lease: ");
  // Restored right after the call so that later tests see the normal per-attempt deadline.
  postAttemptTimeout = saved;
  EXPECT_EQ(got, postOutcome::GaveUp);
  // All three requests reached the service: each attempt timed out on its own deadline instead of
  // one deadline covering the whole post.
  EXPECT_TRUE(svc.WaitRequest("/slow", 3));
  EXPECT_EQ(log.Count("[vostrel-proxy] lease: POST failed after 3 attempts: "), 1) << log.All();
}

TEST(StatusPost, ACancelledCallerEndsThePostSilently) {
  FakeService svc;
  svc.On("POST", "/hang", Reply(200, "{}").Delay(60s));
  svc.On("POST", "/busy", Reply(503, ""));

  {
    SCOPED_TRACE("cancelled while the request is in flight");
    testing::LogCapture log;
    auto ctx = base::Context::Background().WithCancel();
    std::thread canceller([&] {
      // The cancel waits until the request has arrived, so it ends an attempt already in flight
      // rather than preventing it.
      if (svc.WaitRequest("/hang")) ctx.Cancel();
    });
    auto got = postWithRetry(ctx, svc.BaseURL() + "/hang", "{}", "tok", testLog, "lease: ");
    canceller.join();
    EXPECT_EQ(got, postOutcome::Abandoned);
    // Cancellation during the request stops the post: there is no second attempt and no log line.
    EXPECT_EQ(svc.Count("/hang"), 1u);
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("cancelled during the pause");
    testing::LogCapture log;
    auto saved = postPause;
    // The replacement cancels the context itself and then sleeps, so the wait ends as cancelled
    // after the first 503.
    postPause = [](const base::Context& ctx, std::chrono::milliseconds d) {
      ctx.Cancel();
      return ctx.SleepFor(d);
    };
    auto ctx = base::Context::Background().WithCancel();
    auto got = postWithRetry(ctx, svc.BaseURL() + "/busy", "{}", "tok", testLog, "lease: ");
    postPause = saved;
    EXPECT_EQ(got, postOutcome::Abandoned);
    EXPECT_EQ(svc.Count("/busy"), 1u);
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("cancelled before the first attempt");
    testing::LogCapture log;
    auto ctx = base::Context::Background().WithCancel();
    // Already cancelled before the call: the post is Abandoned without a log line.
    ctx.Cancel();
    EXPECT_EQ(postWithRetry(ctx, svc.BaseURL() + "/busy", "{}", "tok", testLog, "lease: "), postOutcome::Abandoned);
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
}

TEST(StatusPost, ARequestThatCannotBeMadeIsNotTried) {
  FakeService svc;
  testing::LogCapture log;
  RecordedPauses pauses;
  // A bearer from a credential file with a line break in it.
  auto got = postWithRetry(base::Context::Background(), svc.BaseURL() + "/x", "{}", "secret-tok\r\nX-Evil: 1",
                           testLog, "lease: ");
  EXPECT_EQ(got, postOutcome::Invalid);
  // The request is never sent, and with no attempt there is no pause either.
  EXPECT_EQ(svc.Requests().size(), 0u);
  EXPECT_THAT(pauses.Pauses(), ::testing::IsEmpty());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[vostrel-proxy] lease: build request failed: "));
  // The build failure is logged, but the log line must not contain the bearer.
  EXPECT_THAT(lines[0], Not(HasSubstr("secret-tok")));
}

}  // namespace
}  // namespace vostrel::proxystatus
