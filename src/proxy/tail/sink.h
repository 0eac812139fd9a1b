// What the transcript tail reads out of a line and hands on: the frames it
// makes, and the sink that receives what goes out of the tail.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"

namespace vostrel::proxy::tail {

using base::Json;
using Clock = base::SteadyClock;

// The tail's log lines: "[vostrel-proxy] turn_event_tail: ...".
extern const base::Logger tlog;

// Runs fn: whatever it throws ends here, so that one failing step, line or
// consumer stops nothing after it. When log, the failure is logged:
// "turn_event_tail: <what> failed: <cause>", or for a step of the loop
// (step) "turn_event_tail: <what>: <cause>".
void logGuardedFailure(std::string_view what, const char* cause, bool step);
template <class F>
void guarded(std::string_view what, bool log, F&& fn, bool step = false) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (log) logGuardedFailure(what, e.what(), step);
  } catch (...) {
    if (log) logGuardedFailure(what, nullptr, step);
  }
}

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

}  // namespace vostrel::proxy::tail
