// The transcript tail: follows the transcript Claude Code writes for this
// agent's session (~/.claude/projects/<slug>/<session id>.jsonl, one JSON
// object per line), reads every appended line once, and keeps the turn and
// work state that the presence lease reports.
//
// One loop thread owns the file, the parsing state and the turn state; file
// notices and timers only wake it. Other threads read the shared state
// (session id, work state and reason, turn flag) through the four getters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/watch.h"
#include "proxystatus/telemetry.h"

namespace vostrel::proxy::tail {

using base::Json;
using Clock = base::SteadyClock;

// The tail's log lines: "[vostrel-proxy] turn_event_tail: ...".
extern const base::Logger tlog;

// A value from outside (a path, a session id, a handle) in a log line:
// control bytes escaped, cut to a bounded length.
std::string logText(std::string_view s);

// Frame kinds.
inline constexpr std::string_view kUserTurn = "user_turn";
inline constexpr std::string_view kToolUse = "tool_use";
inline constexpr std::string_view kToolResult = "tool_result";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kTextDelta = "text_delta";
inline constexpr std::string_view kTurnComplete = "turn_complete";
inline constexpr std::string_view kError = "error";
bool isKnownFrameKind(std::string_view kind);
// Every known kind is also buffered as a worker summary.
bool isWorkerFrameKind(std::string_view kind);

// The work state a frame of this kind sets; empty for none.
std::string_view workStateForFrame(std::string_view kind);
// "thinking", "writing" and "background": the agent is busy.
bool isActiveWork(std::string_view state);

// "/Users/a/my.proj" -> "-Users-a-my-proj": Claude Code's folder name for a
// project directory.
std::string projectDirToSlug(std::string_view dir);

// One line as the tail reads it: its bytes, and the same bytes decoded once.
// Both are valid only while the line is being handled.
struct transcriptLine {
  std::string_view raw;      // without surrounding white space
  const Json* record;        // the decoded object; null when the line is not a JSON object
};

// One thing that happened, made from a transcript line.
struct parsedFrame {
  std::string_view kind;     // one of the kinds above
  std::int64_t turnSeq = 0;  // position in its turn, from 0
  std::string turnID;
  std::string summary;
  std::string ts;            // the line's "timestamp", unchanged
  // The whole line, or a fixed synthetic object; it points into the line (or
  // at a constant), so a consumer that keeps it copies it.
  std::string_view payload;
  std::int64_t degraded = 0; // narration frames: consecutive empty summaries
};

// Where the tail's own readers of a line are called: background tasks,
// queued notifications, channel cues and the reasons of API errors. The
// tail sets each to its reader; tests may replace any of them. An unset one
// does nothing (a cue then never opens a turn, an error has no reason).
struct tailHooks {
  // A live queue-operation record.
  std::function<void(const transcriptLine&)> queueOperation;
  // A user record whose first block is a tool result (live or replayed).
  std::function<void(const Json& record)> backgroundLaunches;
  // Text that may carry completion notices of background tasks: a whole
  // queue-operation line, or the text of new user input.
  std::function<void(std::string_view text)> backgroundCompletions;
  // Every 2 s, after the transcript was looked for again.
  std::function<void()> sweepBackground;
  // A channel notification's text, while no turn is open: is it addressed
  // to this agent (and so opens a turn)?
  std::function<bool(std::string_view text)> directedCue;
  // The reason attached to an assistant record flagged as an API error.
  std::function<std::string(const Json& record)> errorReason;
};

// Where the tail hands on what goes out of it: the frames of live lines,
// turn events, receipts and skill usages, and the narration summaries its
// frames show. Every call comes on the loop's thread and carries what the
// receiver needs, so that a receiver never reads back into the tail. A replay
// hands on nothing but narration summaries. The base receives nothing (its
// narration summary is empty).
class tailSink {
 public:
  virtual ~tailSink() = default;
  // The summary of a thinking or text block's text; empty means none.
  virtual std::string narrationSummary(std::string_view /*text*/) { return ""; }
  // Every frame of a live line, in order (the worker summary), with the
  // channels named in calls of this server's tools during the open turn and
  // the last one named (kept across turns), at now on the tail's clock.
  virtual void workerFrame(const parsedFrame& /*frame*/, const std::set<std::string>& /*touched*/,
                           const std::string& /*lastTouched*/, Clock::time_point /*now*/) {}
  // The pending worker summary: when its flush is due (nullopt while none
  // is armed), and the flush, which the loop runs then and when it ends,
  // with the session then followed.
  virtual std::optional<Clock::time_point> workerFlushDue() const { return std::nullopt; }
  virtual void flushWorker(const std::string& /*sessionID*/) {}
  // Another transcript file is followed.
  virtual void fileSwitched() {}
  // One turn event per frame of a live line, while a DM thread is active.
  virtual void turnEvent(const std::string& /*threadID*/, const parsedFrame& /*frame*/) {}
  // The agent called the "Skill" tool (live lines only).
  virtual void skillUsage(const std::string& /*name*/, const std::string& /*scope*/) {}
  // A channel notification of this proxy entered Claude Code's input queue
  // (kind "delivered") or was taken up from it ("read"); live lines only.
  virtual void receipt(const std::string& /*updateID*/, const std::string& /*kind*/) {}
};

class turnEventTail {
 public:
  using textFn = std::function<std::string()>;

