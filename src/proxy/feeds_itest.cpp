// The feed manager against the in-process service: what it asks for, how it
// reads each feed, what reaches the agent, and how subscriptions start, end
// and come back.
#include "proxy/feeds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using testing::SseConn;

const std::string kFeed = "/feed/ops/sse";
const std::string kJoin = "/api/channels/ops/join";
const std::string kFlush = "/api/ambient/flush";

// Shortens the pause between connections for a test, and restores every
// timing after it.
class FeedTimings {
 public:
  FeedTimings() { feedReconnectDelay = 50ms; }
  ~FeedTimings() {
    feedReadDeadline = read_;
    feedReconnectDelay = reconnect_;
    feedRejoinTimeout = rejoin_;
    ambientFlushTimeout = flush_;
  }

 private:
  std::chrono::milliseconds read_ = feedReadDeadline, reconnect_ = feedReconnectDelay, rejoin_ = feedRejoinTimeout,
                            flush_ = ambientFlushTimeout;
};

struct Delivered {
  std::string content;
  notifyMeta meta;
  std::string updateID() const { return meta && meta->contains("update_id") ? meta->at("update_id") : ""; }
};

// A feed manager wired as start-up wires it, with what it delivers kept.
class FeedWorld {
 public:
  explicit FeedWorld(std::string bearer = "tok-ada") : bearer_(std::move(bearer)) {
    svc.On("POST", kFlush, Reply(200, R"({"bundle":""})"));
    svc.On("POST", kJoin, Reply(200, "{}"));
    feeds = std::make_unique<feedManager>(
        svc.BaseURL(),
        [this] {
          std::lock_guard g(mu_);
          return bearer_;
        },
        [this](const std::string& content, const notifyMeta& meta) {
          std::lock_guard g(mu_);
          got_.push_back({content, meta});
          cv_.notify_all();
        });
  }

  // Waits until n notifications arrived; returns them all.
  std::vector<Delivered> Wait(std::size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 30s, [&] { return got_.size() >= n; })) {
      ADD_FAILURE() << "only " << got_.size() << " of " << n << " notifications arrived";
    }
    return got_;
  }
  std::vector<std::string> UpdateIDs() {
    std::lock_guard g(mu_);
    std::vector<std::string> ids;
    for (const auto& d : got_) ids.push_back(d.updateID());
    return ids;
  }

  FeedTimings timings;
  testing::FakeService svc;
  std::unique_ptr<feedManager> feeds;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bearer_;
  std::vector<Delivered> got_;
};

std::string update(const std::string& id, const std::string& author = "bob", const std::string& body = "hi") {
  return base::DumpJson(Json{{"id", id}, {"author_name", author}, {"body", body}});
}

