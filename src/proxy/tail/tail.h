// The transcript tail: follows the transcript Claude Code writes for this
// agent's session (<Claude Code's projects folder>/<the project's folder
// name>/<session id>.jsonl, claudecode/files.h; one JSON
// object per line), reads every appended line once, and keeps the turn and
// work state that the presence lease reports.
//
// One loop thread owns the file, the parsing state and the turn state; file
// notices and timers only wake it. Other threads read the shared state
// (session id, work state and reason, turn flag) through the four getters.
#pragma once

#include <atomic>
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
#include "claudecode/session_file.h"

namespace vostrel::proxy::tail {

// Namespace-level so tests can shorten it. An open turn without a frame for
// this long is closed: VOSTREL_ORACLE_STALE_MS (proxy loadSettings), default
// 1m30s.
inline constexpr std::chrono::milliseconds kStaleClose{90000};
extern std::chrono::milliseconds staleClose;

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
  // Claude Code's own record of its process (sessions/<pid>.json in its
  // config folder, of the claude process that started this server: its
  // parent, or the nearest ancestor with one when a wrapper script stands
  // between), when it can be trusted: its process lives and is the one it
  // names. nullopt otherwise. It names the session Claude Code writes
  // (which /clear changes) and whether a turn is under way; tests replace it.
  std::function<std::optional<claudecode::ClaudeSessionFile>()> claudeSession;

  // Settings, fixed before start (tests shorten them).
  std::string projectsRoot;   // Claude Code's projects folder (claudecode::ProjectsDir)
  std::string projectDir;     // CLAUDE_PROJECT_DIR, else the working directory
  std::string sessionIDOvr;   // CLAUDE_CODE_SESSION_ID: follow that transcript only
  bool debug = false;         // VOSTREL_TAIL_DEBUG=1
  Clock::duration stuck = std::chrono::seconds(45);
  Clock::duration speculativeStuck = std::chrono::seconds(20);
  std::int64_t driftLines = 20;
  Clock::duration drainPoll = std::chrono::milliseconds(200);
  Clock::duration resolveEvery = std::chrono::seconds(2);
  // Claude Code writes an assistant message only once it has streamed whole,
  // so a turn is silent while the answer streams, however long. Once an open
  // turn has been silent this long its session file is asked whether the
  // turn goes on, and asked again as often while the silence lasts: an
  // Escape shows only there, and reaches the service within two seconds.
  Clock::duration sessionLook = std::chrono::seconds(1);
  // A turn the file calls over ("idle", or "shell" with a background shell
  // left running) is closed only when a second look this much later agrees:
  // the file says "idle" a few milliseconds before the turn's last records
  // reach the transcript, and for a moment between a turn and a queued
  // message.
  Clock::duration idleConfirm = std::chrono::milliseconds(400);
  // A look that cannot read or trust the session file (caught mid-write,
  // /proc unreadable for a moment) is no verdict: the last trusted answer
  // stands this long, though it confirms no end of a turn.
  Clock::duration sessionGrace = std::chrono::seconds(3);
  // While the session file names a session whose transcript does not exist
  // yet, that one file is looked for this often (a stat), so that a turn's
  // first records are read as they land, not together with its last.
  Clock::duration transcriptLook = std::chrono::milliseconds(250);
  // A session the file names, in a turn, whose transcript is nowhere under
  // projectsRoot for this long is reported once: its folder is not where it
  // was looked for.
  Clock::duration missingTranscript = std::chrono::seconds(10);
  // How long a turn the file calls busy (or waiting on the user) may stay
  // silent before the ordinary stuck and stale limits apply again.
  Clock::duration busyTrust = std::chrono::minutes(30);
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

  // Shared state, safe from any thread. While a replay runs they give the
  // state from before it.
  std::string resolvedSessionID() const;
  std::string currentWorkState() const;
  std::string currentWorkReason() const;
  bool isTurnOpen() const;

  // --- The loop's operations: loop thread only. Tests call them directly on
  // a tail that was not started.
  void resolveAndWatch();
  // The folder of the project's transcripts under projectsRoot.
  std::string projectFolder() const;
  // The transcript of the session Claude Code's session file names, else of
  // the fixed session (in the project's folder, else in whichever folder of
  // projectsRoot holds it), else the project's newest transcript; or empty.
  std::string tryResolveJsonl();
  // While the named session's transcript is awaited: a look for that one
  // file, and a resolve once it is there.
  void lookForNamedTranscript();
  // Whether a named session's transcript is awaited; safe from any thread.
  bool awaitingTranscript() const { return awaiting_.load(); }
  // Follows path. A file that did not exist at the tail's previous look at
  // the folder (fresh) holds only records written since: it is read from its
  // first byte as live lines, without a replay.
  void swapJsonl(const std::string& path, bool fresh = false);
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

