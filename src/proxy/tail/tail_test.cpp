// The transcript tail's files: which transcript is followed, switching
// between them, the replay of a newly opened file's end, and reading
// appended bytes into lines. The loop's operations are called directly.
#include "proxy/tail/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "claudecode/files.h"
#include "proxy/tail/posts.h"
#include "proxy/tail/test_transcript.h"
#include "testing/clock.h"
#include "testing/folder_listings.h"
#include "testing/tempdir.h"

namespace vostrel::proxy::tail {
namespace {

using namespace testlines;
using Events = std::vector<std::string>;
using testing::ScopedEnv;
using testing::TempDir;

// Claude Code names a project's folder after its working directory as the
// system reports it (links resolved), every character but A-Z a-z 0-9 a "-".
TEST(TailFiles, FindsTheFolderClaudeCodeNames) {
  TempDir root, work;
  ASSERT_TRUE(base::MkdirAll(work.Join("my_app v2")));
  std::filesystem::create_directory_symlink(work.Join("my_app v2"), work.Join("link"));
  const std::string real = std::filesystem::canonical(work.Join("my_app v2")).string();
  struct Case {
    const char* name;
    std::string projectDir;
    std::string folder;
  } cases[] = {
      {"underscore, blank, plus, at", "/Users/a/my_proj dir+x@y", "-Users-a-my-proj-dir-x-y"},
      {"a linked working directory", work.Join("link"), claudecode::ProjectFolderName(real)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root.Join(c.folder) + "/s.jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(file)));
    std::ofstream(file) << "";
    recordedTail r;
    r.t->projectsRoot = root.Path();
    r.t->projectDir = c.projectDir;
    r.t->sessionIDOvr = "";
    EXPECT_EQ(r.t->tryResolveJsonl(), file);
  }
}

// A projects root with the folder of /Users/a/my.proj in it.
class transcripts {
 public:
  transcripts() { EXPECT_TRUE(base::MkdirAll(dir)); }
  TempDir root;
  const std::string dir = root.Join("-Users-a-my-proj");

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << data;
  }
  void append(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary | std::ios::app) << data;
  }
  void mtime(const std::string& name, time_t sec) const {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), ts, 0), 0);
  }
  // A tail pointed at this folder, with the environment's settings.
  void aim(turnEventTail& t) const {
    t.projectsRoot = root.Path();
    t.projectDir = "/Users/a/my.proj";
    t.sessionIDOvr = "";
  }
  // The tail follows s.jsonl, empty so far.
  void followEmpty(turnEventTail& t) const {
    write("s.jsonl", "");
    aim(t);
    t.resolveAndWatch();
  }
};

TEST(TailFiles, FollowsTheNewestTranscriptOrTheNamedSession) {
  struct fileAt {
    const char* name;
    time_t mtime;
  };
  struct resolveCase {
    const char* name;
    std::vector<fileAt> files;
    std::string sessionID;
    std::string want;  // file name, or empty
  };
  const resolveCase cases[] = {
      {"the newest by modification time", {{"a.jsonl", 100}, {"b.jsonl", 300}, {"c.jsonl", 200}}, "", "b.jsonl"},
      {"equal times: the first name wins", {{"b.jsonl", 100}, {"a.jsonl", 100}}, "", "a.jsonl"},
      {"other files and folders do not count",
       {{"a.jsonl", 100}, {"z.json", 900}, {"notes.txt", 900}, {"dir.jsonl/", 900}},
       "",
       "a.jsonl"},
      {"no transcript at all", {{"x.txt", 100}}, "", ""},
      {"the named session's file", {{"a.jsonl", 100}, {"s1.jsonl", 50}}, "s1", "s1.jsonl"},
      {"a named session without a file: nothing, even beside others", {{"a.jsonl", 100}}, "s2", ""},
      {"a named session must be one path component", {{"a.jsonl", 100}}, "../-Users-a-my-proj/a", ""},
      {"a named session of dots is no file name", {{"a.jsonl", 100}}, "..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    for (const auto& f : c.files) {
      std::string n = f.name;
      if (n.back() == '/') {
        ASSERT_TRUE(base::MkdirAll(tr.path(n.substr(0, n.size() - 1))));
        n.pop_back();
      } else {
        tr.write(n, "");
      }
      tr.mtime(n, f.mtime);
    }
    recordedTail r;
    tr.aim(*r.t);
    r.t->sessionIDOvr = c.sessionID;
    EXPECT_EQ(r.t->tryResolveJsonl(), c.want.empty() ? "" : tr.path(c.want));
  }
}

TEST(TailFiles, AMissingFolderOrBearerFollowsNothing) {
  transcripts tr;
  tr.write("a.jsonl", text("x") + "\n");
  recordedTail r;
  tr.aim(*r.t);
  r.t->projectDir = "/Users/a/other";
  EXPECT_EQ(r.t->tryResolveJsonl(), "");

  tr.aim(*r.t);
  r.token = "";
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), "");
  EXPECT_EQ(r.t->resolvedSessionID(), "");
  // The first look with a bearer opens it.
  r.token = "tok";
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("a.jsonl"));
  EXPECT_EQ(r.t->resolvedSessionID(), "a");
}

TEST(TailFiles, APipeNamedLikeATranscriptIsNeverOpened) {
  transcripts tr;
  tr.write("a.jsonl", text("x") + "\n");
  tr.mtime("a.jsonl", 100);
  ASSERT_EQ(::mkfifo(tr.path("b.jsonl").c_str(), 0600), 0);
  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("a.jsonl"));
  // Named explicitly, it is refused without blocking.
  logCapture logs;
  recordedTail named;
  tr.aim(*named.t);
  named.t->swapJsonl(tr.path("b.jsonl"));
  EXPECT_EQ(named.t->currentPath(), "");
  EXPECT_EQ(logs.count("turn_event_tail: open " + tr.path("b.jsonl") + " failed"), 1);
}

// A line of exactly 100 bytes with its line end: a thinking record whose
// text is "n<i>", padded with blanks between its tokens.
std::string fixedLine(int i) {
  std::string l = line({{"type", "assistant"},
                        {"message", {{"content", Json::array({{{"type", "thinking"}, {"thinking", "n" + std::to_string(i)}}})}}}});
  l.insert(l.size() - 4, std::string(99 - l.size(), ' '));
  return l + "\n";
}