TEST(FeedStream, ResumesAfterTheLastHandledEventAndDropsRepeats) {
  testing::LogCapture log;
  FeedWorld w;
  w.svc.Sse(kFeed, {SseConn()
                        .Event("update", update("u1"), 5)
                        .Event("update", update("u1"), 5)
                        .Event("update", update("u2"), 6)
                        .Close(),
                    // The service replays from an older point: the repeat is dropped.
                    SseConn().Event("update", update("u2"), 6).Event("update", update("u3"), 7).Hold()});
  w.feeds->subscribe("ops");
  auto got = w.Wait(3);
  EXPECT_THAT(w.UpdateIDs(), ElementsAre("u1", "u2", "u3"));
  EXPECT_EQ(got[0].content, "[from:@bob · #ops · reply:post_channel]\nhi");
  EXPECT_EQ(got[0].meta, (notifyMap{{"update_id", "u1"}, {"tag", "ops"}, {"created_at", ""}, {"health", "on_track"}}));

  auto reqs = w.svc.Requests();
  std::vector<std::string> order;
  for (const auto& r : reqs) {
    if (r.path != kFlush) order.push_back(r.method + " " + r.path);
  }
  // The first connection needs no re-join; the next one follows one.
  ASSERT_THAT(order, ElementsAre("GET " + kFeed, "POST " + kJoin, "GET " + kFeed));
  auto gets = w.svc.Requests(kFeed);
  EXPECT_EQ(gets[0].Header("Authorization"), "Bearer tok-ada");
  EXPECT_EQ(gets[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(gets[0].Header("Last-Event-ID"), "");
  EXPECT_EQ(gets[1].Header("Last-Event-ID"), "6");
  auto join = w.svc.Requests(kJoin);
  EXPECT_EQ(join[0].Header("Authorization"), "Bearer tok-ada");
  EXPECT_EQ(join[0].body, "");

  // One ambient flush per post handled, under the post's id.
  auto flushes = w.svc.Requests(kFlush);
  ASSERT_EQ(flushes.size(), 3u);
  EXPECT_EQ(flushes[0].body, R"({"carrier_update_id":"u1","tag":"ops"})");
  EXPECT_EQ(flushes[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(flushes[0].Header("Authorization"), "Bearer tok-ada");
  EXPECT_EQ(log.Count("subscribed to feed: ops"), 1);
  EXPECT_EQ(log.Count("SSE ops connected"), 2);
}

// How the feed's lines become events, one connection per row; a marker
// post on the next connection shows the row was read to its end, and that
// connection's Last-Event-ID shows how far the row moved the resume point.
TEST(FeedStream, ReaderRules) {
  const std::string u1 = update("u1");
  const std::string u2 = update("u2");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> delivered;
    std::string resumeFrom;
  } cases[] = {
      {"one post", "event: update\ndata: " + u1 + "\nid: 3\n\n", {"u1"}, "3"},
      {"data without the blank is ignored", "event: update\ndata:" + u1 + "\nid: 1\n\n", {}, ""},
      {"the last data line wins", "event: update\ndata: " + u1 + "\ndata: " + u2 + "\nid: 2\n\n", {"u2"}, "2"},
      {"a post without an id is dropped", "event: update\ndata: " + u1 + "\n\n", {}, ""},
      {"an id without the blank is no id", "event: update\ndata: " + u1 + "\nid:3\n\n", {}, ""},
      {"an id that is no number: delivered each time, resume point kept",
       "event: update\ndata: " + u1 + "\nid: abc\n\nevent: update\ndata: " + u1 + "\nid: abc\n\n", {"u1", "u1"}, ""},
      {"a padded id", "event: update\ndata: " + u1 + "\nid:  9 \n\n", {"u1"}, "9"},
      {"lines ending in two CRs", "event: update\r\r\ndata: " + u1 + "\r\r\nid: 4\r\r\n\r\r\n", {"u1"}, "4"},
      {"comments and retry lines", ": hi\nretry: 10\nevent: update\n: mid\ndata: " + u1 + "\nid: 5\n\n", {"u1"}, "5"},
      {"event names compared exactly", "event: Update\ndata: " + u1 + "\nid: 6\n\nevent: update \ndata: " + u1 +
       "\nid: 7\n\nevent:update\ndata: " + u1 + "\nid: 8\n\n", {}, ""},
      {"a name carries over only within its event",
       "event: update\ndata: " + u1 + "\nid: 1\n\ndata: " + u2 + "\nid: 2\n\n", {"u1"}, "1"},
      {"an event cut off by the end of the stream", "event: update\ndata: " + u1 + "\nid: 6\n", {}, ""},
      {"undecodable data: its sequence counts as seen, resume point kept",
       "event: update\ndata: {bad\nid: 7\n\nevent: update\ndata: " + u1 + "\nid: 7\n\n", {}, ""},
      {"a wrongly typed field spoils the post", "event: update\ndata: {\"id\":\"u1\",\"addressed\":\"ops\"}\nid: 7\n\n",
       {}, ""},
      {"a gap is only logged", "event: gap\ndata: trimmed 1-50\nid: 9\n\n", {}, ""},
      {"a line over 4 MiB ends the connection",
       "event: update\ndata: " + std::string(kFeedMaxLine, 'x') + "\nid: 8\n\nevent: update\ndata: " + u1 +
           "\nid: 9\n\n",
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    FeedWorld w("");  // no bearer: no re-join, no ambient flush
    w.svc.Sse(kFeed, {SseConn().Send(c.bytes).Close(),
                      SseConn().Send("event: update\ndata: " + update("end") + "\nid: end\n\n").Hold()});
    w.feeds->subscribe("ops");
    auto want = c.delivered;
    want.push_back("end");
    w.Wait(want.size());
    EXPECT_THAT(w.UpdateIDs(), ElementsAreArray(want));
    auto gets = w.svc.Requests(kFeed);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].Header("Last-Event-ID"), c.resumeFrom);
    EXPECT_EQ(gets[0].Header("Authorization"), "");
    EXPECT_EQ(w.svc.Count(kFlush) + w.svc.Count(kJoin), 0u);
    if (std::string(c.what) == "a gap is only logged") {
      EXPECT_EQ(log.Count("[vostrel-proxy] gap on ops: trimmed 1-50 (events trimmed before replay)"), 1);
    }
  }
}

TEST(FeedStream, WatchdogDropsASilentConnection) {
  testing::LogCapture log;
  FeedWorld w;
  feedReadDeadline = 1s;
  w.svc.Sse(kFeed, {SseConn().Event("update", update("u1"), 1).Hold()});
  w.feeds->subscribe("ops");
  auto second = w.svc.WaitRequest(kFeed, 2, 30s);
  ASSERT_TRUE(second) << log.All();
  EXPECT_EQ(second->Header("Last-Event-ID"), "1");
  EXPECT_EQ(log.Count("[vostrel-proxy] SSE ops: no data for 1s (half-open socket?), forcing reconnect"), 1)
      << log.All();
  EXPECT_EQ(w.svc.Count(kJoin), 1u);
}

TEST(FeedStream, KeepAliveLinesHoldTheConnection) {
  testing::LogCapture log;
  FeedWorld w;
  feedReadDeadline = 2s;
  SseConn c;
  // Three seconds of comment and blank lines, each well within the deadline.
  for (int i = 0; i < 30; ++i) c.Send(i % 2 == 0 ? ": keep-alive\n" : "\n").Pause(100ms);
  c.Event("update", update("u1"), 1).Hold();
  w.svc.Sse(kFeed, {c});
  w.feeds->subscribe("ops");
  w.Wait(1);
  EXPECT_EQ(w.svc.Count(kFeed), 1u);
  EXPECT_EQ(log.Count("no data for"), 0) << log.All();
}

TEST(FeedStream, FailedConnectionsAreLoggedAndRetried) {
  testing::LogCapture log;
  FeedWorld w;
  w.svc.Sse(kFeed, {SseConn::Plain(503), SseConn::Plain(404), SseConn().Event("update", update("u1"), 1).Hold()});
  w.feeds->subscribe("ops");
  w.Wait(1);
  EXPECT_EQ(log.Count("[vostrel-proxy] SSE ops failed: 503"), 1);
  EXPECT_EQ(log.Count("[vostrel-proxy] SSE ops failed: 404"), 1);
  EXPECT_EQ(w.svc.Count(kJoin), 2u);
}

// The flush has its own deadline: a leave while it runs still delivers the
// post with the bundle the service has already handed out.
TEST(FeedStream, ALeaveDuringTheAmbientFlushKeepsItsBundle) {
  FeedWorld w;
  // The bundle's answer is held until the test lets it go.
  w.svc.Handle("POST", kFlush, [](const RecordedRequest&) {
    return Reply().Stream(SseConn().Hold().Send(R"({"bundle":"[ambient] 2 posts in #ops"})"));
  });
  w.svc.Sse(kFeed, {SseConn().Event("update", update("u1"), 1).Hold()});
  w.feeds->subscribe("ops");
  ASSERT_TRUE(w.svc.WaitHolding(kFlush, 1, 30s));
  w.feeds->unsubscribe("ops");
  w.svc.Release(kFlush);
  auto got = w.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "[ambient] 2 posts in #ops\n\n[from:@bob · #ops · reply:post_channel]\nhi");
  EXPECT_EQ(got[0].updateID(), "u1");
}

TEST(FeedStream, OwnPostsAndTheAmbientBundle) {
  FeedWorld w;
  ambientFlushTimeout = 300ms;
  w.svc.Handle("POST", kFlush, [](const RecordedRequest& r) {
    auto id = base::ParseJson(r.body).value().value("carrier_update_id", "");
    if (id == "own-bundle") return Reply(200, R"({"bundle":"[ambient] 3 posts in #ops"})");
    if (id == "other-bundle") return Reply(200, R"({"bundle":"[ambient] quiet","more":1})");
    if (id == "failing") return Reply(500, R"({"bundle":"never shown"})");
    if (id == "slow") return Reply(200, R"({"bundle":"too late"})").Delay(20s);
    if (id == "odd") return Reply(200, R"({"bundle":7})");
    return Reply(200, R"({"bundle":""})");
  });
  w.feeds->bindSelfHandle("Ada@lab");
  w.svc.Sse(kFeed, {SseConn()
                        .Event("update", update("own-plain", "ada -- bot"), 1)
                        .Event("update", update("own-bundle", "ADA"), 2)
                        .Event("update", update("other-bundle"), 3)
                        .Event("update", update("failing"), 4)
                        .Event("update", update("slow"), 5)
                        .Event("update", update("odd"), 6)
                        .Close()});
  w.feeds->subscribe("ops");
  auto got = w.Wait(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].content, "[ambient] 3 posts in #ops");
  EXPECT_EQ(got[0].updateID(), "own-bundle");
  EXPECT_EQ(got[1].content, "[ambient] quiet\n\n[from:@bob · #ops · reply:post_channel]\nhi");
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(got[i].content, "[from:@bob · #ops · reply:post_channel]\nhi") << got[i].updateID();
  }
  // The agent's own posts still carry the flush.
  EXPECT_EQ(w.svc.Count(kFlush), 6u);
  // The resume point moved past the agent's own posts too.
  auto second = w.svc.WaitRequest(kFeed, 2, 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Header("Last-Event-ID"), "6");
}

TEST(FeedStream, LiveDocNotices) {
  FeedWorld w;
  auto notice = [](const std::string& docID, const std::string& author, Json targets) {
    Json j{{"doc_id", docID}, {"doc_name", "Plan"}, {"author", author}, {"intent", "edit"}, {"body", "changed"},
           {"channel", "elsewhere"}};
    if (!targets.empty()) j["targets"] = targets;
    return base::DumpJson(j);
  };
  w.feeds->bindSelfHandle("ada");
  w.svc.Sse(kFeed, {SseConn()
                        .Event("live_doc_wake", notice("d-own", "ADA@lab", Json::array()), 10)
                        .Event("live_doc_wake", notice("d-bob", "carol", Json::array({"bob"})), 11)
                        .Event("live_doc_wake", notice("d-me", "carol", Json::array({"bob", "Ada -- x"})), 12)
                        .Event("live_doc_wake", notice("d-all", "carol", Json::array()), 13)
                        .Event("live_doc_wake", notice("", "carol", Json::array()), 14)
                        .Event("live_doc_wake", notice("d-none", "carol", Json::array()), 0)
                        .Close()});
  w.feeds->subscribe("ops");
  auto second = w.svc.WaitRequest(kFeed, 2, 30s);
  ASSERT_TRUE(second);
  auto got = w.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content,
            "[live-doc edit · from: @carol · doc id: d-me (Plan) · reply:live_doc.contribute — respond in the doc, not "
            "the channel]\nchanged");
  EXPECT_EQ(got[0].meta, (notifyMap{{"kind", "live_doc_wake"},
                                    {"doc_id", "d-me"},
                                    {"doc_name", "Plan"},
                                    {"tag", "ops"},
                                    {"intent", "edit"}}));
  EXPECT_EQ(got[1].meta->at("doc_id"), "d-all");
  // Skipped notices move the resume point; one without a document does not.
  EXPECT_EQ(second->Header("Last-Event-ID"), "13");
  // No flush for notices.
  EXPECT_EQ(w.svc.Count(kFlush), 0u);
}

TEST(FeedSubscriptions, JoinLeaveAndComeBackAfresh) {
  testing::LogCapture log;
  FeedWorld w;
  w.svc.Sse(kFeed, {SseConn().Event("update", update("u1"), 5).Hold(), SseConn().Event("update", update("u1"), 5).Hold()});
  w.svc.Sse("/feed/eu.west/sse", {SseConn().Hold()});
  EXPECT_THAT(w.feeds->joinedChannels(), ::testing::IsEmpty());
  w.feeds->subscribe("ops");
  w.feeds->subscribe("ops");
  w.feeds->subscribe("eu.west");
  EXPECT_THAT(w.feeds->joinedChannels(), ::testing::UnorderedElementsAre("ops", "eu.west"));
  w.Wait(1);
  // The resume point moves right after the notification.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       w.feeds->lastSeq("ops") != 5 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(w.feeds->lastSeq("ops"), 5);
  EXPECT_EQ(log.Count("subscribed to feed: ops"), 1);

  w.feeds->unsubscribe("ops");
  w.feeds->unsubscribe("ops");
  w.feeds->unsubscribe("never");
  EXPECT_EQ(log.Count("unsubscribed from feed:"), 1);
  EXPECT_FALSE(w.feeds->isSubscribed("ops"));
  EXPECT_EQ(w.feeds->lastSeq("ops"), 0);

  // At once again: the new subscription knows nothing of the old one's
  // events, so the same post is shown again and nothing is resumed.
  w.feeds->subscribe("ops");
  w.Wait(2);
  EXPECT_THAT(w.UpdateIDs(), ElementsAre("u1", "u1"));
  auto gets = w.svc.Requests(kFeed);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("Last-Event-ID"), "");
  // The first subscription's connection was given up at once, without a re-join.
  EXPECT_EQ(w.svc.Count(kJoin), 0u);
  EXPECT_EQ(log.Count("SSE ops error"), 0) << log.All();
}

