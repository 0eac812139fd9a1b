#include "spawn/submit.h"

#include <optional>
#include <string>
#include <thread>

#include "spawn/pane.h"
#include "spawn/timing.h"

namespace vostrel::spawn {

namespace {

using Clock = std::chrono::steady_clock;

// The pauses inside typing, clearing and Enter are plain sleeps: a key
// sequence is never left half-sent because the caller gave up.
void pause(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

std::chrono::nanoseconds effectiveLandBudget(const base::Context& ctx, bool extended) {
  std::chrono::nanoseconds floor = landFloor;
  if (!extended) return floor;
  auto left = ctx.Remaining();
  if (!left) return floor;
  return std::max(floor, *left - std::chrono::nanoseconds(landMargin));
}

void typeSegments(const base::Context& ctx, std::string_view session, std::string_view text) {
  bool first = true;
  while (true) {
    auto at = text.find('@');
    std::string_view segment = text.substr(0, at);
    if (!first) {
      sendLiteral(ctx, session, "@");
      pause(segmentPause);
      sendKey(ctx, session, "Escape");
      pause(segmentPause);
    }
    if (!segment.empty()) sendLiteral(ctx, session, segment);
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
    first = false;
  }
}

bool typeIntoPane(const base::Context& ctx, std::string_view session, std::string_view text,
                  const LaunchOver& over) {
  const std::string tail = typeTailProbe(text);
  const bool manyLines = lineCount(text) > 4;
  for (int attempt = 0; attempt < typeAttempts; ++attempt) {
    TmuxOutput before = capturePane(ctx, session);
    if (attempt > 0) {
      clearComposer(ctx, session, text, over);
      before = capturePane(ctx, session);
    }
    const std::string beforeText = normalizePane(before.output);
    typeSegments(ctx, session, text);
    pause(typeSettle);
    const auto windowEnd = Clock::now() + typeVerifyWindow;
    while (true) {
      TmuxOutput after = capturePane(ctx, session);
      const std::string afterText = normalizePane(after.output);
      if (after.ok()) {
        if (composerText(afterText).find(kPasteChip) != std::string::npos) return true;
        // The tail probe showing up once more than before proves the text
        // arrived; a short text must also sit whole in the box.
        if (!tail.empty() && countOccurrences(afterText, tail) > countOccurrences(beforeText, tail)) {
          if (manyLines || composerHoldsIntact(afterText, text)) return true;
        }
      } else if (over && over(after)) {
        return false;
      }
      if (ctx.Done()) return false;
      if (Clock::now() >= windowEnd) break;
      pause(typeVerifyPoll);
    }
  }
  return false;
}

void clearComposer(const base::Context& ctx, std::string_view session, std::string_view text,
                   const LaunchOver& over) {
  const int presses = 2 * lineCount(text) + 8;
  std::optional<std::string> previous;
  for (int i = 0; i < presses; ++i) {
    sendKey(ctx, session, "C-u");
    pause(clearKeyPause);
    if (ctx.Done()) return;
    TmuxOutput cap = capturePane(ctx, session);
    if (!cap.ok()) {
      if (over && over(cap)) return;
      continue;
    }
    std::string box = composerText(cap.output);
    // Two equal captures in a row, free of the text: the box is as empty as
    // C-u can make it.
    if (previous && box == *previous && !composerHoldsTyped(cap.output, text)) return;
    previous = std::move(box);
  }
}

void fireEnter(const base::Context& ctx, std::string_view session, std::string_view text) {
  const std::string needle = std::string(kPromptGlyph) + " " + std::string(text);
  for (int i = 0; i < enterAttempts; ++i) {
    sendKey(ctx, session, "C-m");
    pause(enterRetryPause);
    TmuxOutput cap = capturePane(ctx, session);
    if (!cap.ok() || cap.output.find(needle) == std::string::npos) return;
  }
}

bool submitToPane(const base::Context& ctx, std::string_view session, std::string_view text,
                  const LaunchOver& over) {
  if (!typeIntoPane(ctx, session, text, over)) return false;
  fireEnter(ctx, session, text);
  return true;
}

int submitStartupTurn(const base::Context& ctx, std::string_view session, std::string_view text,
                      std::chrono::nanoseconds land, std::chrono::nanoseconds hardCap, const LaunchOver& over) {
  bool typed = false;
  std::optional<Clock::time_point> landDeadline;
  const auto hardDeadline = Clock::now() + hardCap;
  for (int attempt = 0;; ++attempt) {
    bool needType = !typed;
    if (attempt > 0 && typed) {
      // The text vanished without a turn: type it again.
      TmuxOutput cap = capturePane(ctx, session);
      if (cap.ok() && composerEmptyIdle(cap.output)) {
        typed = false;
        needType = true;
      } else {
        needType = false;
      }
    }
    if (attempt > 0 && needType) {
      TmuxOutput cap = capturePane(ctx, session);
      if (cap.ok() && composerHoldsIntact(cap.output, text)) {
        // The whole text is there; it only needs Enter.
        typed = true;
        needType = false;
      } else {
        clearComposer(ctx, session, text, over);
      }
    }
    const int baseline = countTurnMarkers(capturePane(ctx, session).output);
    if (needType) {
      typed = submitToPane(ctx, session, text, over);
    } else {
      fireEnter(ctx, session, text);
    }
    if (typed && !landDeadline) landDeadline = Clock::now() + land;

    const auto windowEnd = Clock::now() + evidenceWindow;
    int hits = 0;
    while (true) {
      TmuxOutput cap = capturePane(ctx, session);
      if (cap.ok() && turnEvidenceSince(cap.output, baseline)) {
        if (!composerHoldsTyped(cap.output, text)) return kTurnLanded;
        // A turn runs while our text still waits in the box: the agent was
        // already busy. Seen twice in a row, take the text back unsent.
        if (++hits >= 2) {
          clearComposer(ctx, session, text);
          return kTurnWithdrawn;
        }
      } else {
        hits = 0;
      }
      if (over && over(cap)) return kTurnClaudeEnded;
      if (ctx.Done()) return kTurnSwallowed;
      if (Clock::now() >= windowEnd) break;
      if (!ctx.SleepFor(panePoll)) return kTurnSwallowed;
    }
    if (ctx.Done()) return kTurnSwallowed;
    // The hard cap holds only until the text is first in place.
    const auto deadline = landDeadline ? *landDeadline : hardDeadline;
    if (Clock::now() >= deadline) return kTurnSwallowed;
  }
}

}  // namespace vostrel::spawn