TEST(TailFiles, ReplaysTheLastMebibyteWithoutTheCutFirstLine) {
  transcripts tr;
  const int n = 3 * 10486;  // about 3 MiB
  std::string data;
  for (int i = 0; i < n; ++i) data += fixedLine(i);
  ASSERT_EQ(fixedLine(0).size(), 100u);
  std::string tailPiece = text("late");
  data += tailPiece.substr(0, 20);  // an incomplete last line
  tr.write("s.jsonl", data);

  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  // The window starts 1 MiB before the end; the line holding its first line
  // end is cut and skipped.
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::int64_t window = size - (1 << 20);
  const int firstEnd = static_cast<int>(window / 100);  // the first line that ends inside the window
  ASSERT_FALSE(r.narrations.empty());
  EXPECT_EQ(r.narrations.front(), "n" + std::to_string(firstEnd + 1));
  EXPECT_EQ(r.narrations.back(), "n" + std::to_string(n - 1));
  EXPECT_EQ(r.narrations.size(), static_cast<std::size_t>(n - 1 - firstEnd));
  // Reading goes on right after the last complete line.
  EXPECT_EQ(r.t->offset(), static_cast<std::int64_t>(n) * 100);
  // A replay tells the lease the state once, and posts nothing.
  EXPECT_EQ(r.events, Events{"state thinking"});
  EXPECT_TRUE(r.t->isTurnOpen());

  // The incomplete line is read again, live, once it ends.
  tr.append("s.jsonl", tailPiece.substr(20) + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.events, (Events{"state thinking", "state writing", "frame text_delta#" +
                                                                       std::to_string(n - 1 - firstEnd) + " late"}));
}

TEST(TailFiles, ReplayEdgeCases) {
  struct replayCase {
    const char* name;
    std::string data;
    std::int64_t cap;
    std::vector<std::string> wantNarrations;
    std::int64_t wantOffset;  // -1: the file's size
  };
  std::string a = thinking("a") + "\n", b = thinking("b") + "\n";
  const replayCase cases[] = {
      {"a small file is replayed whole, its first line included", a + b, 1 << 20, {"a", "b"}, -1},
      {"no line end in the window: nothing, reading starts at the end", std::string(4000, 'x'), 1000, {}, -1},
      {"a window that starts exactly on a line still drops that line", a + b + a, static_cast<std::int64_t>(2 * b.size()),
       {"a"}, -1},
      {"a cap of zero replays nothing", a + b, 0, {}, -1},
      {"bytes after the last line end are left for the live read", a + "{\"type\":", 1 << 20, {"a"},
       static_cast<std::int64_t>(a.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    tr.write("s.jsonl", c.data);
    recordedTail r;
    tr.aim(*r.t);
    r.t->rescanCap = c.cap;
    r.t->resolveAndWatch();
    EXPECT_EQ(r.narrations, c.wantNarrations);
    EXPECT_EQ(r.t->offset(), c.wantOffset < 0 ? static_cast<std::int64_t>(c.data.size()) : c.wantOffset);
  }
}

TEST(TailFiles, ReplayMovesTheStateSilentlyAndRemembersBackgroundLaunches) {
  transcripts tr;
  tr.write("s.jsonl", user("go") + "\n" + toolUse("Skill", {{"skill", "x"}}) + "\n" + toolResult("ok") + "\n" +
                          text("done", "end_turn") + "\n" +
                          toolResult("Command running in background with ID: bash_1") + "\n" +
                          queueOp("enqueue", "x") + "\n");
  recordedTail r;
  r.thread = "th1";
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  // No boundary, no frame, no post, no skill usage, no queue handling: only
  // the final state, once.
  EXPECT_EQ(r.events, Events{"state stopped"});
  EXPECT_FALSE(r.t->isTurnOpen());
  EXPECT_EQ(r.t->background().launched().count("bash_1"), 1u);
}

TEST(TailFiles, LinesArriveWholeOnceTheirEndIsWritten) {
  transcripts tr;
  recordedTail r;
  tr.followEmpty(*r.t);
  std::string l = text("hello");
  tr.append("s.jsonl", l.substr(0, 10));
  r.t->drainAppends();
  EXPECT_TRUE(r.events.empty());
  tr.append("s.jsonl", l.substr(10, 10));
  r.t->drainAppends();
  EXPECT_TRUE(r.events.empty());
  r.thread = "th1";
  tr.append("s.jsonl", l.substr(20) + "\n  \n\t\n   " + toolUse("Bash") + "  \r\n");
  r.t->drainAppends();
  EXPECT_EQ(r.events, (Events{"open", "state writing", "frame text_delta#0 hello", "post th1 text_delta#0",
                              "frame tool_use#1 Bash", "post th1 tool_use#1"}));
  // Surrounding white space is not part of the line.
  EXPECT_EQ(r.payloads, (std::vector<std::string>{l, toolUse("Bash")}));
  // Every byte was read once; a file that does not grow is not read at all.
  auto size = static_cast<std::uint64_t>(base::ReadFile(tr.path("s.jsonl"))->size());
  EXPECT_EQ(r.t->bytesRead(), size);
  for (int i = 0; i < 5; ++i) r.t->drainAppends();
  EXPECT_EQ(r.t->bytesRead(), size);
}

TEST(TailFiles, AConsumerFailingOnALineLosesOnlyThatLine) {
  transcripts tr;
  recordedTail r;
  tr.followEmpty(*r.t);
  r.sink->narration = [&](std::string_view s) {
    if (s == "bad") throw std::runtime_error("consumer broke");
    r.narrations.emplace_back(s);
    return std::string(s);
  };
  tr.append("s.jsonl", text("one") + "\n" + text("bad") + "\n" + text("two") + "\n");
  r.t->drainAppends();
  r.t->drainAppends();
  EXPECT_EQ(r.narrations, (std::vector<std::string>{"one", "two"}));
}

TEST(TailFiles, ALongLineIsAssembledAcrossBoundedReads) {
  transcripts tr;
  recordedTail r;
  r.t->readChunk = 64;
  tr.followEmpty(*r.t);
  std::string l = text(std::string(1000, 'w'));
  tr.append("s.jsonl", l + "\n" + text("next") + "\n");
  int drains = 0;
  while (r.events.size() < 4 && drains < 100) {
    r.t->drainAppends();
    ++drains;
  }
  // One read takes at most 64 bytes: the first line needs all of its reads.
  EXPECT_GE(drains, static_cast<int>(l.size() / 64));
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events[2].substr(0, 22), "frame text_delta#0 www");
  while (drains++ < 100) r.t->drainAppends();
  EXPECT_EQ(r.events.back(), "frame text_delta#1 next");
}

TEST(TailFiles, ALineTooLongToKeepIsSkippedAsUnreadable) {
  logCapture logs;
  transcripts tr;
  recordedTail r;
  r.t->maxLine = 1000;
  r.t->readChunk = 256;
  r.t->driftLines = 2;
  tr.followEmpty(*r.t);
  r.t->handleLine(text("a"));
  r.take();
  tr.append("s.jsonl", text(std::string(5000, 'w')) + "\n" + text("b") + "\n" + text(std::string(3000, 'v')));
  for (int i = 0; i < 100; ++i) r.t->drainAppends();
  EXPECT_EQ(r.events, Events{"frame text_delta#1 b"});
  EXPECT_EQ(logs.count("turn_event_tail: parse error on line, suppressing further logs"), 1);
  // The unfinished giant counts once its end arrives; two in a row raise the alarm.
  tr.append("s.jsonl", "vvv\n" + std::string(2000, 'z') + "\n");
  for (int i = 0; i < 100; ++i) r.t->drainAppends();
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 1);
}

