// The tail's loop on its own thread: it finds the transcript, is woken by
// file notices, polls without them, and follows a new session.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "proxy/tail/tail.h"
#include "proxy/tail/test_transcript.h"
#include "testing/clock.h"
#include "testing/tempdir.h"

namespace vostrel::proxy::tail {
namespace {

using namespace std::chrono_literals;
using namespace testlines;

struct loopFixture {
  testing::TempDir root;
  std::string dir = root.Join("-w-app");
  reports got;
  std::unique_ptr<turnEventTail> t;

  explicit loopFixture(base::Context programRoot = base::Context::Background()) {
    EXPECT_TRUE(base::MkdirAll(dir));
    t = std::make_unique<turnEventTail>("http://127.0.0.1:1", [] { return std::string("tok"); },
                                        [] { return std::string("ada"); }, [] { return std::string(); },
                                        std::move(programRoot));
    t->projectsRoot = root.Path();
    t->projectDir = "/w/app";
    t->sessionIDOvr = "";
    t->onWorkState = [this](const std::string& s) { got.add("state " + s); };
    t->onTurnBoundary = [this](bool open) { got.add(open ? "open" : "closed"); };
    t->onSessionSwap = [this](const std::string& old) { got.add("swap " + old); };
    t->claudeSession = [] { return std::optional<claudecode::ClaudeSessionFile>(); };
  }
  void append(const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::app) << data;
  }
};

TEST(TailLoop, FindsTheTranscriptFollowsItsLinesAndMovesToANewSession) {
  loopFixture f;
  f.t->resolveEvery = 50ms;
  f.t->start();
  f.t->start();  // a second start does nothing
  // The transcript appears after the loop started.
  f.append("s1.jsonl", "");
  f.append("s1.jsonl", text("a") + "\n");
  ASSERT_TRUE(f.got.waitFor("state writing"));
  EXPECT_EQ(f.t->resolvedSessionID(), "s1");
  EXPECT_TRUE(f.t->isTurnOpen());

  // A newer session while the agent is writing closes the old one's work.
  f.append("s2.jsonl", "");
  timespec old[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir + "/s1.jsonl").c_str(), old, 0), 0);
  ASSERT_TRUE(f.got.waitFor("swap s1"));
  std::size_t mark = f.got.count();
  f.append("s2.jsonl", result("success") + "\n" + user("next") + "\n");
  ASSERT_TRUE(f.got.waitFor("state thinking", mark));
  EXPECT_EQ(f.t->resolvedSessionID(), "s2");
  f.t.reset();  // stops and joins the loop
}

// A session's first turn creates its transcript. The session file names it
// before it exists, and the loop waits for that one file: the turn's first
// record is read as it lands, so the turn opens before its last record
// closes it, without any resolve coming round.
TEST(TailLoop, ASessionsFirstTurnOpensBeforeItCloses) {
  loopFixture f;
  f.t->resolveEvery = 1h;
  std::atomic<bool> busy{false};
  f.t->claudeSession = [&busy] { return std::optional(claudeFile(busy ? "busy" : "idle", "s1")); };
  f.t->start();
  // Until the first resolve has looked, it would find the file itself.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!f.t->awaitingTranscript()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  busy = true;
  f.append("s1.jsonl", user("hello") + "\n");
  ASSERT_TRUE(f.got.waitFor("open"));
  f.append("s1.jsonl", text("hi", "end_turn") + "\n");
  ASSERT_TRUE(f.got.waitFor("state stopped"));
  EXPECT_EQ(f.got.events(), (std::vector<std::string>{"open", "state thinking", "closed", "state stopped"}));
}

TEST(TailLoop, AFileNoticeWakesTheLoopWithoutThePoll) {
  loopFixture f;
  f.append("s1.jsonl", text("a") + "\n");
  // Neither the poll nor the re-resolve comes round during the test: only
  // the watcher's notice can bring the new lines in.
  f.t->drainPoll = 1h;
  f.t->resolveEvery = 1h;
  f.t->start();
  ASSERT_TRUE(f.got.waitFor("state writing"));  // the replay's one report
  f.append("s1.jsonl", toolUse("Bash") + "\n");
  f.append("s1.jsonl", text("done", "end_turn") + "\n");
  ASSERT_TRUE(f.got.waitFor("state stopped"));
  EXPECT_EQ(f.got.events(), (std::vector<std::string>{"state writing", "closed", "state stopped"}));
}