  // Reads its settings from the environment; starts nothing.
  turnEventTail(std::string base, textFn getToken, textFn getAgent, textFn getThreadID);
  // Stops and joins the loop (the proxy never does; tests do).
  ~turnEventTail();
  turnEventTail(const turnEventTail&) = delete;
  turnEventTail& operator=(const turnEventTail&) = delete;

  // Wiring, set before start and never changed afterwards.
  const std::string base;
  const textFn getToken;
  const textFn getAgent;
  const textFn getThreadID;
  std::function<void(bool open)> onTurnBoundary;
  std::function<void(const std::string& state)> onWorkState;
  std::function<void(const std::string& oldSessionID)> onSessionSwap;
  // Counters shared with the lease: the tail counts the turns it closed on
  // an end-of-turn answer.
  std::shared_ptr<proxystatus::proxyTelemetry> tel;
  tailHooks hooks;
  // What goes out of the tail; never null.
  std::shared_ptr<tailSink> sink = std::make_shared<tailSink>();

  // Settings, fixed before start (tests shorten them).
  std::string projectsRoot;   // ~/.claude/projects
  std::string projectDir;     // CLAUDE_PROJECT_DIR, else the working directory
  std::string sessionIDOvr;   // CLAUDE_CODE_SESSION_ID: follow that transcript only
  bool debug = false;         // VOSTREL_TAIL_DEBUG=1
  Clock::duration staleClose = std::chrono::seconds(90);
  Clock::duration stuck = std::chrono::seconds(45);
  Clock::duration speculativeStuck = std::chrono::seconds(20);
  std::int64_t driftLines = 20;
  Clock::duration drainPoll = std::chrono::milliseconds(200);
  Clock::duration resolveEvery = std::chrono::seconds(2);
  std::int64_t rescanCap = 1 << 20;
  // A background task without a completion notice for longer than this is
  // given up (VOSTREL_BG_TASK_CAP_MS).
  Clock::duration bgTaskCap = std::chrono::hours(1);
  // The most one read takes from the file.
  std::size_t readChunk = 8 << 20;
  // A line longer than this is skipped as unreadable instead of being kept
  // in memory whole.
  std::size_t maxLine = std::size_t{64} << 20;
  // Texts inside a line are read up to this many bytes: summaries and
  // markers are at their start.
  std::size_t longText = 1 << 20;
  // After a line at least this long the memory it took is handed back to the
  // system (releaseFreeMemory), as the MCP server does after a large answer.
  std::size_t releaseAfter = 1 << 20;
  std::function<void()> releaseFreeMemory = base::ReleaseFreeMemory;

  // Starts the loop on a thread of its own; a second call does nothing.
  void start();

  // Shared state, safe from any thread.
  std::string resolvedSessionID() const;
  std::string currentWorkState() const;
  std::string currentWorkReason() const;
  bool isTurnOpen() const;

