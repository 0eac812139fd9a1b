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
#include "base/tasks.h"
#include "base/watch.h"
#include "proxy/tail/background.h"
#include "proxy/tail/cues.h"
#include "proxy/tail/sink.h"
#include "proxystatus/telemetry.h"

namespace vostrel::proxy::tail {

// Namespace-level so tests can shorten it. An open turn without a frame for
// this long is closed: VOSTREL_ORACLE_STALE_MS (proxy loadSettings), default
// 1m30s.
inline constexpr std::chrono::milliseconds kStaleClose{90000};
extern std::chrono::milliseconds staleClose;

// "/Users/a/my.proj" -> "-Users-a-my-proj": Claude Code's folder name for a
// project directory.
std::string projectDirToSlug(std::string_view dir);

class turnEventTail {
 public:
  using textFn = std::function<std::string()>;

  // Reads its settings from the environment; starts nothing. The loop's
  // context derives from root: its cancel stops the loop.
  turnEventTail(std::string base, textFn getToken, textFn getAgent, textFn getThreadID,
                base::Context root = base::Context::Background());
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
  // What goes out of the tail; never null.
  std::shared_ptr<tailSink> sink = std::make_shared<tailSink>();

  // Settings, fixed before start (tests shorten them).
  std::string projectsRoot;   // ~/.claude/projects
  std::string projectDir;     // CLAUDE_PROJECT_DIR, else the working directory
  std::string sessionIDOvr;   // CLAUDE_CODE_SESSION_ID: follow that transcript only
  bool debug = false;         // VOSTREL_TAIL_DEBUG=1
  Clock::duration stuck = std::chrono::seconds(45);
  Clock::duration speculativeStuck = std::chrono::seconds(20);
  std::int64_t driftLines = 20;
  Clock::duration drainPoll = std::chrono::milliseconds(200);
  Clock::duration resolveEvery = std::chrono::seconds(2);
  std::int64_t rescanCap = 1 << 20;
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
  void resolveAndWatch();
  // The newest transcript of the project (or the fixed session's), or empty.
  std::string tryResolveJsonl() const;
  void swapJsonl(const std::string& path);
  void drainAppends();
  // Flushes the pending worker summary when its time has come on the tail's
  // clock; returns when the next flush is due (nullopt while none is armed).
  std::optional<Clock::time_point> flushWorkerIfDue();
  // One live line.
  void handleLine(std::string_view raw);
  // Gives up the background tasks older than bgTaskCap (every 2 s).
  void sweepBackground();
  // Sets the session id without following a file (tests).
  void setSessionID(std::string id);

  // --- What the loop holds, read on its thread (tests).
  bool turnInFlight() const { return !currentTurn_.empty(); }
  const std::string& currentTurn() const { return currentTurn_; }
  // Channels named in calls of this server's tools during the open turn, and
  // the last one named (kept across turns).
  const std::set<std::string>& touched() const { return touched_; }
  const std::string& lastTouched() const { return lastTouched_; }
  const std::string& currentPath() const { return currentPath_; }
  std::int64_t offset() const { return offset_; }
  // Bytes read from transcripts so far, replays included.
  std::uint64_t bytesRead() const { return bytesRead_; }
  // Background tasks launched and not yet completed, and the update ids
  // reported delivered and not yet read; both forgotten when another
  // transcript is followed.
  const backgroundTasks& background() const { return background_; }
  const queueReceipts& receipts() const { return receipts_; }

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

  Clock::time_point clock() const;
  void loop(base::Context ctx);
  void teardown();
  // One line of a replay: it moves the turn and work state only.
  void replayLine(std::string_view raw);
  // The frames of one decoded line; updates the turn state.
  std::vector<parsedFrame> parseLine(const transcriptLine& line);

  // Turn and work state.
  void openTurn();
  void fireTurnBoundary(bool open, std::string_view reason);
  void setWork(std::string_view state);
  void setWorkReason(std::string reason);
  void setWorkInternal(std::string_view state);
  // "background" while background tasks are outstanding, else "stopped".
  std::string_view closeWorkValue() const;
  std::string agentHandle() const;
  // Text that may carry completion notices of background tasks: a whole
  // queue-operation line, or the text of new user input. When the last task
  // is done and no turn is open, an agent in "background" is "stopped".
  void backgroundCompletions(std::string_view text);
  bool settlesToStopped() const;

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
  backgroundTasks background_;
  queueReceipts receipts_;

  // Shared state.
  mutable std::mutex mu_;
  std::string sessionID_;
  std::string workState_;
  bool turnOpen_ = false;
  std::string workReason_;
  bool started_ = false;
  const base::Context root_;
  // The loop's task; made by start.
  std::optional<base::TaskSet> tasks_;
};

}  // namespace vostrel::proxy::tail
