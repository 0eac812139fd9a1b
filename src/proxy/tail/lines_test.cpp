// Transcript lines through the tail: frames, turn boundaries, work state and
// what reaches the lease's callbacks and the consumers of frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <stdexcept>

#include "proxy/tail/posts.h"
#include "proxy/tail/test_transcript.h"
#include "testing/captured.h"

namespace vostrel::proxy::tail {
namespace {

using namespace testlines;
using Events = std::vector<std::string>;

// One table row: the lines fed to handleLine in order, the events they must produce, and the
// tail's state once the last one is read; an empty state string means no work state was ever
// reported, as in the rows whose lines make nothing.
struct lineCase {
  const char* name;
  std::vector<std::string> lines;
  // Events in the order they happened, as the test recorder writes them: "open"/"closed" from
  // onTurnBoundary, "state X" from onWorkState, "frame type#index summary" per frame, and "skill",
  // "receipt" and "post" entries where those apply.
  Events want;
  std::string state;   // work state afterwards
  bool open;           // turn open afterwards
  std::string reason;  // work reason afterwards
  // When not empty it is set as the recorder's active DM thread, so each frame is followed by a
  // "post <thread> <type>#<index>" event; empty rows see no post events.
  std::string thread = "";
};

// Across the rows, a frame index restarts at 0 with each new turn: in the new-input row the old
// turn's frames run 0, 1 and its synthetic close is #2, then the next turn's answer is #0 again.
// The open of the next turn and its "thinking" state come before that synthetic close frame, and
// no "closed" event is reported for it.
TEST(TailLines, TransitionsReachTheLeaseAndTheFrameConsumersInOrder) {
  // In the Skill row the "skill x global" report comes before the turn's "open", and a Skill call
  // with neither "skill" nor "name" still makes its frame but reports no skill.
  const lineCase cases[] = {
      {"a first answer opens a turn and is its frame 0",
       {text("Hello")},
       {"open", "state writing", "frame text_delta#0 Hello"},
       "writing", true, ""},
      {"thinking, a tool call and the final answer are one turn",
       {user("do it"), thinking("plan"), toolUse("Bash"), text("done", "end_turn")},
       {"open", "state thinking", "frame thinking#0 plan", "state writing", "frame tool_use#1 Bash", "closed",
        "state stopped", "frame text_delta#2 done"},
       "stopped", false, ""},
      {"an answer without end_turn leaves the turn open until the result record",
       {text("partial"), result("success")},
       {"open", "state writing", "frame text_delta#0 partial", "closed", "state stopped",
        "frame turn_complete#1 turn complete"},
       "stopped", false, ""},
      {"an error result is an error frame and the agent stops, not errs",
       {text("x"), result("error_max_turns")},
       {"open", "state writing", "frame text_delta#0 x", "closed", "state stopped",
        "frame error#1 error_max_turns"},
       "stopped", false, ""},
      {"new input closes the open turn with a synthetic frame and opens the next",
       {text("a"), toolUse("Bash"), user("next"), text("b")},
       {"open", "state writing", "frame text_delta#0 a", "frame tool_use#1 Bash", "open", "state thinking",
        "frame turn_complete#2 turn complete (synth: new user input)", "state writing", "frame text_delta#0 b"},
       "writing", true, ""},
      {"a system record other than init makes nothing; init opens a turn",
       {systemRecord("compact"), systemRecord("init")},
       {"open", "state thinking", "frame user_turn#0 turn start"},
       "thinking", true, ""},
      {"init while a turn is open closes it first",
       {text("a"), systemRecord("init")},
       {"open", "state writing", "frame text_delta#0 a", "open", "state thinking",
        "frame turn_complete#1 turn complete (synth: session reinit)", "frame user_turn#0 turn start"},
       "thinking", true, ""},
      {"an API error with no turn open still closes a boundary, without a frame",
       {apiError(429, "Rate limited")},
       {"closed", "state errored"},
       "errored", false, "rate_limit"},
      {"an API error in a turn closes it with an error frame",
       {text("a"), apiError(529, "Overloaded")},
       {"open", "state writing", "frame text_delta#0 a", "closed", "state errored", "frame error#1 api error"},
       "errored", false, "overloaded"},
      {"the next state after an error clears its reason",
       {apiError(429, "Rate limited"), text("again")},
       {"closed", "state errored", "open", "state writing", "frame text_delta#0 again"},
       "writing", true, ""},
      {"a channel cue addressed to the agent opens a turn",
       {channelNote("[from:@ops] @tunnel-designer look")},
       {"open", "state thinking"},
       "thinking", true, ""},
      {"a channel notification not addressed to the agent changes nothing",
       {channelNote("[from:@ops] hello all")},
       {},
       "", false, ""},
      {"a channel notification during a turn changes nothing",
       {text("a"), channelNote("[from:@ops] @tunnel-designer look")},
       {"open", "state writing", "frame text_delta#0 a"},
       "writing", true, ""},
      {"tool results outside a turn are dropped",
       {toolResult("out")},
       {},
       "", false, ""},
      {"a tool result's summary is its first line",
       {text("a"), toolResult("line one\nline two")},
       {"open", "state writing", "frame text_delta#0 a", "frame tool_result#1 line one"},
       "writing", true, ""},
      {"a tool result given as blocks has no summary",
       {text("a"), toolResult(Json::array({{{"type", "text"}, {"text", "x"}}}))},
       {"open", "state writing", "frame text_delta#0 a", "frame tool_result#1"},
       "writing", true, ""},
      {"a Skill call reports the skill by its name",
       {toolUse("Skill", {{"skill", "x"}}), toolUse("Skill", {{"name", "y"}}), toolUse("Skill", Json::object())},
       {"skill x global", "open", "state writing", "frame tool_use#0 Skill", "skill y global",
        "frame tool_use#1 Skill", "frame tool_use#2 Skill"},
       "writing", true, ""},
      {"a repeated state is reported once",
       {text("a"), text("b")},
       {"open", "state writing", "frame text_delta#0 a", "frame text_delta#1 b"},
       "writing", true, ""},
      {"empty narration repeats the last summary and counts",
       {thinking("plan"), thinking(""), thinking("")},
       {"open", "state thinking", "frame thinking#0 plan", "frame thinking#1 plan (degraded 1)",
        "frame thinking#2 plan (degraded 2)"},
       "thinking", true, ""},
      {"empty narration with nothing before falls back by kind",
       {thinking(""), text("")},
       {"open", "state thinking", "frame thinking#0 thinking… (degraded 1)", "state writing",
        "frame text_delta#1 responding… (degraded 2)"},
       "writing", true, ""},
      {"a closed turn forgets its narration",
       {thinking("plan"), result("success"), thinking("")},
       {"open", "state thinking", "frame thinking#0 plan", "closed", "state stopped",
        "frame turn_complete#1 turn complete", "open", "state thinking", "frame thinking#0 thinking… (degraded 1)"},
       "thinking", true, ""},
      {"each frame becomes a turn event while a DM thread is active",
       {text("a"), toolUse("Bash")},
       {"open", "state writing", "frame text_delta#0 a", "post th1 text_delta#0", "frame tool_use#1 Bash",
        "post th1 tool_use#1"},
       "writing", true, "", "th1"},
      {"queue operations of this proxy's notifications become receipts",
       {queueOp("enqueue", "<channel source=\"vostrel\">x</channel>"),
        queueOp("enqueue", "<channel source=\"vostrel\" update_id=\"u7\">\n[from:@ops] x\n</channel>"),
        queueOp("dequeue")},
       {"receipt delivered u7", "receipt read u7"},
       "", false, ""},
      {"an answer cut inside a surrogate pair still ends the turn",
       {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"cut here \ud83d"}],)"
        R"("stop_reason":"end_turn"}})"},
       {"closed", "state stopped", "frame text_delta#0 cut here \xEF\xBF\xBD"},
       "stopped", false, ""},
      {"a line that is a record only up to a point makes nothing",
       {"\xEF\xBB\xBF" + text("a"), text("a") + std::string(1, '\0'), text("a") + std::string("\0{{{ not json", 13),
        text("a") + " x"},
       {},
       "", false, ""},
      {"records of other types and unknown blocks make nothing",
       {line({{"type", "summary"}, {"summary", "s"}}), assistant({{"type", "image"}}), "not json",
        line({{"type", "assistant"}, {"message", "text"}})},
       {},
       "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the tail's log output for the case; this loop reads nothing from it.
    logCapture logs;
    // A fresh tail per case, so no turn, narration, frame index or drift count carries over from
    // the row before.
    recordedTail r;
    r.thread = c.thread;
    // Each line goes in without a trailing newline, one call per line.
    for (const auto& l : c.lines) r.t->handleLine(l);
    EXPECT_EQ(r.events, c.want);
    EXPECT_EQ(r.t->currentWorkState(), c.state);
    EXPECT_EQ(r.t->isTurnOpen(), c.open);
    // turnInFlight is expected to agree with isTurnOpen in every row.
    EXPECT_EQ(r.t->turnInFlight(), c.open);
    EXPECT_EQ(r.t->currentWorkReason(), c.reason);
  }
}