TEST(TailFiles, ALineTooLongToKeepIsSkippedAlsoWhenOneReadHoldsItWhole) {
  logCapture logs;
  transcripts tr;
  recordedTail r;
  r.t->maxLine = 1000;
  tr.followEmpty(*r.t);
  tr.append("s.jsonl", text(std::string(5000, 'w')) + "\n" + text("c") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.narrations, std::vector<std::string>{"c"});
  EXPECT_EQ(logs.count("turn_event_tail: parse error on line, suppressing further logs"), 1);
}

// After a large line the memory it took goes back to the system, once per
// read; ordinary lines cost nothing of the kind.
TEST(TailFiles, MemoryGoesBackAfterALargeLine) {
  transcripts tr;
  recordedTail r;
  int released = 0;
  r.t->releaseAfter = 4000;
  r.t->maxLine = 20000;
  r.t->releaseFreeMemory = [&] { ++released; };
  tr.followEmpty(*r.t);
  tr.append("s.jsonl", text("a") + "\n" + text("b") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(released, 0);
  tr.append("s.jsonl", text(std::string(5000, 'w')) + "\n" + text(std::string(6000, 'v')) + "\n" + text("c") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.narrations.back(), "c");
  // A line too long to keep is let go of as well.
  tr.append("s.jsonl", text(std::string(30000, 'x')) + "\n");
  r.t->drainAppends();
  EXPECT_EQ(released, 2);
  r.t->drainAppends();
  EXPECT_EQ(released, 2);
}

TEST(TailFiles, ATruncatedFileIsReadAgainFromItsStartWithoutReplay) {
  transcripts tr;
  tr.write("s.jsonl", text("one") + "\n" + text("two") + "\n");
  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  tr.append("s.jsonl", "{\"type\":\"assist");  // a pending partial line
  r.t->drainAppends();
  r.take();
  r.narrations.clear();
  tr.write("s.jsonl", text("three") + "\n");
  r.t->drainAppends();
  // The partial line is gone, and the new content is live (a frame), not replayed.
  EXPECT_EQ(r.narrations, std::vector<std::string>{"three"});
  EXPECT_EQ(r.events, Events{"frame text_delta#2 three"});
}

TEST(TailFiles, ATranscriptReplacedUnderItsNameIsReopened) {
  transcripts tr;
  tr.write("s.jsonl", text("one") + "\n");
  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  ASSERT_EQ(::rename(tr.path("s.jsonl").c_str(), tr.path("s.jsonl.1").c_str()), 0);
  tr.write("s.jsonl", text("two") + "\n");
  r.t->drainAppends();
  r.narrations.clear();
  r.t->resolveAndWatch();
  EXPECT_EQ(r.narrations, std::vector<std::string>{"two"});
  tr.append("s.jsonl", text("three") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.narrations, (std::vector<std::string>{"two", "three"}));
  // Same session: no session swap.
  for (const auto& e : r.events) EXPECT_THAT(e, ::testing::Not(::testing::StartsWith("swap")));
}

TEST(TailFiles, ASwapClosesTheOldSessionsWorkOnlyWhileItWasActive) {
  struct swapCase {
    const char* name;
    std::vector<std::string> oldLines;
    std::string wantState;  // before the swap
    bool wantSwap;
  };
  const swapCase cases[] = {
      {"writing", {text("a")}, "writing", true},
      {"thinking", {user("go")}, "thinking", true},
      {"stopped", {text("a", "end_turn")}, "stopped", false},
      {"errored", {apiError(500, "x")}, "errored", false},
      {"no state", {systemRecord("compact")}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    tr.write("old.jsonl", "");
    tr.mtime("old.jsonl", 100);
    // There at the first look, so that it is replayed once it is the newest.
    tr.write("new.jsonl", "");
    tr.mtime("new.jsonl", 50);
    recordedTail r;
    // What a heartbeat taken while the old session's closing beat is on its
    // way would read: the new session, at no work yet.
    r.t->onSessionSwap = [&r](const std::string& old) {
      r.events.push_back("swap " + old + " read as " + r.t->resolvedSessionID() + " " +
                         (r.t->isTurnOpen() ? "open" : "closed") + " [" + r.t->currentWorkState() + "]");
    };
    tr.aim(*r.t);
    r.t->resolveAndWatch();
    for (const auto& l : c.oldLines) tr.append("old.jsonl", l + "\n");
    r.t->drainAppends();
    ASSERT_EQ(r.t->currentWorkState(), c.wantState);
    r.take();

    tr.write("new.jsonl", thinking("fresh") + "\n");
    r.t->resolveAndWatch();
    EXPECT_EQ(r.t->resolvedSessionID(), "new");
    Events want;
    if (c.wantSwap) want.push_back("swap old read as new closed []");
    want.push_back("state thinking");  // the new file's replay
    EXPECT_EQ(r.events, want);
    EXPECT_TRUE(r.t->isTurnOpen());
  }
}

TEST(TailFiles, ASwapForgetsTheOldTurnWithoutABoundary) {
  transcripts tr;
  tr.write("old.jsonl", "");
  tr.mtime("old.jsonl", 100);
  tr.write("new.jsonl", "");
  tr.mtime("new.jsonl", 50);
  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  tr.append("old.jsonl", text("a") + "\n");
  r.t->drainAppends();
  tr.append("old.jsonl", toolResult("Command running in background with ID: bash_1") + "\n" +
                             queueOp("enqueue", "<channel source=\"vostrel\" update_id=\"u1\">x</channel>") + "\n");
  r.t->drainAppends();
  ASSERT_FALSE(r.t->background().empty());
  ASSERT_FALSE(r.t->receipts().outstanding().empty());
  r.take();
  tr.write("new.jsonl", systemRecord("compact") + "\n");
  r.t->resolveAndWatch();
  EXPECT_EQ(r.events, Events{"swap old"});
  EXPECT_EQ(r.t->currentWorkState(), "");
  EXPECT_FALSE(r.t->isTurnOpen());
  EXPECT_FALSE(r.t->turnInFlight());
  EXPECT_TRUE(r.t->background().empty());
  EXPECT_TRUE(r.t->receipts().outstanding().empty());
  // The next answer opens a turn of its own at frame 0.
  tr.append("new.jsonl", text("b") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.events.back(), "frame text_delta#0 b");
}

TEST(TailFiles, ASilentTurnBecomesStuckAndIsClosedWhenStale) {
  struct stuckCase {
    const char* name;
    std::vector<std::string> lines;  // open a turn
    std::chrono::seconds speculative;
    std::vector<std::pair<int, Events>> steps;  // seconds after the last frame, events then
  };
  const stuckCase cases[] = {
      {"an unconfirmed turn is stuck after 20 s, closed after 90 s",
       {user("go")},
       std::chrono::seconds(20),
       {{20, {}}, {21, {"state stuck"}}, {90, {}}, {91, {"closed"}}}},
      {"a confirmed turn is stuck only after 45 s",
       {user("go"), toolUse("Bash")},
       std::chrono::seconds(20),
       {{21, {}}, {45, {}}, {46, {"state stuck"}}, {91, {"closed"}}}},
      {"a speculative limit above the ordinary one is ignored",
       {user("go")},
       std::chrono::seconds(60),
       {{21, {}}, {46, {"state stuck"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    recordedTail r;
    auto at = Clock::time_point{} + std::chrono::hours(1);
    testing::ScopedClock clock([&at] { return at; });
    r.t->speculativeStuck = c.speculative;
    tr.followEmpty(*r.t);
    for (const auto& l : c.lines) tr.append("s.jsonl", l + "\n");
    r.t->drainAppends();
    auto last = at;
    r.take();
    for (const auto& [sec, want] : c.steps) {
      at = last + std::chrono::seconds(sec);
      r.t->drainAppends();
      EXPECT_EQ(r.take(), want) << "after " << sec << " s";
    }
    EXPECT_EQ(r.t->currentWorkState(), "stuck");
  }
}

// Claude Code writes an answer only once it has streamed whole: its turn is
// silent meanwhile, however long. Its session file says whether the turn
// goes on; only where there is no file to trust do the silence limits apply.
TEST(TailFiles, ASilentTurnAsksClaudeCodeBeforeCallingItStuckOrOver) {
  using std::chrono::milliseconds;
  struct look {
    int ms;                      // after the last frame
    std::optional<std::string> status;  // the file's status from then on; nullopt: no usable file
    Events want;
  };
  struct silenceCase {
    const char* name;
    std::vector<look> steps;
    std::string state;  // afterwards
    bool open;
  };
  auto busyFor = [](const std::string& status) {
    return std::vector<look>{{21000, status, {}},  {46000, status, {}},   {91000, status, {}},
                             {1800000, status, {}}, {1800001, status, {"closed", "state stuck"}}};
  };
  const silenceCase cases[] = {
      {"busy: still in its turn, up to the generous bound", busyFor("busy"), "stuck", false},
      {"waiting on the user counts as busy", busyFor("waiting"), "stuck", false},
      {"idle: the turn ended without a record, once a second look agrees",
       {{999, "idle", {}}, {1000, "idle", {}}, {1399, "idle", {}}, {1400, "idle", {"closed", "state stopped"}}},
       "stopped", false},
      {"shell: the turn ended with a background shell running",
       {{1000, "shell", {}}, {1400, "shell", {"closed", "state background"}}},
       "background", false},
      {"idle for a moment between a turn and the next: not over",
       {{1000, "idle", {}}, {1400, "busy", {}}, {21000, "busy", {}}, {24000, "idle", {}},
        {24400, "idle", {"closed", "state stopped"}}},
       "stopped", false},
      {"no file to trust: the silence limits",
       {{1000, std::nullopt, {}}, {21000, std::nullopt, {"state stuck"}}, {91000, std::nullopt, {"closed"}}},
       "stuck", false},
      {"a file without a status yet: the silence limits",
       {{1000, "", {}}, {21000, "", {"state stuck"}}, {91000, "", {"closed"}}},
       "stuck", false},
      {"a file that stops answering (its process gone): the silence limits once the grace is over",
       {{21000, "busy", {}}, {22000, std::nullopt, {}}, {24000, std::nullopt, {}}, {24999, std::nullopt, {}},
        {25000, std::nullopt, {"state stuck"}}, {91000, std::nullopt, {"closed"}}},
       "stuck", false},
      // One look that cannot read or trust the file is no verdict.
      {"a missed look past the stuck limit: no stuck mark",
       {{46000, "busy", {}}, {49000, std::nullopt, {}}, {52000, "busy", {}}},
       "thinking", true},
      {"a missed look past the stale limit: the turn goes on",
       {{91000, "busy", {}}, {94000, std::nullopt, {}}, {97000, "busy", {}}},
       "thinking", true},
      {"a later busy takes back a stuck mark",
       {{21000, std::nullopt, {"state stuck"}}, {22000, "busy", {"state thinking"}}, {95000, "busy", {}}},
       "thinking", true},
      {"a missed look between two idle ones confirms nothing and spoils nothing",
       {{1000, "idle", {}}, {1400, std::nullopt, {}}, {1800, "idle", {"closed", "state stopped"}}},
       "stopped", false},
      {"a missed look is no second idle look",
       {{1000, "idle", {}}, {1400, std::nullopt, {}}, {1799, std::nullopt, {}}},
       "thinking", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    recordedTail r;
    auto at = Clock::time_point{} + std::chrono::hours(1);
    testing::ScopedClock clock([&at] { return at; });
    tr.followEmpty(*r.t);
    tr.append("s.jsonl", user("think hard") + "\n");
    r.t->drainAppends();
    const auto last = at;
    r.take();
    for (const auto& step : c.steps) {
      r.claude = step.status ? std::optional(claudeFile(*step.status)) : std::nullopt;
      at = last + milliseconds(step.ms);
      r.t->drainAppends();
      EXPECT_EQ(r.take(), step.want) << "after " << step.ms << " ms";
    }
    EXPECT_EQ(r.t->currentWorkState(), c.state);
    EXPECT_EQ(r.t->isTurnOpen(), c.open);
  }
}

// The file says "idle" a few milliseconds before the turn's last records
// reach the transcript: those records, not the file, end the turn.
TEST(TailFiles, RecordsArrivingAfterAnIdleLookEndTheTurnThemselves) {
  transcripts tr;
  recordedTail r;
  auto at = Clock::time_point{} + std::chrono::hours(1);
  testing::ScopedClock clock([&at] { return at; });
  tr.followEmpty(*r.t);
  tr.append("s.jsonl", user("go") + "\n");
  r.t->drainAppends();
  const auto last = at;
  r.claude = claudeFile("idle");
  at = last + std::chrono::seconds(30);
  r.t->drainAppends();
  r.take();
  at += std::chrono::milliseconds(60);
  tr.append("s.jsonl", thinking("plan") + "\n" + text("done", "end_turn") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.take(), (Events{"frame thinking#0 plan", "closed", "state stopped", "frame text_delta#1 done"}));
  EXPECT_EQ(r.t->currentWorkState(), "stopped");
  EXPECT_EQ(r.inv2Close(), 1);
}

// A replay that ends inside a turn: Claude Code's file tells whether that
// turn is under way or was left open by an earlier process.
TEST(TailFiles, AReplayEndingInsideATurnAsksClaudeCode) {
  struct replayCase {
    const char* name;
    std::optional<std::string> status;
    Events want;
    bool open;
    std::string state;
    // When the file says its process started, in milliseconds after the
    // transcript was last written; nullopt: the file does not say.
    std::optional<std::int64_t> startedAfterWrite = std::nullopt;
  };
  const replayCase cases[] = {
      {"idle: no open turn, nothing posted", "idle", {"state stopped"}, false, "stopped"},
      {"shell: waiting on its background shell", "shell", {"state background"}, false, "background"},
      {"busy: the turn goes on", "busy", {"state thinking"}, true, "thinking"},
      {"no file to trust: as before", std::nullopt, {"state thinking"}, true, "thinking"},
      // A resumed process, before its file has a status: the transcript's
      // open turn is the killed process's.
      {"no status yet, the transcript older than the process: left open by an earlier one", "", {"state stopped"},
       false, "stopped", 1},
      {"busy with a prompt whose records have not landed: the earlier turn is over all the same", "busy",
       {"state stopped"}, false, "stopped", 60000},
      {"no status yet, the transcript written in the process's first millisecond: the turn goes on", "",
       {"state thinking"}, true, "thinking", 0},
      {"no status yet, the transcript written since the process started: the turn goes on", "",
       {"state thinking"}, true, "thinking", -1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    tr.write("s.jsonl", user("go") + "\n" + thinking("plan") + "\n");
    const time_t written = 1797308939;
    tr.mtime("s.jsonl", written);
    recordedTail r;
    r.thread = "th1";
    r.claude = c.status ? std::optional(claudeFile(*c.status)) : std::nullopt;
    if (r.claude && c.startedAfterWrite) r.claude->startedAt = std::int64_t{written} * 1000 + *c.startedAfterWrite;
    tr.aim(*r.t);
    r.t->resolveAndWatch();
    EXPECT_EQ(r.events, c.want);
    EXPECT_EQ(r.t->isTurnOpen(), c.open);
    EXPECT_EQ(r.t->turnInFlight(), c.open);
    EXPECT_EQ(r.t->currentWorkState(), c.state);
  }
  // A busy turn is not stuck for its silence.
  transcripts tr;
  tr.write("s.jsonl", user("go") + "\n");
  recordedTail r;
  auto at = Clock::time_point{} + std::chrono::hours(1);
  testing::ScopedClock clock([&at] { return at; });
  r.claude = claudeFile("busy");
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  r.take();
  at += std::chrono::seconds(60);
  r.t->drainAppends();
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(r.t->currentWorkState(), "thinking");
}

// The lease reads the tail's state from its own threads at any moment. A
// replay passes through turns long gone: until it is over, the getters give
// the state from before it.
TEST(TailFiles, OtherThreadsSeeAReplayOnlyOnceItIsOver) {
  transcripts tr;
  tr.write("s.jsonl", user("go") + "\n" + thinking("plan") + "\n");
  const time_t written = 1797308939;
  tr.mtime("s.jsonl", written);
  recordedTail r;
  auto file = claudeFile("");
  file.startedAt = std::int64_t{written} * 1000 + 1000;  // the turn is an earlier process's
  std::vector<std::string> seen;
  r.t->claudeSession = [&]() -> std::optional<claudecode::ClaudeSessionFile> {
    // As the loop has it, and as another thread would read it.
    seen.push_back(std::string(r.t->turnInFlight() ? "loop open" : "loop closed") + ", shown " +
                   (r.t->isTurnOpen() ? "open " : "closed ") + r.t->currentWorkState());
    return file;
  };
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  // Claude Code's file is read at the replay's end, its turn still open.
  EXPECT_THAT(seen, ::testing::Contains("loop open, shown closed "));
  EXPECT_THAT(seen, ::testing::Each(::testing::EndsWith("shown closed ")));
  EXPECT_FALSE(r.t->isTurnOpen());
  EXPECT_EQ(r.t->currentWorkState(), "stopped");
}

// After /clear Claude Code goes on in a new transcript under a new session
// id, without restarting this server: the tail follows the id its session
// file names, not the newest transcript of the folder.
TEST(TailFiles, FollowsTheSessionClaudeCodeNamesAcrossClear) {
  transcripts tr;
  tr.write("a.jsonl", user("go") + "\n" + text("done", "end_turn") + "\n");
  tr.write("other.jsonl", "");
  tr.mtime("a.jsonl", 100);
  recordedTail r;
  tr.aim(*r.t);
  r.t->sessionIDOvr = "a";  // what the environment said at start
  r.claude = claudeFile("idle", "a");
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->resolvedSessionID(), "a");
  r.take();

  // The id changes first; its transcript follows a little later.
  r.claude = claudeFile("idle", "b");
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("a.jsonl"));
  tr.write("b.jsonl", systemRecord("local_command") + "\n");
  tr.append("other.jsonl", text("someone else's") + "\n");  // the newest, but not this session's
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("b.jsonl"));
  EXPECT_EQ(r.t->resolvedSessionID(), "b");
  // The old session had stopped: nothing of it to close.
  EXPECT_TRUE(r.take().empty());
  tr.append("b.jsonl", user("next") + "\n");
  r.t->drainAppends();
  EXPECT_EQ(r.take(), (Events{"open", "state thinking"}));

  // A look that finds no file to trust never sends the tail back to the
  // session it had before /clear, however long it lasts.
  r.claude.reset();
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("b.jsonl"));
  r.t->sessionGrace = std::chrono::milliseconds(0);
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), tr.path("b.jsonl"));
  EXPECT_EQ(r.t->resolvedSessionID(), "b");
}

// One look at the session file that cannot read or trust it, right after
// /clear: the new transcript stays followed, and what is written to it
// meanwhile is read live, as it lands.
TEST(TailFiles, AMissedLookAfterClearKeepsReadingTheNewTranscriptLive) {
  transcripts tr;
  tr.write("a.jsonl", user("go") + "\n" + text("done", "end_turn") + "\n");
  recordedTail r;
  r.thread = "th1";
  tr.aim(*r.t);
  r.t->sessionIDOvr = "a";
  r.claude = claudeFile("idle", "a");
  r.t->resolveAndWatch();
  r.claude = claudeFile("idle", "b");
  r.t->resolveAndWatch();
  tr.write("b.jsonl", systemRecord("local_command") + "\n");
  r.t->resolveAndWatch();
  ASSERT_EQ(r.t->currentPath(), tr.path("b.jsonl"));
  r.take();

  r.claude.reset();  // caught mid-write
  r.t->resolveAndWatch();
  tr.append("b.jsonl", user("next") + "\n" + text("on it", "end_turn") + "\n");
  r.t->drainAppends();
  r.claude = claudeFile("idle", "b");
  r.t->resolveAndWatch();
  r.t->drainAppends();
  EXPECT_EQ(r.t->currentPath(), tr.path("b.jsonl"));
  EXPECT_EQ(r.take(), (Events{"open", "state thinking", "closed", "state stopped", "frame text_delta#0 on it",
                              "post th1 text_delta#0"}));
}

// Claude Code's session id names its transcript wherever it is: a folder
// other than the one computed for this server's project (another working
// directory, a folder name this server does not know) holds it.
TEST(TailFiles, FindsTheNamedSessionsTranscriptInAnyFolder) {
  struct idCase {
    const char* name;
    std::optional<claudecode::ClaudeSessionFile> claude;
    std::string fixed;  // CLAUDE_CODE_SESSION_ID
    bool projectFolder;  // the computed folder exists (holding another transcript)
  };
  const idCase cases[] = {
      {"named by the session file", claudeFile("busy", "s9"), "", true},
      {"named by the session file, no folder of the project", claudeFile("busy", "s9"), "", false},
      {"the fixed session", std::nullopt, "s9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string elsewhere = root.Join("-srv-real-app/s9.jsonl");
    ASSERT_TRUE(base::MkdirAll(root.Join("-srv-real-app")));
    ASSERT_TRUE(base::MkdirAll(root.Join("-a-first")));
    std::ofstream(elsewhere) << user("go") << "\n" << thinking("plan") << "\n";
    if (c.projectFolder) {
      ASSERT_TRUE(base::MkdirAll(root.Join("-Users-a-my-proj")));
      std::ofstream(root.Join("-Users-a-my-proj/other.jsonl")) << text("not this one") << "\n";
    }
    recordedTail r;
    r.claude = c.claude;
    r.t->projectsRoot = root.Path();
    r.t->projectDir = "/Users/a/my.proj";
    r.t->sessionIDOvr = c.fixed;
    r.t->resolveAndWatch();
    EXPECT_EQ(r.t->currentPath(), elsewhere);
    EXPECT_EQ(r.t->resolvedSessionID(), "s9");
    EXPECT_EQ(r.t->currentWorkState(), "thinking");  // replayed: it was there at the first look
  }
  // A transcript that appears elsewhere after a look that found it nowhere
  // holds only what was written since: it is read live from its first byte.
  TempDir root;
  recordedTail r;
  r.claude = claudeFile("busy", "s9");
  r.t->projectsRoot = root.Path();
  r.t->projectDir = "/Users/a/my.proj";
  r.t->sessionIDOvr = "";
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), "");
  ASSERT_TRUE(base::MkdirAll(root.Join("-srv-real-app")));
  std::ofstream(root.Join("-srv-real-app/s9.jsonl")) << user("go") << "\n";
  r.t->resolveAndWatch();
  r.t->drainAppends();
  EXPECT_EQ(r.take(), (Events{"open", "state thinking"}));
}

// projects/ is searched for a session's transcript once: afterwards only the
// folder where it was found is looked at, until another session is named
// (/clear) or the file leaves that folder.
TEST(TailFiles, TheNamedSessionIsSearchedForOncePerSessionThenFollowedInItsFolder) {
  TempDir root;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(base::MkdirAll(root.Join("-srv-app-" + std::to_string(100 + i))));
  ASSERT_TRUE(base::MkdirAll(root.Join("-Users-a-my-proj")));
  auto write = [&](const std::string& rel) {
    std::ofstream(root.Join(rel), std::ios::app) << user("go") << "\n";
    return root.Join(rel);
  };
  const std::string first = write("-srv-app-120/s1.jsonl");
  testing::CountedListings lists(root.Path());
  recordedTail r;
  r.claude = claudeFile("busy", "s1");
  r.t->projectsRoot = root.Path();
  r.t->projectDir = "/Users/a/my.proj";
  r.t->sessionIDOvr = "";
  for (int look = 0; look < 5; ++look) {
    r.t->resolveAndWatch();
    EXPECT_EQ(r.t->currentPath(), first) << "look " << look;
  }
  EXPECT_EQ(lists.count, 1);

  // /clear: a new session, in a folder of its own.
  const std::string second = write("-srv-app-140/s2.jsonl");
  r.claude = claudeFile("busy", "s2");
  for (int look = 0; look < 5; ++look) r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), second);
  EXPECT_EQ(r.t->resolvedSessionID(), "s2");
  EXPECT_EQ(lists.count, 2);

  // The file moved to another folder: searched for again, found there.
  const std::string moved = root.Join("-srv-app-101/s2.jsonl");
  ASSERT_EQ(::rename(second.c_str(), moved.c_str()), 0);
  for (int look = 0; look < 5; ++look) r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), moved);
  EXPECT_EQ(lists.count, 3);

  // The project's own folder still comes first, without a search.
  const std::string own = write("-Users-a-my-proj/s2.jsonl");
  r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), own);
  EXPECT_EQ(lists.count, 3);

  // A session whose transcript is nowhere yet is looked for at every look
  // until it appears, then no more.
  r.claude = claudeFile("busy", "s3");
  r.t->resolveAndWatch();
  r.t->resolveAndWatch();
  EXPECT_EQ(lists.count, 5);
  const std::string third = write("-srv-app-149/s3.jsonl");
  for (int look = 0; look < 5; ++look) r.t->resolveAndWatch();
  EXPECT_EQ(r.t->currentPath(), third);
  EXPECT_EQ(lists.count, 6);
}

