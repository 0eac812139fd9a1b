// Transcript lines: frames, turn boundaries and the work state.
#include <algorithm>
#include <array>
#include <tuple>

#include "base/crypto.h"
#include "base/strings.h"
#include "proxy/tail/background.h"
#include "proxy/tail/cues.h"
#include "proxy/tail/record.h"
#include "proxy/tail/tail.h"

namespace vostrel::proxy::tail {

namespace {

constexpr std::array kKnownKinds{kUserTurn, kToolUse,  kToolResult,    kThinking,
                                 kSubagent, kTextDelta, kTurnComplete, kError};

// The two synthetic payloads of a turn closed by what came after it.
constexpr std::string_view kSynthNewUserInput = R"({"synth":"new_user_input"})";
constexpr std::string_view kSynthSessionReinit = R"({"synth":"session_reinit"})";

bool isNarrationKind(std::string_view kind) { return kind == kThinking || kind == kTextDelta; }

std::string_view narrationFallback(std::string_view kind) {
  return kind == kThinking ? "thinking…" : "responding…";
}

// Claude Code's notes that the user stopped the turn (Escape): during or
// right after a tool call, or while an answer streamed.
bool isInterruptMarker(std::string_view text) {
  text = base::TrimSpaceView(text);
  return text == "[Request interrupted by user for tool use]" || text == "[Request interrupted by user]";
}

// A user record that was never meant for the model: the echo of a command
// Claude Code ran itself (/clear starts the new transcript with one) and the
// context notes it adds to such echoes.
bool isLocalRecord(const Json& record) {
  const Json* meta = member(record, "isMeta");
  if (meta != nullptr && meta->is_boolean() && meta->get<bool>()) return true;
  return jsonString(record, "rowSource") == "local";
}

// Whether a line that made no frame may show that the transcript format
// drifted: a line that is no record, or a record of a type the tail reads.
// Claude Code writes ever more records that say nothing of a turn (modes,
// attachments, logs of its API requests, ...): those are not drift.
bool mayShowDrift(const Json* record) {
  if (record == nullptr) return true;
  const Json* type = member(*record, "type");
  if (type == nullptr || !type->is_string()) return true;
  const auto& t = type->get_ref<const std::string&>();
  return t == "user" || t == "assistant" || t == "system" || t == "result";
}

}  // namespace

bool isKnownFrameKind(std::string_view kind) {
  return std::find(kKnownKinds.begin(), kKnownKinds.end(), kind) != kKnownKinds.end();
}

bool isWorkerFrameKind(std::string_view kind) { return isKnownFrameKind(kind); }

std::string_view workStateForFrame(std::string_view kind) {
  if (kind == kToolUse || kind == kToolResult || kind == kTextDelta) return "writing";
  if (kind == kThinking) return "thinking";
  if (kind == kTurnComplete || kind == kError) return "stopped";
  return "";
}

bool isActiveWork(std::string_view state) {
  return state == "thinking" || state == "writing" || state == "background";
}

std::pair<std::string, std::int64_t> turnEventTail::narrationState::observe(std::string_view kind,
                                                                            std::string summary) {
  if (!summary.empty()) {
    lastKnown = summary;
    degraded = 0;
    return {std::move(summary), 0};
  }
  ++degraded;
  if (!lastKnown.empty()) return {lastKnown, degraded};
  return {std::string(narrationFallback(kind)), degraded};
}

// --- Work and turn state.

turnEventTail::noticeHold::noticeHold(turnEventTail& t) : t_(t) {
  if (t_.holdDepth_++ > 0) return;
  t_.boundaryHeld_ = false;
  t_.stateBeforeHold_ = t_.liveWorkState();
}

turnEventTail::noticeHold::~noticeHold() {
  if (--t_.holdDepth_ > 0 || t_.replaying_) return;
  // Each callback takes the state as it stands now.
  guarded("lease notice", t_.debug, [&] {
    if (t_.boundaryHeld_ && t_.onTurnBoundary) {
      bool open = t_.liveTurnOpen();
      guarded("turn-boundary callback", t_.debug, [&] { t_.onTurnBoundary(open); });
    }
    std::string state = t_.liveWorkState();
    if (!state.empty() && state != t_.stateBeforeHold_ && t_.onWorkState) {
      guarded("work-state callback", t_.debug, [&] { t_.onWorkState(state); });
    }
  });
}

void turnEventTail::setWork(std::string_view state) {
  if (state.empty()) return;
  {
    std::lock_guard g(mu_);
    if (workState_ == state) return;
    workState_ = state;
    if (state != "errored") workReason_.clear();
  }
  if (onWorkState && !replaying_ && holdDepth_ == 0) {
    std::string s(state);
    guarded("work-state callback", debug, [&] { onWorkState(s); });
  }
}

void turnEventTail::setWorkReason(std::string reason) {
  std::lock_guard g(mu_);
  workReason_ = std::move(reason);
}

void turnEventTail::setWorkInternal(std::string_view state) {
  std::lock_guard g(mu_);
  workState_ = state;
}

std::string_view turnEventTail::closeWorkValue() const { return background_.empty() ? "stopped" : "background"; }

// --- Background tasks.

bool turnEventTail::settlesToStopped() const {
  // Once no turn is open and the last task is gone, an agent waiting on its
  // background work has stopped.
  return background_.empty() && !turnInFlight() && liveWorkState() == "background";
}

void turnEventTail::backgroundCompletions(std::string_view text) {
  if (background_.clearCompleted(text) > 0 && settlesToStopped()) setWork("stopped");
}

void turnEventTail::sweepBackground() {
  if (background_.empty()) return;
  if (background_.dropOverdue(clock(), bgTaskCap) == 0 || !settlesToStopped()) return;
  setWork("stopped");
  setWorkReason("bg task overdue");
}

std::string turnEventTail::agentHandle() const {
  std::string agent;
  guarded("agent source", debug, [&] { agent = getAgent ? getAgent() : ""; });
  return agent;
}

std::string turnEventTail::newTurnID() const { return "turn_" + base::HexEncode(base::RandomBytes(6)); }

void turnEventTail::openTurn() {
  currentTurn_ = newTurnID();
  nextSeq_ = 0;
  touched_.clear();
  turnConfirmed_ = false;
  lastFrameAt_ = clock();
  fireTurnBoundary(true, "");
  setWork("thinking");
}

void turnEventTail::fireTurnBoundary(bool open, std::string_view reason) {
  {
    std::lock_guard g(mu_);
    turnOpen_ = open;
  }
  if (!open) {
    turnClosedInLine_ = true;
    setWork(reason);
    if (reason == "stopped" || reason == "background") narration_.reset();
  }
  if (holdDepth_ > 0) {
    boundaryHeld_ = true;
  } else if (onTurnBoundary && !replaying_) {
    guarded("turn-boundary callback", debug, [&] { onTurnBoundary(open); });
  }
}

// --- Lines.

void turnEventTail::markRecognized() {
  unrecognized_ = 0;
  driftAlarmed_ = false;
}

void turnEventTail::noteParseError() {
  if (parseErrLog_) return;
  parseErrLog_ = true;
  tlog.Print("turn_event_tail: parse error on line, suppressing further logs");
}

void turnEventTail::noteUnrecognizedLine() {
  if (driftLines <= 0) return;
  ++unrecognized_;
  if (driftAlarmed_ || unrecognized_ < driftLines) return;
  // Outside a turn the count keeps growing: the alarm fires on the next such
  // line inside one.
  if (!turnInFlight()) return;
  driftAlarmed_ = true;
  std::string agent = agentHandle();
  std::string session = resolvedSessionID();
  tlog.Printf(
      "[vsr697-drift] ALARM agent={} session={} read {} consecutive UNPARSEABLE jsonl lines while a turn is in "
      "flight — Claude Code jsonl format may have drifted; work_state forced to '{}' (honest), never idle. "
      "Update turn_event_tail parseLine.",
      base::LogValue(agent), base::LogValue(session), unrecognized_, "stuck");
  setWork("stuck");
}

void turnEventTail::handleLine(std::string_view raw) {
  auto parsed = decodeRecord(raw, longText);
  const Json* record = parsed && parsed->is_object() ? &*parsed : nullptr;
  transcriptLine line{raw, record};

  if (record != nullptr && jsonString(*record, "type") == "queue-operation") {
    receipts_.handle(*record, *sink, debug, [this] { return agentHandle(); });
    noticeHold hold(*this);
    backgroundCompletions(raw);
    markRecognized();
    return;
  }

  std::vector<parsedFrame> frames;
  {
    // The lease hears of the line once it is handled.
    noticeHold hold(*this);
    turnClosedInLine_ = false;
    lineRecognized_ = false;
    frames = parseLine(line);
    if (frames.empty()) {
      if (lineRecognized_) {
        markRecognized();
      } else if (mayShowDrift(record)) {
        noteUnrecognizedLine();
      }
      return;
    }
    markRecognized();
    applyFrames(frames);
  }
  const Clock::time_point now = clock();
  for (const auto& f : frames) {
    if (isWorkerFrameKind(f.kind)) sink->workerFrame(f, touched_, lastTouched_, now);
  }
  // Turn events travel only while a direct-message thread is active.
  std::string thread;
  guarded("thread source", debug, [&] { thread = getThreadID ? getThreadID() : ""; });
  if (thread.empty()) return;
  for (const auto& f : frames) sink->turnEvent(thread, f);
}

void turnEventTail::replayLine(std::string_view raw) {
  auto parsed = decodeRecord(raw, longText);
  const Json* record = parsed && parsed->is_object() ? &*parsed : nullptr;
  turnClosedInLine_ = false;
  lineRecognized_ = false;
  std::vector<parsedFrame> frames = parseLine(transcriptLine{raw, record});
  if (!frames.empty()) applyFrames(frames);
}

void turnEventTail::applyFrames(const std::vector<parsedFrame>& frames) {
  lastFrameAt_ = clock();
  // A line that closed the turn keeps the state the closing set.
  if (turnClosedInLine_) return;
  bool active = false;
  for (const auto& f : frames) {
    auto state = workStateForFrame(f.kind);
    setWork(state);
    active = active || isActiveWork(state);
  }
  // Real work confirms the open turn.
  if (active && turnInFlight()) turnConfirmed_ = true;
}

void turnEventTail::noteToolUse(const Json& record) {
  const Json* block = assistantFirstContent(record);
  if (block == nullptr) return;
  std::string name = jsonString(*block, "name");
  const Json* input = member(*block, "input");
  static const Json kNone;
  const Json& in = input != nullptr ? *input : kNone;
  if (name == "Skill") {
    std::string skill = jsonString(in, "skill");
    if (skill.empty()) skill = jsonString(in, "name");
    // A replay reports nothing to the service.
    if (!skill.empty() && !replaying_) sink->skillUsage(skill, "global");
  }
  if (name.find("vostrel") != std::string::npos) {
    std::string channel = base::TrimSpace(jsonString(in, "channel"));
    if (!channel.empty()) {
      touched_.insert(channel);
      lastTouched_ = channel;
    }
  }
}

std::vector<parsedFrame> turnEventTail::parseLine(const transcriptLine& line) {
  std::vector<parsedFrame> frames;
  if (line.record == nullptr) {
    noteParseError();
    return frames;
  }
  const Json& rec = *line.record;
  std::string type = jsonString(rec, "type");
  std::string ts = jsonString(rec, "timestamp");

  // A frame of the open turn, or nothing outside one. closes: the frame ends
  // the turn (a result record, or an answer that ends the turn).
  auto emit = [&](std::string_view kind, std::string summary, std::int64_t degraded, bool closes,
                  bool endTurnAnswer) {
    if (!isKnownFrameKind(kind) || !turnInFlight()) return;
    parsedFrame f{kind, nextSeq_++, currentTurn_, std::move(summary), ts, line.raw, degraded};
    if (closes) {
      currentTurn_.clear();
      nextSeq_ = 0;
      fireTurnBoundary(false, closeWorkValue());
      if (endTurnAnswer) proxystatus::recordInv2Close(tel.get());
    }
    frames.push_back(std::move(f));
  };
  // Closes the open turn because something new began; returns the closing
  // frame of the old turn.
  auto closeForNew = [&](std::string_view summary, std::string_view payload) {
    parsedFrame f{kTurnComplete, nextSeq_, currentTurn_, std::string(summary), ts, payload, 0};
    currentTurn_.clear();
    nextSeq_ = 0;
    fireTurnBoundary(false, closeWorkValue());
    return f;
  };

  if (type == "user") {
    if (auto tool = decodeUser(rec); tool.found) {
      background_.noteLaunches(rec, clock());
      emit(kToolResult, std::move(tool.summary), 0, false, false);
      return frames;
    }
    std::string text = userMessageText(rec);
    if (text.find("<channel source=") != std::string::npos) {
      if (!turnInFlight() && isDirectedChannelCue(text, agentHandle())) openTurn();
      return frames;
    }
    if (isInterruptMarker(text)) {
      // The user stopped the turn: it ends here, and nothing new begins.
      lineRecognized_ = true;
      emit(kTurnComplete, "turn interrupted", 0, true, false);
      return frames;
    }
    if (isLocalRecord(rec)) {
      lineRecognized_ = true;
      backgroundCompletions(text);
      return frames;
    }
    // New user input.
    backgroundCompletions(text);
    if (turnInFlight()) {
      parsedFrame closing = closeForNew("turn complete (synth: new user input)", kSynthNewUserInput);
      openTurn();
      frames.push_back(std::move(closing));
      return frames;
    }
    openTurn();
    return frames;
  }

  if (type == "result") {
    std::string subtype = jsonString(rec, "subtype");
    if (base::HasPrefix(subtype, "error")) {
      emit(kError, subtype, 0, true, false);
    } else {
      emit(kTurnComplete, "turn complete", 0, true, false);
    }
    return frames;
  }

  if (type == "system") {
    if (jsonString(rec, "subtype") != "init") return frames;
    if (turnInFlight()) frames.push_back(closeForNew("turn complete (synth: session reinit)", kSynthSessionReinit));
    openTurn();
    emit(kUserTurn, "turn start", 0, false, false);
    return frames;
  }

  if (type == "assistant") {
    const Json* flag = member(rec, "isApiErrorMessage");
    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      setWorkReason(reasonForSyntheticError(rec));
      bool wasOpen = turnInFlight();
      parsedFrame f{kError, nextSeq_, currentTurn_, "api error", ts, line.raw, 0};
      currentTurn_.clear();
      nextSeq_ = 0;
      fireTurnBoundary(false, "errored");
      if (wasOpen) frames.push_back(std::move(f));
      return frames;
    }
    assistantBlock block = decodeAssistant(rec);
    if (!block.found) return frames;
    if (!turnInFlight()) openTurn();
    std::string summary = std::move(block.text);
    std::int64_t degraded = 0;
    if (isNarrationKind(block.kind)) {
      std::string made = sink->narrationSummary(summary);
      std::tie(summary, degraded) = narration_.observe(block.kind, std::move(made));
    }
    if (block.kind == kToolUse) noteToolUse(rec);
    bool endsTurn = block.kind == kTextDelta && assistantStopReason(rec) == "end_turn";
    emit(block.kind, std::move(summary), degraded, endsTurn, endsTurn);
    return frames;
  }
  return frames;
}

}  // namespace vostrel::proxy::tail
