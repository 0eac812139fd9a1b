// Getting the startup instruction into Claude Code's input box, submitted,
// and proving from the pane that the agent began its turn.
//
// tmux is the only channel: keys go in with send-keys and the only feedback
// is the pane's text. Typed text can be lost, collapsed into a paste chip,
// left unsubmitted, or overtaken by a message the agent received through its
// channel first; the loop below copes with each.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "spawn/session.h"

namespace vostrel::spawn {

// Result codes of submitStartupTurn.
inline constexpr int kTurnSwallowed = 0;  // no turn started within the budget
inline constexpr int kTurnLanded = 1;     // a turn started and the text left the box
inline constexpr int kTurnWithdrawn = 2;  // already mid-turn: the text was cleared unsent
inline constexpr int kTurnClaudeEnded = 3;  // claude ended, or its session did, before a turn started

// Asked with every capture the watching takes, and with each capture that
// fails while the text is typed or cleared: true when the launch is over
// (claude has ended, or its tmux session has), which ends the submission.
using LaunchOver = std::function<bool(const TmuxOutput& capture)>;

// Types, submits and watches until a turn has visibly started. land bounds
// the watching from the first successful typing; hardCap bounds it from the
// start while the text has never been typed. over, when given, ends it with
// kTurnClaudeEnded.
int submitStartupTurn(const base::Context& ctx, std::string_view session, std::string_view text,
                      std::chrono::nanoseconds land, std::chrono::nanoseconds hardCap, const LaunchOver& over = {});

// landFloor, or (when extended and ctx has a deadline) the time left less
// landMargin when that is larger.
std::chrono::nanoseconds effectiveLandBudget(const base::Context& ctx, bool extended);

// Types text with every "@" followed by Escape, so Claude Code's file picker
// that "@" opens never swallows the next key.
void typeSegments(const base::Context& ctx, std::string_view session, std::string_view text);
// Types text and verifies it reached the pane; up to typeAttempts tries.
// A failed capture for which over says true ends it (false).
bool typeIntoPane(const base::Context& ctx, std::string_view session, std::string_view text,
                  const LaunchOver& over = {});
// Presses Enter until the text leaves the prompt line, up to enterAttempts.
void fireEnter(const base::Context& ctx, std::string_view session, std::string_view text);
// typeIntoPane, then fireEnter when typing was verified.
bool submitToPane(const base::Context& ctx, std::string_view session, std::string_view text,
                  const LaunchOver& over = {});
// Presses C-u until the box shows the same text twice in a row, free of ours,
// or a failed capture for which over says true.
void clearComposer(const base::Context& ctx, std::string_view session, std::string_view text,
                   const LaunchOver& over = {});

}  // namespace vostrel::spawn