// A session the file names, in a turn, without a transcript anywhere: one
// line says which session and where it was looked for, once per session.
// An idle session has written nothing yet and is no fault.
TEST(TailFiles, ANamedSessionsTranscriptMissingThroughATurnIsReportedOnce) {
  logCapture logs;
  TempDir root;
  ASSERT_TRUE(base::MkdirAll(root.Join("-Users-a-my-proj")));
  recordedTail r;
  auto at = Clock::time_point{} + std::chrono::hours(1);
  testing::ScopedClock clock([&at] { return at; });
  r.t->projectsRoot = root.Path();
  r.t->projectDir = "/Users/a/my.proj";
  r.t->sessionIDOvr = "";
  const auto start = at;
  auto lookAt = [&](std::chrono::seconds s, const std::string& status, const std::string& id) {
    at = start + s;
    r.claude = claudeFile(status, id);
    r.t->resolveAndWatch();
    return logs.count("turn_event_tail: no transcript of session");
  };
  EXPECT_EQ(lookAt(std::chrono::seconds(0), "idle", "s1"), 0);
  EXPECT_EQ(lookAt(std::chrono::seconds(30), "idle", "s1"), 0);  // nothing written yet
  EXPECT_EQ(lookAt(std::chrono::seconds(32), "busy", "s1"), 0);
  EXPECT_EQ(lookAt(std::chrono::seconds(41), "busy", "s1"), 0);
  EXPECT_EQ(lookAt(std::chrono::seconds(42), "idle", "s1"), 1);
  EXPECT_EQ(lookAt(std::chrono::seconds(60), "busy", "s1"), 1);  // once per session
  EXPECT_EQ(lookAt(std::chrono::seconds(61), "busy", "s2"), 1);
  EXPECT_EQ(lookAt(std::chrono::seconds(71), "busy", "s2"), 2);
  const std::string want = "turn_event_tail: no transcript of session s1 after 10s: looked for " +
                           root.Join("-Users-a-my-proj/s1.jsonl") + " and in every folder of " + root.Path();
  EXPECT_EQ(logs.count(want), 1) << ::testing::PrintToString(logs.lines());
  // The fixed session of the environment is no word of Claude Code's.
  logCapture quiet;
  recordedTail f;
  f.t->projectsRoot = root.Path();
  f.t->projectDir = "/Users/a/my.proj";
  f.t->sessionIDOvr = "s3";
  f.t->resolveAndWatch();
  at += std::chrono::seconds(60);
  f.t->resolveAndWatch();
  EXPECT_EQ(quiet.count("no transcript"), 0);
}