  // --- The loop's operations: loop thread only. Tests call them directly on
  // a tail that was not started.
  Clock::time_point clock() const;
  void resolveAndWatch();
  // The newest transcript of the project (or the fixed session's), or empty.
  std::string tryResolveJsonl() const;
  void swapJsonl(const std::string& path);
  void drainAppends();
  // Flushes the pending worker summary when its time has come on clock();
  // returns when the next flush is due (nullopt while none is armed).
  std::optional<Clock::time_point> flushWorkerIfDue();
  void teardown();
  // One live line, and one line of a replay.
  void handleLine(std::string_view raw);
  void replayLine(std::string_view raw);
  // The frames of one decoded line; updates the turn state.
  std::vector<parsedFrame> parseLine(const transcriptLine& line);

  // Turn and work state (loop thread).
  void openTurn();
  void fireTurnBoundary(bool open, std::string_view reason);
  void setWork(std::string_view state);
  void setWorkReason(std::string reason);
  void setWorkInternal(std::string_view state);
  void setSessionID(std::string id);
  bool turnInFlight() const { return !currentTurn_.empty(); }
  const std::string& currentTurn() const { return currentTurn_; }
  // "background" while background tasks are outstanding, else "stopped".
  std::string_view closeWorkValue() const;
  std::string agentHandle() const;
  // Channels named in calls of this server's tools during the open turn, and
  // the last one named (kept across turns).
  const std::set<std::string>& touched() const { return touched_; }
  const std::string& lastTouched() const { return lastTouched_; }
  bool replaying() const { return replaying_; }
  const std::string& currentPath() const { return currentPath_; }
  std::int64_t offset() const { return offset_; }
  // Bytes read from transcripts so far, replays included.
  std::uint64_t bytesRead() const { return bytesRead_; }

  // Background tasks launched and not yet completed, with their launch
  // times; forgotten when another transcript is followed.
  std::map<std::string, Clock::time_point> bgTasks;
  // Update ids reported delivered and not yet read; forgotten likewise.
  std::vector<std::string> outstanding;

 private:
  struct narrationState {
    std::string lastKnown;
    std::int64_t degraded = 0;
    // The summary to show and its count of consecutive empty ones.
    std::pair<std::string, std::int64_t> observe(std::string_view kind, std::string summary);
    void reset() {
      lastKnown.clear();
      degraded = 0;
    }
  };

  void loop(base::Context ctx);
  void rescanTail(std::int64_t size);
  bool replacedUnderUs(const std::string& path) const;
  void closeFile();
  // Splits partial_ from scanned_ on and hands each complete line on.
  void consumeLines();
  // The work state of a line's frames; the frames move the silence clock.
  void applyFrames(const std::vector<parsedFrame>& frames);
  void noteToolUse(const Json& record);
  void noteUnrecognizedLine();
  void markRecognized();
  void noteParseError();
  std::string newTurnID() const;
  void callGuarded(const char* what, const std::function<void()>& fn) const;
  void lineGuarded(const std::function<void()>& fn);

  // File state.
  std::unique_ptr<base::FileWatcher> watcher_;
  std::string currentPath_;
  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::uint64_t bytesRead_ = 0;
  bool replaying_ = false;
  // Bytes after the last line end: the start of an incomplete line. Bytes
  // before scanned_ are known to hold no line end.
  std::string partial_;
  std::size_t scanned_ = 0;
  // The incomplete line grew past maxLine: its bytes are dropped up to the
  // next line end.
  bool skippingLine_ = false;

  // Turn and line state.
  std::string currentTurn_;
  std::int64_t nextSeq_ = 0;
  Clock::time_point lastFrameAt_{};
  bool parseErrLog_ = false;
  bool turnClosedInLine_ = false;
  bool turnConfirmed_ = false;
  std::int64_t unrecognized_ = 0;
  bool driftAlarmed_ = false;
  narrationState narration_;
  std::set<std::string> touched_;
  std::string lastTouched_;

  // Shared state.
  mutable std::mutex mu_;
  std::string sessionID_;
  std::string workState_;
  bool turnOpen_ = false;
  std::string workReason_;
  bool started_ = false;
  base::Context loopCtx_ = base::Context::Background().WithCancel();
  std::jthread thread_;
};

}  // namespace vostrel::proxy::tail
