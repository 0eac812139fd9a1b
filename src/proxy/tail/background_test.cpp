// Background tasks: launches read from tool results, completions from
// queued notices and user input, and tasks given up after the cap; what the
// lease hears while they run and when they end.
#include "proxy/tail/background.h"

#include "proxy/tail/cues.h"

#include <fstream>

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
using Events = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;

// Ids come back in the std::map key order, which is sorted, not in launch order.
std::vector<std::string> taskIDs(const turnEventTail& t) {
  std::vector<std::string> ids;
  for (const auto& [id, at] : t.background().launched()) ids.push_back(id);
  return ids;
}

// A completion notice as Claude Code queues it while the agent is busy.
std::string completionQueued(const std::string& id) {
  // The id sits inside <task-id> tags, which is the form clearCompleted scans for.
  return queueOp("enqueue", "<task-notification>\n<task-id>" + id +
                                "</task-id>\n<status>completed</status>\n</task-notification>");
}

// A tail whose clock the test moves.
struct clockedTail : recordedTail {
  // A fixed start time that each test advances by hand. The clock lambda reads at on every call,
  // so later changes to it are seen.
  Clock::time_point at = Clock::time_point{} + 1000h;
  testing::ScopedClock clock{[this] { return at; }};
};

// A list yields text only when every element is an object. A string element, or a "text" that is
// not a string, empties the whole result. Blocks without "text", or of another type, add nothing.
TEST(BackgroundTasks, ToolResultText) {
  auto record = [](const Json& content) { return *base::ParseJson(toolResult(content)); };
  struct textCase {
    const char* name;
    Json record;
    std::string want;
  };
  const textCase cases[] = {
      {"a string", record("hello"), "hello"},
      {"text blocks joined without a separator", record(Json::array({{{"type", "text"}, {"text", "ab"}},
                                                                    {{"type", "text"}, {"text", "cd"}}})),
       "abcd"},
      {"blocks without text add nothing", record(Json::array({{{"type", "image"}}, {{"text", "x"}}})), "x"},
      {"a list with something but blocks", record(Json::array({"ab", {{"text", "cd"}}})), ""},
      {"a block whose text is no string", record(Json::array({{{"text", 5}}})), ""},
      {"a number", record(7), ""},
      {"an empty string", record(""), ""},
      {"not a tool result", *base::ParseJson(user("Command running in background with ID: x")), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolResultText(c.record), c.want) << c.name;
}

// The launch sentence must open the text, and an agentId counts only after the async-agent
// sentence. Blocks are joined without a separator, so a sentence split exactly across two blocks
// still matches, while extra spaces at the join break it.
TEST(BackgroundTasks, LaunchesAreReadFromToolResults) {
  const std::string sentence = "Command running in background with ID: ";
  struct launchCase {
    const char* name;
    Json content;
    std::vector<std::string> want;
  };
  const launchCase cases[] = {
      {"a background command", sentence + "bash_1\nOutput is being written to /tmp/x", {"bash_1"}},
      {"the sentence later in the text", "Started.\n" + sentence + "bash_1", {}},
      {"an id stops at the first other character", sentence + "bash-2_x.log", {"bash-2_x"}},
      {"no id after the sentence", sentence + " bash_1", {}},
      {"an async agent", "Async agent launched successfully.\nagentId: a1b2 (use it to check on it)", {"a1b2"}},
      {"an agent id in another result", "Agent finished.\nagentId: a1b2", {}},
      {"a launch split between two blocks", Json::array({{{"type", "text"}, {"text", "Command running in backg"}},
                                                        {{"type", "text"}, {"text", "round with ID: bash_3"}}}),
       {"bash_3"}},
      {"blocks that do not meet exactly", Json::array({{{"type", "text"}, {"text", "Command running in"}},
                                                       {{"type", "text"}, {"text", "  background with ID: b"}}}),
       {}},
      {"an ordinary result", "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    recordedTail r;
    r.t->handleLine(text("a"));
    r.t->handleLine(toolResult(c.content));
    EXPECT_EQ(taskIDs(*r.t), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(logs.Count("background task launched"), 0);
    } else {
      // Exactly one log line is written, and the outstanding count is taken after the insert.
      EXPECT_THAT(logs.Lines(), ElementsAre("[vostrel-proxy] turn_event_tail: background task launched: " +
                                            c.want[0] + " (outstanding: 1)\n"));
    }
  }
}

// bash_1 is launched at t0, bash_2 and bash_1 again at t0+10s. The map keeps two entries, and
// bash_1 takes the later time.
TEST(BackgroundTasks, ALaunchSeenAgainKeepsOneEntryWithTheNewerTime) {
  LogCapture logs;
  clockedTail r;
  r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
  r.at += 10s;
  r.t->handleLine(toolResult("Command running in background with ID: bash_2"));
  r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
  ASSERT_EQ(taskIDs(*r.t), (std::vector<std::string>{"bash_1", "bash_2"}));
  EXPECT_EQ(r.t->background().launched().at("bash_1"), r.at);
  // The second bash_1 launch logs "outstanding: 2", not 3, because its entry was replaced rather
  // than added.
  EXPECT_EQ(logs.Count("background task launched: bash_1 (outstanding: 2)"), 1);
}

// Each case starts after a turn ended as "background" with bash_1 outstanding. It feeds its lines,
// then checks the lease events, the resulting state, the ids left and the number of completion log
// lines.
TEST(BackgroundTasks, AnOutstandingTaskHoldsBackgroundUntilItsNotice) {
  struct doneCase {
    const char* name;
    std::vector<std::string> lines;  // after the turn ended as "background"
    Events want;                     // what the lease hears
    std::string state;
    std::vector<std::string> left;  // outstanding afterwards
    int logged;                     // "completed" lines
  };
  const doneCase cases[] = {
      {"a queued notice completes it", {completionQueued("bash_1")}, {"state stopped"}, "stopped", {}, 1},
      {"a notice for another task changes nothing", {completionQueued("bash_7")}, {}, "background", {"bash_1"}, 0},
      {"a notice with the id outside the tags changes nothing",
       {queueOp("enqueue", "bash_1 done <task-id></task-id>")}, {}, "background", {"bash_1"}, 0},
      {"one of two tasks: the agent keeps waiting",
       {toolResult("Command running in background with ID: bash_2"), completionQueued("bash_1")},
       {},
       "background",
       {"bash_2"},
       1},
      {"one notice may complete both",
       {toolResult("Command running in background with ID: bash_2"),
        queueOp("enqueue", "<task-id>bash_2</task-id><task-id>bash_1</task-id><task-id>bash_1</task-id>")},
       {"state stopped"},
       "stopped",
       {},
       1},
      {"the notice as new user input opens the turn it starts (the lease hears where the line left it)",
       {user("<task-notification><task-id>bash_1</task-id></task-notification>")},
       {"open", "state thinking"},
       "thinking",
       {},
       1},
      {"a notice while a new turn is open leaves the state alone",
       {user("go on"), completionQueued("bash_1")},
       {"open", "state thinking"},
       "thinking",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    clockedTail r;
    r.t->handleLine(user("run it in the background"));
    r.t->handleLine(toolUse("Bash"));
    r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
    r.t->handleLine(text("started it", "end_turn"));
    // The turn ends with end_turn while bash_1 is outstanding, so it closes as "background" rather
    // than "stopped".
    ASSERT_EQ(r.t->currentWorkState(), "background");
    // Discards the setup's events, so only the events caused by the case's own lines are compared.
    r.take();
    for (const auto& l : c.lines) r.t->handleLine(l);
    Events heard;
    for (const auto& e : r.take()) {
      // Frame events are skipped; only open and state events are compared.
      if (e.rfind("frame ", 0) != 0) heard.push_back(e);
    }
    EXPECT_EQ(heard, c.want);
    EXPECT_EQ(r.t->currentWorkState(), c.state);
    EXPECT_EQ(taskIDs(*r.t), c.left);
    EXPECT_EQ(logs.Count("turn_event_tail: background task(s) completed:"), c.logged);
  }
}

// One notice names bash_3 and bash_1 out of three tasks. The log reports 2 cleared, and bash_2 is
// left outstanding.
TEST(BackgroundTasks, TheCompletionLineCountsWhatWasCleared) {
  LogCapture logs;
  clockedTail r;
  r.t->handleLine(text("a", "end_turn"));
  r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
  r.t->handleLine(toolResult("Command running in background with ID: bash_2"));
  r.t->handleLine(toolResult("Command running in background with ID: bash_3"));
  r.t->handleLine(queueOp("enqueue", "<task-id>bash_3</task-id> and <task-id>bash_1</task-id>"));
  EXPECT_EQ(logs.Count("[vostrel-proxy] turn_event_tail: background task(s) completed: 2 cleared (outstanding: 1)\n"),
            1);
  // A result outside a turn makes no frame but still announces the task.
  EXPECT_EQ(taskIDs(*r.t), std::vector<std::string>{"bash_2"});
}

// With a 5s cap, bash_1 is launched at t0 and bash_2 at t0+2s. At t0+5s bash_1 is exactly at the
// cap and stays. At t0+5s+1ms it is dropped, but bash_2 still holds "background". At t0+7s+1ms
// bash_2 goes, and only then does the state become "stopped", with the reason "bg task overdue".
TEST(BackgroundTasks, AnOverdueTaskIsGivenUpAtTheSweepAfterTheCap) {
  shortBgTaskCap cap(5s);
  LogCapture logs;
  clockedTail r;
  r.t->handleLine(user("go"));
  r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
  r.at += 2s;
  r.t->handleLine(toolResult("Command running in background with ID: bash_2"));
  r.t->handleLine(text("waiting", "end_turn"));
  ASSERT_EQ(r.t->currentWorkState(), "background");
  r.take();

  // Exactly the cap is not over it.
  r.at += 3s;
  r.t->sweepBackground();
  EXPECT_EQ(taskIDs(*r.t), (std::vector<std::string>{"bash_1", "bash_2"}));
  r.at += 1ms;
  r.t->sweepBackground();
  EXPECT_EQ(taskIDs(*r.t), std::vector<std::string>{"bash_2"});
  // One task left still holds "background", and the lease hears nothing.
  EXPECT_EQ(r.t->currentWorkState(), "background");
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(logs.Count("[vostrel-proxy] turn_event_tail: background task bash_1 overdue (> 5s, no completion "
                       "notification) — dropping\n"),
            1);

  r.at += 2s;
  r.t->sweepBackground();
  EXPECT_THAT(r.t->background().launched(), IsEmpty());
  EXPECT_EQ(r.take(), Events{"state stopped"});
  EXPECT_EQ(r.t->currentWorkState(), "stopped");
  EXPECT_EQ(r.t->currentWorkReason(), "bg task overdue");
  // The reason lasts until the next change of state.
  r.t->sweepBackground();
  EXPECT_EQ(r.t->currentWorkReason(), "bg task overdue");
  // New user input opens a turn, which changes the state and clears the reason.
  r.t->handleLine(user("next"));
  EXPECT_EQ(r.t->currentWorkReason(), "");
}

// A drop while a turn is open leaves the "writing" state and sets no reason. The overdue log line
// prints the 1h default as 1h0m0s.
TEST(BackgroundTasks, DroppedWhileATurnIsOpenTheStateStays) {
  clockedTail r;
  r.t->handleLine(toolResult("Command running in background with ID: bash_1"));
  r.t->handleLine(text("still working"));
  // 2h is past the default 1h cap, so the sweep drops the task.
  r.at += 2h;
  r.t->sweepBackground();
  EXPECT_THAT(r.t->background().launched(), IsEmpty());
  EXPECT_EQ(r.t->currentWorkState(), "writing");
  EXPECT_EQ(r.t->currentWorkReason(), "");
  // The default cap prints as Go writes an hour.
  LogCapture logs;
  r.t->handleLine(toolResult("Command running in background with ID: bash_2"));
  r.at += 2h;
  r.t->sweepBackground();
  EXPECT_EQ(logs.Count("background task bash_2 overdue (> 1h0m0s, no completion notification)"), 1);
  // Closing the turn now finds nothing outstanding.
  r.t->handleLine(text("done", "end_turn"));
  EXPECT_EQ(r.t->currentWorkState(), "stopped");
}

// In the replay, both launches are logged and bash_2 is cleared by the user input. The queued
// notice for bash_1 is not read, and the lease hears only the final "background" state. The same
// queued notice appended afterwards is read live, clears bash_1 and moves the state to "stopped".
TEST(BackgroundTasks, AReplayRecordsLaunchesAndCompletionsWithoutTellingTheLease) {
  testing::TempDir root;
  ASSERT_TRUE(base::MkdirAll(root.Join("-p")));
  auto write = [&](const std::string& data) {
    std::ofstream(root.Join("-p/s.jsonl"), std::ios::binary | std::ios::app) << data;
  };
  LogCapture logs;
  clockedTail r;
  r.t->projectsRoot = root.Path();
  r.t->projectDir = "/p";
  r.t->sessionIDOvr = "";
  write(user("go") + "\n" + toolResult("Command running in background with ID: bash_1") + "\n" +
        toolResult("Command running in background with ID: bash_2") + "\n" + text("waiting", "end_turn") + "\n" +
        // A queued notice is not read in a replay; one sent as input is.
        completionQueued("bash_1") + "\n" + user("<task-id>bash_2</task-id>") + "\n" + result("success") + "\n");
  r.t->resolveAndWatch();
  EXPECT_EQ(taskIDs(*r.t), std::vector<std::string>{"bash_1"});
  EXPECT_EQ(logs.Count("background task launched"), 2);
  EXPECT_EQ(logs.Count("background task(s) completed: 1 cleared (outstanding: 1)"), 1);
  // The lease hears only the state the replay ended in.
  EXPECT_EQ(r.take(), Events{"state background"});

  // Live, the queued notice counts.
  write(completionQueued("bash_1") + "\n");
  // The appended line is read live, so its queued notice is processed.
  r.t->drainAppends();
  EXPECT_EQ(r.take(), Events{"state stopped"});
}

}  // namespace
}  // namespace vostrel::proxy::tail