// Escape: Claude Code notes in a user record that the user stopped the
// turn. The turn ends there; the note is no new input.
TEST(TailLines, InterruptMarkersEndTheTurnAndOpenNone) {
  // In the background row the tool result naming a background task ID makes the interrupted turn
  // end as "background" rather than "stopped". In the other rows the marker closes the turn with a
  // "turn interrupted" frame and opens no new one.
  const lineCase cases[] = {
      {"during a tool call",
       {toolUse("Bash"), toolResult("Interrupted"), interrupted("[Request interrupted by user for tool use]")},
       {"open", "state writing", "frame tool_use#0 Bash", "frame tool_result#1 Interrupted", "closed",
        "state stopped", "frame turn_complete#2 turn interrupted"},
       "stopped", false, ""},
      {"while an answer streamed",
       {user("go"), text("partial"), interrupted("[Request interrupted by user]")},
       {"open", "state thinking", "state writing", "frame text_delta#0 partial", "closed", "state stopped",
        "frame turn_complete#1 turn interrupted"},
       "stopped", false, ""},
      {"given as plain text",
       {user("go"), user("[Request interrupted by user]")},
       {"open", "state thinking", "closed", "state stopped", "frame turn_complete#0 turn interrupted"},
       "stopped", false, ""},
      {"with a background task outstanding the agent waits on it",
       {toolUse("Bash"), toolResult("Command running in background with ID: bash_1"),
        interrupted("[Request interrupted by user]")},
       {"open", "state writing", "frame tool_use#0 Bash",
        "frame tool_result#1 Command running in background with ID: bash_1", "closed", "state background",
        "frame turn_complete#2 turn interrupted"},
       "background", false, ""},
      {"outside a turn it changes nothing",
       {interrupted("[Request interrupted by user for tool use]"), interrupted("[Request interrupted by user]")},
       {},
       "", false, ""},
      {"the next prompt opens the next turn",
       {text("a"), interrupted("[Request interrupted by user]"), user("again")},
       {"open", "state writing", "frame text_delta#0 a", "closed", "state stopped",
        "frame turn_complete#1 turn interrupted", "open", "state thinking"},
       "thinking", true, ""},
  };
  // Same walk as the table above, but without log capture and without checking the work reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordedTail r;
    for (const auto& l : c.lines) r.t->handleLine(l);
    EXPECT_EQ(r.events, c.want);
    EXPECT_EQ(r.t->currentWorkState(), c.state);
    EXPECT_EQ(r.t->isTurnOpen(), c.open);
    EXPECT_EQ(r.t->turnInFlight(), c.open);
  }
  // Nor is a marker drift: with two in a row outside a turn counted, the
  // prompt after them would raise the alarm.
  logCapture logs;
  recordedTail r;
  // A threshold of two: the marker and the turn-opening prompt together would reach it if the
  // marker were counted.
  r.t->driftLines = 2;
  r.t->handleLine(interrupted("[Request interrupted by user]"));
  r.t->handleLine(user("go"));
  // Counts captured log lines containing the alarm text; zero shows the marker left the drift
  // count where it was.
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
}