// While the named session's transcript does not exist yet, that one file is
// looked for: the first records of a session's first turn are read as they
// land, not found by the next resolve together with the turn's end.
TEST(TailFiles, TheNamedSessionsTranscriptIsAwaitedWhereClaudeCodeWillWriteIt) {
  transcripts tr;
  recordedTail r;
  tr.aim(*r.t);
  r.claude = claudeFile("idle", "s");
  r.t->resolveAndWatch();
  EXPECT_TRUE(r.t->awaitingTranscript());
  r.t->lookForNamedTranscript();
  EXPECT_EQ(r.t->currentPath(), "");
  tr.write("s.jsonl", user("hi") + "\n");
  r.claude = claudeFile("busy", "s");
  r.t->lookForNamedTranscript();
  EXPECT_EQ(r.t->currentPath(), tr.path("s.jsonl"));
  EXPECT_FALSE(r.t->awaitingTranscript());
  r.t->drainAppends();
  EXPECT_EQ(r.take(), (Events{"open", "state thinking"}));
}

// Escape before anything was written: only the session file says the turn
// is over. Wherever the Escape falls between two looks, the drains of the
// read poll close the turn within two seconds of the file turning idle.
TEST(TailFiles, AnEscapeIsSeenWithinTwoSeconds) {
  using std::chrono::milliseconds;
  for (int escapeAt : {5000, 5050, 5399, 6200, 6999, 7000, 8800, 30123}) {
    SCOPED_TRACE(escapeAt);
    transcripts tr;
    recordedTail r;
    auto at = Clock::time_point{} + std::chrono::hours(1);
    testing::ScopedClock clock([&at] { return at; });
    r.t->speculativeStuck = std::chrono::minutes(5);
    r.t->stuck = std::chrono::minutes(5);
    tr.followEmpty(*r.t);
    r.claude = claudeFile("busy");
    tr.append("s.jsonl", user("rewrite everything") + "\n");
    r.t->drainAppends();
    const auto last = at;
    r.take();
    // The read poll's drains, every 200 ms.
    std::optional<int> closedAt;
    for (int ms = 0; ms <= escapeAt + 5000 && !closedAt; ms += 200) {
      at = last + milliseconds(ms);
      if (ms >= escapeAt) r.claude = claudeFile("idle");
      r.t->drainAppends();
      for (const auto& e : r.take()) {
        if (e == "closed") closedAt = ms;
      }
    }
    ASSERT_TRUE(closedAt);
    EXPECT_LE(*closedAt - escapeAt, 2000);
    EXPECT_EQ(r.t->currentWorkState(), "stopped");
  }
}