// The program's stop cancels the root: the loop ends there, and the worker
// summary still waiting goes out as it ends.
TEST(TailLoop, TheRootsCancelEndsTheLoopWithTheWaitingSummaryFlushed) {
  struct flushSink : testlines::fnSink {
    reports* got = nullptr;
    void flushWorker(const std::string& sessionID) override { got->add("flush " + sessionID); }
  };
  base::Context programRoot = base::Context::Background().WithCancel();
  loopFixture f(programRoot);
  auto sink = std::make_shared<flushSink>();
  sink->got = &f.got;
  f.t->sink = sink;
  f.t->resolveEvery = 50ms;
  f.append("s1.jsonl", user("go") + "\n" + text("working on it") + "\n");
  f.t->start();
  ASSERT_TRUE(f.got.waitFor("state writing"));
  programRoot.Cancel();
  EXPECT_TRUE(f.got.waitFor("flush s1"));
}

// A channel post for ada that Claude Code queued while ada was busy, and
// the receipts that follow it: delivered when queued, read when taken up.
TEST(TailLoop, AQueuedNotificationIsReportedDeliveredThenRead) {
  loopFixture f;
  auto sink = std::make_shared<testlines::fnSink>();
  sink->receipts = [&f](const std::string& id, const std::string& kind) { f.got.add("receipt " + kind + " " + id); };
  f.t->sink = sink;
  f.t->resolveEvery = 50ms;
  f.append("s1.jsonl", user("go") + "\n" + text("working on it") + "\n");
  f.t->start();
  // Followed: what is appended from now on is read live.
  ASSERT_TRUE(f.got.waitFor("state writing"));
  std::string note =
      "<channel source=\"vostrel\" update_id=\"4711\" tag=\"ops\" health=\"on_track\">\n"
      "[from:@bob → @ada · #ops · 2026-01-02 03:04Z · reply:post_channel]\nplease look at the build\n</channel>";
  f.append("s1.jsonl", queueOp("enqueue", note) + "\n");
  ASSERT_TRUE(f.got.waitFor("receipt delivered 4711"));
  std::size_t mark = f.got.count();
  f.append("s1.jsonl", queueOp("dequeue") + "\n" + user(note) + "\n");
  ASSERT_TRUE(f.got.waitFor("receipt read 4711", mark));
  auto events = f.got.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("receipt", 0) == 0; }), 2);
  f.t.reset();
}

// A shell command ada left running in the background: the turn ends as
// "background", which holds until Claude Code's completion notice, or until
// the task is given up at a sweep after the cap.
TEST(TailLoop, ABackgroundTaskHoldsTheAgentUntilItsNoticeOrItsCap) {
  for (bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "completion notice" : "given up");
    shortBgTaskCap cap(5s);
    std::atomic<std::int64_t> skew{0};
    // Before the tail, so that the clock is restored only after its loop stopped.
    testing::ScopedClock clock([&skew] { return Clock::time_point{} + 1000h + std::chrono::nanoseconds(skew.load()); });
    loopFixture f;
    f.t->resolveEvery = 50ms;
    f.append("s1.jsonl", user("build it in the background") + "\n" + toolUse("Bash") + "\n");
    f.t->start();
    ASSERT_TRUE(f.got.waitFor("state writing"));
    f.append("s1.jsonl", toolResult("Command running in background with ID: bash_9\nOutput: /tmp/out") + "\n" +
                             text("started the build", "end_turn") + "\n");
    ASSERT_TRUE(f.got.waitFor("closed"));
    ASSERT_TRUE(f.got.waitFor("state background"));  // the state follows the boundary
    std::size_t mark = f.got.count();
    if (notice) {
      f.append("s1.jsonl", queueOp("enqueue",
                                   "<task-notification>\n<task-id>bash_9</task-id>\n<status>completed</status>\n"
                                   "</task-notification>") +
                               "\n");
    } else {
      skew += std::chrono::nanoseconds(6s).count();
    }
    ASSERT_TRUE(f.got.waitFor("state stopped", mark));
    // Nothing came between: the agent stayed in "background" until then.
    EXPECT_EQ(f.got.events().at(mark), "state stopped");
    // The reason is stored after the lease heard the state: it is read once
    // the loop stored it, with a generous deadline.
    std::string want = notice ? "" : "bg task overdue";
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         f.t->currentWorkReason() != want && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(f.t->currentWorkReason(), want);
    f.t.reset();
  }
}

}  // namespace
}  // namespace vostrel::proxy::tail