// The transcript /clear starts, as Claude Code writes it: a context note and
// the command's echo, records of commands Claude Code ran itself. They are
// no input: no turn opens, and an open one goes on.
TEST(TailLines, CommandsClaudeCodeRunsItselfAreNoInput) {
  // A meta record from the harness whose content is wrapped in caveat tags.
  const std::string caveat = line(
      {{"type", "user"},
       {"message",
        {{"role", "user"},
         {"content", "<local-command-caveat>The command below was run directly in Claude Code, not sent to you as a "
                     "request.</local-command-caveat>"}}},
       {"isMeta", true},
       {"rowSource", "harness"}});
  // The /clear echo: command name, message and empty args tags, marked as a local row and not
  // meta.
  const std::string echo =
      line({{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", "<command-name>/clear</command-name>\n<command-message>clear</command-message>\n"
                          "<command-args></command-args>"}}},
            {"rowSource", "local"}});
  recordedTail r;
  // A system record of subtype local_command completes the set; none of the three may produce an
  // event or open a turn.
  for (const auto& l : {caveat, echo, line({{"type", "system"}, {"subtype", "local_command"}})}) r.t->handleLine(l);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.t->turnInFlight());
  // Second half: the echo arrives inside an open turn, between two answers.
  r.t->handleLine(text("a"));
  r.t->handleLine(echo);
  r.t->handleLine(text("b"));
  // Index 1 shows "b" is still in the turn "a" opened; a turn closed and reopened by the echo
  // would have restarted at 0.
  EXPECT_EQ(r.events.back(), "frame text_delta#1 b");
  EXPECT_TRUE(r.t->isTurnOpen());
}