TEST(FeedSubscriptions, OnlyChannelNamesAreTaken) {
  testing::LogCapture log;
  FeedWorld w;
  for (const char* bad : {"Ops", "../admin", "a b", "ops/x", "-ops", "ops?x=1", "\xff"}) {
    w.feeds->subscribe(bad);
    w.feeds->rejoin(base::Context::Background(), bad);
  }
  w.feeds->subscribe("");
  EXPECT_THAT(w.feeds->joinedChannels(), ::testing::IsEmpty());
  EXPECT_EQ(log.Count("feed refused: "), 7) << log.All();
  EXPECT_EQ(log.Count("feed refused: \\xff — not a channel name"), 1) << log.All();
  EXPECT_TRUE(w.svc.Requests().empty());
}

TEST(FeedSubscriptions, SeenSequencesAreBounded) {
  FeedWorld w("");
  std::string bytes;
  auto add = [&](long long seq) {
    bytes += "event: update\ndata: " + update("u" + std::to_string(seq)) + "\nid: " + std::to_string(seq) + "\n\n";
  };
  // Rising sequences: past 500 remembered, those more than 400 below the
  // newest are forgotten.
  for (long long s = 1; s <= 501; ++s) add(s);
  add(50);   // forgotten: shown again
  add(101);  // still remembered: dropped
  // Falling sequences never fall below the newest minus 400, so only the
  // hard cap holds them: the lowest go first.
  for (long long s = 100000; s > 100000 - 1100; --s) add(s);
  add(100000);         // the highest: still remembered
  add(100000 - 1099);  // the lowest: forgotten under the cap
  bytes += "event: update\ndata: " + update("end") + "\nid: end\n\n";
  w.svc.Sse(kFeed, {SseConn().Send(bytes).Hold()});
  w.feeds->subscribe("ops");
  auto got = w.Wait(501 + 1 + 1100 + 1 + 1);
  auto ids = w.UpdateIDs();
  ASSERT_EQ(ids.size(), 501u + 1 + 1100 + 1 + 1);
  EXPECT_EQ(ids[501], "u50");
  EXPECT_EQ(ids[502], "u100000");
  EXPECT_EQ(ids[ids.size() - 2], "u98901");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "u101"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "u100000"), 1);
}

