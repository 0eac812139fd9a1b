// Timing settings of session control: how long the launch waits for each
// screen of Claude Code and how the startup turn is typed and watched. Fixed
// defaults; tests shorten them. settleGap lives with the tmux probes in
// session.h.
#pragma once

#include <chrono>

namespace vostrel::spawn {

using std::chrono::milliseconds;

// Pause after the session is created, before the command line is typed.
inline milliseconds postCreateSettle{1000};
// Past that pause, how long the launch waits at most for a shell that has
// drawn nothing yet before it types anyway.
inline milliseconds shellDrawWait{5000};
// Budget for Claude Code's input prompt to appear.
inline milliseconds promptWait{60000};
// Budget for reaching the development-channels dialog or the prompt.
inline milliseconds devChannelsBudget{30000};
// How long the prompt glyph may stand in the pane while a shell is its
// command before it counts as the prompt, and how long a shell's prompt may
// stand back below the typed command line, claude never seen running,
// before claude counts as ended (see launch.cpp).
inline milliseconds shellPromptGrace{2000};
// Wait for the dialog to clear after each Enter, and how many Enters.
inline milliseconds dismissWait{3000};
inline int dismissAttempts = 3;
// Interval between pane captures while waiting.
inline milliseconds panePoll{250};
// Least land budget of the startup turn, and what is kept back from the
// caller's deadline when the budget is extended towards it.
inline milliseconds landFloor{120000};
inline milliseconds landMargin{30000};
// Bound of the startup submission before the text is first typed, on a
// first or cold start.
inline milliseconds startupHardCap{360000};
// One window of watching the pane for a started turn.
inline milliseconds evidenceWindow{8000};
// Typing: attempts, the pause before verifying, and the verification window.
inline int typeAttempts = 3;
inline milliseconds typeSettle{300};
inline milliseconds typeVerifyWindow{2000};
inline milliseconds typeVerifyPoll{50};
// Pause after a typed "@" and after the Escape that closes its file picker.
inline milliseconds segmentPause{80};
// Pause after each line-clear key.
inline milliseconds clearKeyPause{300};
// Enter presses per submit and the pause after each.
inline int enterAttempts = 3;
inline milliseconds enterRetryPause{1500};
// Characters in the head and tail probes of a typed text.
inline int probeRunes = 24;
// How long a launch that started a new conversation goes on looking for
// Claude Code's session file once its startup turn has started, to bind its
// registry row: Claude Code may write the file only after the turn began.
inline milliseconds sessionFileWait{20000};
// Pause after typing /exit when retiring.
inline milliseconds retireExitWait{1000};

}  // namespace vostrel::spawn