// A transcript that did not exist when the tail last looked holds only what
// was written since: a session's first turn, read from its first byte as it
// happens, even when it is over before the tail finds the file.
TEST(TailFiles, ATranscriptThatAppearsIsReadLiveFromItsFirstByte) {
  struct appearCase {
    const char* name;
    std::string sessionID;  // the fixed session; empty: the newest
    std::optional<claudecode::ClaudeSessionFile> claude;
  };
  const appearCase cases[] = {
      {"the session Claude Code names", "", claudeFile("busy", "s")},
      {"the fixed session", "s", std::nullopt},
      {"the newest transcript", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts tr;
    recordedTail r;
    r.thread = "th1";
    r.claude = c.claude;
    tr.aim(*r.t);
    r.t->sessionIDOvr = c.sessionID;
    r.t->resolveAndWatch();
    EXPECT_EQ(r.t->currentPath(), "");
    tr.write("s.jsonl", user("hi") + "\n" + text("hello", "end_turn") + "\n");
    r.t->resolveAndWatch();
    EXPECT_EQ(r.t->currentPath(), tr.path("s.jsonl"));
    r.t->drainAppends();
    EXPECT_EQ(r.events, (Events{"open", "state thinking", "closed", "state stopped", "frame text_delta#0 hello",
                                "post th1 text_delta#0"}));
  }
  // A transcript there at the first look is replayed, as before.
  transcripts tr;
  tr.write("s.jsonl", user("hi") + "\n" + text("hello", "end_turn") + "\n");
  recordedTail r;
  tr.aim(*r.t);
  r.t->resolveAndWatch();
  r.t->drainAppends();
  EXPECT_EQ(r.events, Events{"state stopped"});
}

// Where the tail finds Claude Code's session file: under the home the proxy
// resolves, named after its parent, the claude process that started it, and
// only while that process is the one the file names.
TEST(TailFiles, ReadsTheSessionFileOfItsParentWhileItIsCurrent) {
  TempDir home;
  ScopedEnv h("HOME", home.Path().c_str());
  ASSERT_TRUE(base::MkdirAll(home.Join(".claude/sessions")));
  const long parent = static_cast<long>(::getppid());
  auto started = claudecode::realProcessStartOf(parent);
  ASSERT_TRUE(started);
  std::string procStart = started->ticks;
  std::string startedAt = "0";
  if (started->at) {
    startedAt = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(started->at->time_since_epoch()).count() + 500);
  }
  auto write = [&](const std::string& pid, const std::string& ps) {
    ASSERT_TRUE(base::WriteFileAtomic(
        home.Join(".claude/sessions/" + std::to_string(parent) + ".json"),
        R"({"pid":)" + pid + R"(,"sessionId":"abc-1","procStart":")" + ps + R"(","startedAt":)" + startedAt +
            R"(,"status":"busy"})"));
  };
  turnEventTail t("http://x", {}, {}, {});
  EXPECT_FALSE(t.claudeSession());  // no file yet
  write(std::to_string(parent), procStart);
  auto file = t.claudeSession();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, "busy");
  EXPECT_EQ(file->sessionId, "abc-1");
  if (!procStart.empty()) {
    write(std::to_string(parent), procStart + "1");  // an earlier holder of the pid
    EXPECT_FALSE(t.claudeSession());
  }
  write(std::to_string(parent + 1), procStart);  // names another process
  EXPECT_FALSE(t.claudeSession());
}