  // Holds the lease's callbacks while a line (or a look at a silent turn) is
  // handled, and tells the lease once it is: a heartbeat then carries the
  // state as it stands after the line, never a state the line went through.
  class noticeHold {
   public:
    explicit noticeHold(turnEventTail& t);
    ~noticeHold();
    noticeHold(const noticeHold&) = delete;
    noticeHold& operator=(const noticeHold&) = delete;

   private:
    turnEventTail& t_;
  };

  // What the session file said during the open turn's current silence.
  struct silenceLook {
    Clock::time_point frameAt{};  // the lastFrameAt_ the looks belong to
    bool looked = false;
    Clock::time_point lookedAt{};
    std::string status;  // the last answer; empty when none could be read
    // When the file first called the turn over in this silence.
    std::optional<Clock::time_point> endedSince;
  };

  Clock::time_point clock() const;
  void loop(base::Context ctx);
  // The work state and turn flag as the loop has them now, a replay's
  // included.
  std::string liveWorkState() const;
  bool liveTurnOpen() const;
  // hold: the getters give the state as it is now until called again with
  // false.
  void showStateBeforeReplay(bool hold);
  // What one look at the session file gave: the file read now (fresh), else
  // the last trusted one while it is younger than sessionGrace; nullopt
  // when neither.
  struct sessionAnswer {
    std::optional<claudecode::ClaudeSessionFile> file;
    bool fresh = false;
    std::string status() const { return file ? file->status : ""; }
  };
  sessionAnswer askClaude();
  // The session id the followed transcript is named after: the session
  // file's (the last one a trusted file named, whatever a missed look
  // says), else the fixed one; empty means the newest transcript.
  std::string followedID(const sessionAnswer& answer);
  // The transcript of session id: in the project's folder, else in any
  // folder of projectsRoot (claudecode::FindTranscript, run once per
  // session while the file stays where it was found); empty when there is
  // none.
  std::string transcriptOf(const std::string& id);
  std::string resolveFor(const std::string& id);
  // The named session's transcript was not found: wait for it, and say so
  // once when it stays missing through a turn.
  void noteMissingTranscript(const std::string& id, const sessionAnswer& answer);
  // An open turn that has gone silent: ask Claude Code, else the stuck and
  // stale limits.
  void checkSilentTurn();
  // Whether the open transcript was last written before the Claude Code
  // process of the session file (read now) started.
  bool writtenBeforeStart(const sessionAnswer& answer) const;
  // Closes the open turn without a record, as Claude Code's status says it
  // ended: "shell" leaves a background shell running.
  void closeEndedTurn(std::string_view status);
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
  // Reads what was appended up to size and hands on the whole lines.
  void readAppends(std::int64_t size);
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
  // The line being handled is a known record that makes no frame (an
  // interrupt marker outside a turn, a local command's echo): not drift.
  bool lineRecognized_ = false;
  silenceLook look_;
  // The last session file trusted, when it was read, and the last session
  // id a trusted file named.
  std::optional<claudecode::ClaudeSessionFile> trusted_;
  Clock::time_point trustedAt_{};
  std::string namedID_;
  // The named session's transcript, awaited where Claude Code will write it;
  // the session looked for everywhere and not found at the last look.
  std::string awaitedPath_;
  std::atomic<bool> awaiting_{false};
  std::string absentID_;
  // The session whose transcript was last found, and where.
  std::string foundID_;
  std::string foundPath_;
  // A named session without a transcript during a turn: since when, and the
  // sessions already reported.
  std::string missingID_;
  std::optional<Clock::time_point> missingSince_;
  std::set<std::string> reportedMissing_;
  // The silence limits marked the turn stuck; the state before.
  bool stuckBySilence_ = false;
  std::string stateBeforeStuck_;
  // Transcript names in the folder at the previous look, once there was one.
  std::set<std::string> namesAtLastLook_;
  bool lookedOnce_ = false;
  // Lease notices held: how deep, whether a boundary passed, and the work
  // state when the hold began.
  int holdDepth_ = 0;
  bool boundaryHeld_ = false;
  std::string stateBeforeHold_;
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
  struct shownState {
    std::string workState, workReason;
    bool turnOpen = false;
  };
  std::optional<shownState> beforeReplay_;
  bool started_ = false;
  const base::Context root_;
  // The loop's task; made by start.
  std::optional<base::TaskSet> tasks_;
};

}  // namespace vostrel::proxy::tail