// A callback of the lease sends a heartbeat whose body reads the tail's turn
// flag and work state at once: they must be as the line left them, never a
// state the line went through (such as the last turn's "stopped" under the
// new turn's "active").
TEST(TailLines, TheLeaseHearsTheStateAsTheLineLeftIt) {
  // One row: lines fed in order and what each callback saw when it ran.
  struct beatCase {
    const char* name;
    std::vector<std::string> lines;
    Events want;  // each callback, with the turn flag and work state it read
  };
  // The rows expect "closed idle/stopped" rather than a stale state: the tail stores both the turn
  // flag and the work state before it calls either callback.
  const beatCase cases[] = {
      {"a prompt opens a turn", {user("go")}, {"open active/thinking", "state active/thinking"}},
      {"a first answer", {text("a")}, {"open active/writing", "state active/writing"}},
      {"a prompt after a finished turn",
       {text("a", "end_turn"), user("next")},
       {"closed idle/stopped", "state idle/stopped", "open active/thinking", "state active/thinking"}},
      {"a prompt while a turn is open",
       {text("a"), user("next")},
       {"open active/writing", "state active/writing", "open active/thinking", "state active/thinking"}},
      {"an answer that opens and ends a turn", {text("a", "end_turn")}, {"closed idle/stopped", "state idle/stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordedTail r;
    // Reads the turn flag and work state at the moment a callback runs, not afterwards.
    auto now = [&r] { return std::string(r.t->isTurnOpen() ? "active/" : "idle/") + r.t->currentWorkState(); };
    r.t->onTurnBoundary = [&](bool open) { r.events.push_back(std::string(open ? "open " : "closed ") + now()); };
    r.t->onWorkState = [&](const std::string&) { r.events.push_back("state " + now()); };
    // Clears the recorder's frame consumer so the events hold only the two callbacks' entries.
    r.sink->frame = nullptr;
    for (const auto& l : c.lines) r.t->handleLine(l);
    EXPECT_EQ(r.events, c.want);
  }
}

// Four frames: "a", the Bash call and "b" (which closes with end_turn) share one turn; "c" opens a
// second.
TEST(TailLines, TurnIdsAreRandomPerTurnAndSharedByItsFrames) {
  recordedTail r;
  for (const auto& l : {text("a"), toolUse("Bash"), text("b", "end_turn"), text("c")}) r.t->handleLine(l);
  ASSERT_EQ(r.turnIDs.size(), 4u);
  // "turn_" followed by exactly twelve lowercase hex digits.
  const RE2 id("turn_[0-9a-f]{12}");
  for (const auto& t : r.turnIDs) EXPECT_TRUE(RE2::FullMatch(t, id)) << t;
  EXPECT_EQ(r.turnIDs[0], r.turnIDs[1]);
  EXPECT_EQ(r.turnIDs[0], r.turnIDs[2]);
  EXPECT_NE(r.turnIDs[2], r.turnIDs[3]);
  // Only a turn closed by the agent's own end-of-turn answer counts.
  r.t->handleLine(result("success"));
  EXPECT_EQ(r.inv2Close(), 1);
}

// The DM thread makes every frame a turn event, whose payload is recorded.
TEST(TailLines, TurnEventsCarryTheLineBytesOrTheSyntheticObject) {
  recordedTail r;
  r.thread = "th1";
  std::string answer = text("a");
  r.t->handleLine(answer);
  // Closes the open turn with a synthetic frame and opens the next, which gets no frame of its
  // own.
  r.t->handleLine(user("next"));
  // Closes that turn with a second synthetic frame, then opens a turn whose start frame carries
  // the init line itself.
  r.t->handleLine(systemRecord("init"));
  ASSERT_EQ(r.payloads.size(), 4u);
  EXPECT_EQ(r.payloads[0], answer);
  EXPECT_EQ(r.payloads[1], R"({"synth":"new_user_input"})");
  // {"synth":"new_user_input"} is exactly 26 bytes, so the object is written with no spaces.
  EXPECT_EQ(r.payloads[1].size(), 26u);
  EXPECT_EQ(r.payloads[2], R"({"synth":"session_reinit"})");
  EXPECT_EQ(r.payloads[3], systemRecord("init"));
}

// A turn event embeds the line as it is: only a line that is valid JSON
// throughout makes one, however long it is and wherever its texts are cut.
TEST(TailLines, TurnEventsCarryOnlyLinesValidThroughout) {
  recordedTail r;
  r.thread = "th1";
  std::vector<std::string> bodies;
  // Replaces the recorder's turn consumer so each body is built with turnEventBody and can be
  // parsed below.
  r.sink->turn = [&](const std::string& th, const parsedFrame& f) { bodies.push_back(turnEventBody(th, f)); };
  // 3 MiB of 'a' (3 << 20 = 3145728) as answer text.
  std::string big = text(std::string(3 << 20, 'a'));
  // A point 2 MiB (2097152 bytes) into the text, well past any short prefix a reader might check.
  const std::size_t afterCut = big.find("aaa") + (2 << 20);
  // Each is broken at that point or before the record: a byte 0xFF, a raw 0x01 control byte inside
  // a string, a "\x" escape that JSON does not have, and extra bytes before the opening brace.
  const std::string invalid[] = {
      std::string(big).replace(afterCut, 1, "\xFF"),
      std::string(big).replace(afterCut, 1, "\x01"),
      std::string(big).replace(afterCut, 2, "\\x"),
      "\xEF\xBB\xBF" + big,
      "\xEF\xBB\xBF" + text("a"),
  };
  for (const auto& l : invalid) r.t->handleLine(l);
  EXPECT_TRUE(bodies.empty());
  // No turn opened, so the invalid lines were not read as records at all.
  EXPECT_FALSE(r.t->turnInFlight());
  // Both are valid JSON: the 3 MiB line as it is, and a text ending in a lone surrogate escape.
  const std::string valid[] = {
      big,
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x\ud83d"}],"stop_reason":"end_turn"}})",
  };
  for (const auto& l : valid) r.t->handleLine(l);
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) {
    // Each body must parse as a whole and embed the line as its payload.
    auto j = base::ParseJson(b);
    ASSERT_TRUE(j) << b.substr(0, 200);
    EXPECT_EQ((*j)["payload"]["type"], "assistant");
  }
}

TEST(TailLines, ChannelsNamedInCallsOfThisServersToolsAreTouched) {
  recordedTail r;
  // Padded channel name; the touched set holds it trimmed to "ops".
  r.t->handleLine(toolUse("mcp__vostrel__post_channel", {{"channel", "  ops  "}, {"text", "hi"}}));
  r.t->handleLine(toolUse("mcp__vostrel__read_channel", {{"channel", "eu.west"}}));
  // Another server's tool: ignored even though it names a channel.
  r.t->handleLine(toolUse("mcp__other__post", {{"channel", "elsewhere"}}));
  // A channel that is not a string is ignored.
  r.t->handleLine(toolUse("mcp__vostrel__whoami", {{"channel", 7}}));
  EXPECT_EQ(r.t->touched(), (std::set<std::string>{"ops", "eu.west"}));
  EXPECT_EQ(r.t->lastTouched(), "eu.west");
  // A new turn starts with none touched; the last one named is kept.
  r.t->handleLine(user("next"));
  EXPECT_TRUE(r.t->touched().empty());
  EXPECT_EQ(r.t->lastTouched(), "eu.west");
}

TEST(TailLines, DriftAlarmFiresOncePerRunInsideATurn) {
  logCapture logs;
  recordedTail r;
  // Three unparseable lines in a row inside a turn raise the alarm; the session ID is set so the
  // log line can name it.
  r.t->driftLines = 3;
  r.t->setSessionID("sess-1");
  r.t->handleLine(text("a"));
  // Drops the events recorded so far so only the drift's effects are compared.
  r.take();
  for (int i = 0; i < 3; ++i) r.t->handleLine("garbage " + std::to_string(i));
  // The forced state is reported through onWorkState like any other.
  EXPECT_EQ(r.take(), Events{"state stuck"});
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 1);
  EXPECT_THAT(logs.lines(),
              ::testing::Contains(
                  "[vostrel-proxy] [vsr697-drift] ALARM agent=tunnel-designer session=sess-1 read 3 consecutive "
                  "UNPARSEABLE jsonl lines while a turn is in flight — Claude Code jsonl format may have drifted; "
                  "work_state forced to 'stuck' (honest), never idle. Update turn_event_tail parseLine.\n"));
  // The parse error is logged once per file.
  EXPECT_EQ(logs.count("turn_event_tail: parse error on line, suppressing further logs"), 1);

  // A fourth unparseable line in the same run raises no second alarm.
  r.t->handleLine("garbage 4");
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 1);
  // A recognized line re-arms it.
  r.t->handleLine(queueOp("dequeue"));
  for (int i = 0; i < 3; ++i) r.t->handleLine(systemRecord("compact"));
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 2);
}