// The tail's timings and limits when the environment sets none of them.
TEST(TailFiles, DefaultsWithoutTheEnvironment) {
  std::deque<ScopedEnv> unset;
  for (const char* name : {"VOSTREL_WORK_STUCK_MS", "VOSTREL_WORK_SPECULATIVE_STUCK_MS", "VOSTREL_WORK_DRIFT_LINES",
                           "VOSTREL_RESCAN_CAP_BYTES", "VOSTREL_TAIL_DEBUG", "CLAUDE_CODE_SESSION_ID"}) {
    unset.emplace_back(name, nullptr);
  }
  turnEventTail t("http://x", {}, {}, {});
  using std::chrono::milliseconds;
  // These two are the proxy's settings, loaded with the others.
  EXPECT_EQ(staleClose, milliseconds(90000));
  EXPECT_EQ(t.stuck, milliseconds(45000));
  EXPECT_EQ(t.speculativeStuck, milliseconds(20000));
  EXPECT_EQ(t.driftLines, 20);
  EXPECT_EQ(t.drainPoll, milliseconds(200));
  EXPECT_EQ(t.rescanCap, 1048576);
  EXPECT_EQ(t.sessionLook, milliseconds(1000));
  EXPECT_GE(t.idleConfirm, milliseconds(300));
  EXPECT_LE(t.idleConfirm, milliseconds(500));
  EXPECT_EQ(t.transcriptLook, milliseconds(250));
  EXPECT_EQ(t.missingTranscript, milliseconds(10000));
  EXPECT_GE(t.sessionGrace, milliseconds(2000));
  EXPECT_LE(t.sessionGrace, milliseconds(5000));
  EXPECT_EQ(bgTaskCap, std::chrono::hours(1));
  EXPECT_FALSE(t.debug);
  EXPECT_EQ(t.sessionIDOvr, "");
  tailPosts posts(t.base, t.getToken);
  EXPECT_EQ(posts.workerWindow, milliseconds(600));
}