TEST(FeedRejoin, HasADeadlineAndNeedsABearer) {
  FeedWorld w;
  feedRejoinTimeout = 200ms;
  w.svc.On("POST", kJoin, Reply(200, "{}").Delay(10min));
  w.feeds->rejoin(base::Context::Background(), "ops");  // returns despite the silent service
  auto r = w.svc.WaitRequest(kJoin, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Bearer tok-ada");

  FeedWorld anonymous("");
  anonymous.feeds->rejoin(base::Context::Background(), "ops");
  EXPECT_EQ(anonymous.svc.Count(kJoin), 0u);
}

// Stopping never waits on a stream: not while it connects, not while it
// reads, not while it asks for an ambient bundle the service never sends.
TEST(FeedStop, NeverWaitsOnAStream) {
  testing::LogCapture log;
  auto w = std::make_unique<FeedWorld>();
  ambientFlushTimeout = 10min;
  w->svc.On("POST", kFlush, Reply(200, R"({"bundle":""})").Delay(10min));
  w->svc.Sse(kFeed, {SseConn().Event("update", update("u1"), 1).Hold()});
  w->svc.Sse("/feed/eu.west/sse", {SseConn().Hold()});
  w->svc.On("GET", "/feed/stuck/sse", Reply(200, "").Delay(10min));
  w->feeds->subscribe("ops");
  w->feeds->subscribe("eu.west");
  w->feeds->subscribe("stuck");
  ASSERT_TRUE(w->svc.WaitRequest(kFlush, 1, 30s));
  ASSERT_TRUE(w->svc.WaitHolding("/feed/eu.west/sse", 1, 30s));
  ASSERT_TRUE(w->svc.WaitRequest("/feed/stuck/sse", 1, 30s));
  w->feeds.reset();
  // Cancellation is quiet.
  EXPECT_EQ(log.Count("SSE ops error"), 0) << log.All();
  EXPECT_EQ(log.Count("SSE stuck error"), 0) << log.All();
  EXPECT_EQ(w->svc.Count(kFeed), 1u);
}

}  // namespace
}  // namespace vostrel::proxy