TEST(TailLines, DriftCountedOutsideATurnFiresOnTheFirstLineInsideOne) {
  logCapture logs;
  recordedTail r;
  r.t->driftLines = 3;
  // The count reaches three here, but no alarm outside a turn.
  for (int i = 0; i < 3; ++i) r.t->handleLine(systemRecord("compact"));
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
  r.t->handleLine(user("go"));  // opens a turn and makes no frame: the fourth unrecognized line
  // The count carried over from outside the turn makes the first line inside it fire at once.
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 1);
  EXPECT_EQ(r.t->currentWorkState(), "stuck");
}

// Claude Code writes records that say nothing of a turn, of ever more types:
// they neither count toward the alarm nor re-arm it.
TEST(TailLines, RecordsOfTypesTheTailDoesNotReadAreNotDrift) {
  logCapture logs;
  recordedTail r;
  r.t->driftLines = 3;
  r.t->handleLine(thinking("plan"));
  r.take();
  // Twelve types, the last one made up, three records each: thirty-six lines that must not count
  // toward drift.
  for (const char* type : {"mode", "permission-mode", "atis-latch", "api-request-route", "api-request-shape",
                           "api-request-blob", "api-request", "attachment", "last-prompt", "file-history-snapshot",
                           "cost-state", "a-type-of-next-year"}) {
    for (int i = 0; i < 3; ++i) r.t->handleLine(line({{"type", type}, {"sessionId", "s"}}));
  }
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
  EXPECT_EQ(r.t->currentWorkState(), "thinking");
  EXPECT_TRUE(r.take().empty());
  // Between lines that are drift they change nothing: the third of these raises it.
  r.t->handleLine("garbage");
  // Ignored: neither counts nor resets.
  r.t->handleLine(line({{"type", "attachment"}}));
  // Drift count 2: a system record other than init counts.
  r.t->handleLine(systemRecord("compact"));
  // Ignored like the attachment record.
  r.t->handleLine(line({{"type", "api-request"}}));
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
  // A record with no "type" counts, reaching three.
  r.t->handleLine(line({{"sessionId", "no type"}}));
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 1);
  EXPECT_EQ(r.t->currentWorkState(), "stuck");
}