TEST(TailFiles, SettingsFromTheEnvironment) {
  struct envCase {
    const char* name;
    const char* value;
    std::function<bool(const turnEventTail&)> check;
  };
  using std::chrono::milliseconds;
  const envCase cases[] = {
      {"VOSTREL_RESCAN_CAP_BYTES", "0", [](const turnEventTail& t) { return t.rescanCap == 0; }},
      {"VOSTREL_RESCAN_CAP_BYTES", "4096", [](const turnEventTail& t) { return t.rescanCap == 4096; }},
      {"VOSTREL_RESCAN_CAP_BYTES", "-5", [](const turnEventTail& t) { return t.rescanCap == 1048576; }},
      {"VOSTREL_RESCAN_CAP_BYTES", "abc", [](const turnEventTail& t) { return t.rescanCap == 1048576; }},
      {"VOSTREL_WORK_DRIFT_LINES", "0", [](const turnEventTail& t) { return t.driftLines == 0; }},
      {"VOSTREL_WORK_DRIFT_LINES", " 5", [](const turnEventTail& t) { return t.driftLines == 20; }},
      {"VOSTREL_WORK_DRIFT_LINES", "+5", [](const turnEventTail& t) { return t.driftLines == 5; }},
      {"VOSTREL_TAIL_DEBUG", "true", [](const turnEventTail& t) { return !t.debug; }},
      {"VOSTREL_TAIL_DEBUG", "1", [](const turnEventTail& t) { return t.debug; }},
      {"VOSTREL_TAIL_DEBUG", " 1", [](const turnEventTail& t) { return !t.debug; }},
      {"VOSTREL_WORK_STUCK_MS", "99999999999999999",
       [](const turnEventTail& t) { return t.stuck == milliseconds(45000); }},
      {"VOSTREL_WORK_SPECULATIVE_STUCK_MS", "700",
       [](const turnEventTail& t) { return t.speculativeStuck == milliseconds(700); }},
      {"VOSTREL_WORK_SPECULATIVE_STUCK_MS", " 700",
       [](const turnEventTail& t) { return t.speculativeStuck == milliseconds(20000); }},
      {"CLAUDE_CODE_SESSION_ID", "  abc \n", [](const turnEventTail& t) { return t.sessionIDOvr == "abc"; }},
      {"CLAUDE_PROJECT_DIR", " /Users/a/p ", [](const turnEventTail& t) { return t.projectDir == "/Users/a/p"; }},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    turnEventTail t("http://x", {}, {}, {});
    EXPECT_TRUE(c.check(t)) << c.name << "=" << c.value;
  }
  TempDir home;
  ScopedEnv h("HOME", home.Path().c_str());
  ScopedEnv p("CLAUDE_PROJECT_DIR", nullptr);
  turnEventTail t("http://x", {}, {}, {});
  EXPECT_EQ(t.projectsRoot, home.Path() + "/.claude/projects");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(t.projectDir, cwd);
}

}  // namespace
}  // namespace vostrel::proxy::tail