// A first turn of today's Claude Code that fails offline: its user record
// is followed by far more records than the alarm's default threshold before
// the first answer, none of them drift.
TEST(TailLines, CapturedTurnOfTodaysClaudeCodeRaisesNoDrift) {
  logCapture logs;
  recordedTail r;
  // A transcript captured from a real session, read line by line.
  const auto lines = testing::CapturedLines("offline_turn.jsonl");
  ASSERT_GT(lines.size(), 30u);
  std::size_t i = 0;
  // Feeds every line before the first assistant record.
  for (; i < lines.size() && lines[i].find(R"("type":"assistant")") == std::string::npos; ++i) {
    r.t->handleLine(lines[i]);
  }
  ASSERT_LT(i, lines.size());
  // More lines came before the first answer than the threshold, so any of them counting as drift
  // would have raised the alarm.
  EXPECT_GT(i, static_cast<std::size_t>(r.t->driftLines));
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
  EXPECT_EQ(r.t->currentWorkState(), "thinking");
  EXPECT_TRUE(r.t->isTurnOpen());
  // The rest of the transcript ends the turn with an error.
  for (; i < lines.size(); ++i) r.t->handleLine(lines[i]);
  EXPECT_EQ(logs.count("[vsr697-drift] ALARM"), 0);
  EXPECT_EQ(r.t->currentWorkState(), "errored");
  EXPECT_FALSE(r.t->isTurnOpen());
}

TEST(TailLines, DriftAlarmOffWithZeroLines) {
  logCapture logs;
  recordedTail r;
  // Zero disables the drift check entirely.
  r.t->driftLines = 0;
  r.t->handleLine(text("a"));
  for (int i = 0; i < 50; ++i) r.t->handleLine("garbage");
  EXPECT_EQ(logs.count("ALARM"), 0);
  // Fifty unparseable lines in a turn leave the state as the answer set it.
  EXPECT_EQ(r.t->currentWorkState(), "writing");
}

TEST(TailLines, CallbacksThatThrowLeaveTheStateStanding) {
  recordedTail r;
  // Both callbacks throw, one a standard exception and one a plain int.
  r.t->onTurnBoundary = [](bool) { throw std::runtime_error("lease down"); };
  r.t->onWorkState = [](const std::string&) { throw 7; };
  // The end_turn answer opens and closes a turn, so "b" opens a second turn whose frame index is
  // again 0.
  r.t->handleLine(text("a", "end_turn"));
  r.t->handleLine(text("b"));
  EXPECT_EQ(r.t->currentWorkState(), "writing");
  EXPECT_TRUE(r.t->isTurnOpen());
  // The throwing callbacks add no entries; only the recorder's frame entries remain.
  EXPECT_EQ(r.events, (Events{"frame text_delta#0 a", "frame text_delta#0 b"}));
}

TEST(TailLines, HugeAndDeepLinesAreReadWithoutHarm) {
  logCapture logs;
  recordedTail r;
  r.t->handleLine(text("a"));
  // A tool result of 5 MiB is one frame with a short summary.
  r.t->handleLine(toolResult(std::string(5 << 20, 'x')));
  // 23 characters: the 20-character "frame tool_result#1 " prefix and the first three of the
  // summary.
  ASSERT_EQ(r.events.back().substr(0, 23), "frame tool_result#1 xxx");
  // At most 103 characters: the 20-character prefix and up to 83 for the summary.
  EXPECT_LE(r.events.back().size(), 20 + 80 + 3u);
  // Nesting far deeper than any record is refused as unreadable, even in a
  // line that would otherwise be a frame.
  std::string deep = text("deep");
  // Inserts a key "x" before the record's closing brace, holding 100000 nested arrays.
  deep.insert(deep.size() - 1, ",\"x\":" + std::string(100000, '[') + std::string(100000, ']'));
  const Events before = r.events;
  // The 5 MiB line parsed, so no parse error has been logged yet.
  EXPECT_EQ(logs.count("turn_event_tail: parse error on line"), 0);
  r.t->handleLine(deep);
  EXPECT_EQ(r.events, before);
  EXPECT_EQ(logs.count("turn_event_tail: parse error on line, suppressing further logs"), 1);
  // The refused line leaves the work state unchanged.
  EXPECT_EQ(r.t->currentWorkState(), "writing");
  // The same line without the nesting is read.
  r.t->handleLine(text("deep"));
  // Index 2 continues from the tool result's #1: the deep line made no frame and took no index.
  EXPECT_EQ(r.events.back(), "frame text_delta#2 deep");
}

}  // namespace
}  // namespace vostrel::proxy::tail
