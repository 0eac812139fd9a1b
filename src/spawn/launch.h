// Launching an agent: a detached tmux session in the agent's directory,
// Claude Code typed into it, its dialogs answered, and the startup turn
// submitted and proved from the pane.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "spawn/options.h"
#include "spawn/session.h"

namespace vostrel::spawn {

inline const base::Sentinel ErrNoWorkingDir{
    "refusing to seat with no working directory: an agent with no resolved dir would inherit the calling "
    "process's cwd, which is not a decision anyone made. Resolve it box-side first (agent scope -> workspace "
    "registry, the agent's body for an unbound agent, or an explicit --dir)."};

// Claude Code shows this warning at its first start with
// --dangerously-skip-permissions until it is accepted once; Enter on it
// chooses its first answer, which exits Claude Code, so the launch never
// answers it.
inline const base::Sentinel ErrBypassWarning{
    "claude is holding the pane at its Bypass Permissions warning (left unanswered: its first choice exits "
    "claude). Accept it once in the pane, or set \"skipDangerousModePermissionPrompt\": true in "
    "Claude Code's settings.json (~/.claude/settings.json, or in $CLAUDE_CONFIG_DIR when that is set), then "
    "launch again"};

// What Spawn returns: the record the daemon acknowledges from, and an error
// for callers inside session control (absent on success).
struct SpawnReturn {
  spawn::Result result;
  std::optional<base::Error> err;
};

// Starts one agent: checks names and harness, answers already_up for a live
// session, checks the seat and the directory, creates the session, trusts
// the directory, types the command line, records the registry row, answers
// the development-channels dialog, waits for the prompt and submits the
// startup turn. Every failure after the session was created leaves the pane
// running (Alive true) for the operator to inspect.
SpawnReturn Spawn(const base::Context& ctx, SpawnOptions opts);

// Deadline bounds the daemon sizes its verbs by: a launch of an agent that
// ran here before, and a first or cold start.
std::chrono::nanoseconds MaxLaunchDuration();
std::chrono::nanoseconds MaxColdStartDuration();

// The startup instruction: the kickoff text or the default, plus the seat's
// vek (or the reason it has none).
std::string spawnInstruction(const SpawnOptions& opts);

// The `claude` command line typed into the pane. It is read by a shell, so
// values that could change what it does are refused: a model holding a
// quote, blank or control character, an effort outside [A-Za-z0-9._-]{1,32},
// a resume id outside [A-Za-z0-9-]{1,64}.
base::Result<std::string> claudeCommandLine(std::string_view agent, std::string_view model,
                                            std::string_view effort, std::string_view resumeID);

// What a launch learns of its pane, one look per poll of its waits: whether
// the launch is over (claude has ended, or its tmux session has), what
// claude last showed, and the Claude Code session it runs, recorded on the
// launch's registry row as soon as Claude Code's session file names it, so
// that a pane dying before the next liveness pass is still resumed on its
// conversation.
class LaunchWatch {
 public:
  // commandLine: the line typed into the pane's shell; spawnID: the row the
  // launch recorded, without which nothing is bound.
  LaunchWatch(std::string session, std::string agent, std::string commandLine, std::optional<std::string> spawnID);

  // One look, taken after a capture (failed or not; none between the
  // waits' polls): the pane's current command, or, when tmux has no pane to
  // ask, whether the session is gone; while the row is not bound yet, the
  // claude process beneath the pane and its session file.
  void Look(const base::Context& ctx, const TmuxOutput* capture = nullptr);
  // The pane's current command at the last look.
  const std::string& Command() const { return command_; }
  // claude has ended: it was seen running and a shell has the pane again,
  // or, never seen, the shell has held the pane for shellPromptGrace with
  // its prompt back below the typed command line (shellPromptLine), the
  // status or clock in it changed or not.
  bool Ended() const { return ended_; }
  // tmux says the session no longer exists.
  bool Gone() const { return gone_; }
  bool Over() const { return ended_ || gone_; }
  // What tmux said at the last look when it could not answer whether the
  // session exists (probeSession's words); empty when it answered.
  const std::string& Silence() const { return silence_; }
  // claude's last lines (claudeLastLines), read with wrapped rows joined:
  // from the pane as it is now, or, when it can no longer be captured, as
  // it was at the last look that saw it change; empty when there was none
  // or it shows nothing. Every message of a launch that passes on claude's
  // words takes them from here.
  std::string LastLines(const base::Context& ctx);
  // The session file named the session and the row holds it.
  bool Bound() const { return bound_; }
  // A look may still bind: the row is not bound, claude runs, and its
  // process is known or may still be found.
  bool MayBind() const;

 private:
  std::string session_;
  std::string agent_;
  std::string commandLine_;
  std::optional<std::string> spawnID_;
  std::string command_;
  std::string lastPane_;    // the last joined capture
  std::string lastPlain_;   // the capture it was taken after
  bool seen_ = false;
  bool ended_ = false;
  bool gone_ = false;
  bool bound_ = false;
  std::string silence_;
  // Since when the shell has had the pane with lines below the typed one,
  // claude never seen.
  std::optional<std::chrono::steady_clock::time_point> shellPrinted_;
  std::optional<long> claudePid_;
  int pidLookups_ = 0;
};

// The three waits below judge only what Claude Code drew below the typed
// command line (claudeDrawn): the shell's own prompt above it may carry the
// same glyph as Claude Code's input prompt. With a watch, each poll takes a
// look, and a launch that is over stops the wait at once (watch->Over()).
//
// Waits up to budget for Claude Code's input prompt; gives up at once at the
// Bypass Permissions warning.
bool waitForPrompt(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                   std::chrono::nanoseconds budget, LaunchWatch* watch = nullptr);
// Answers the development-channels dialog when it shows; fails at once at
// the Bypass Permissions warning (ErrBypassWarning), and when another dialog
// holds the pane once devChannelsBudget is spent.
base::Status confirmDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                                LaunchWatch* watch = nullptr);
// Presses Enter on the development-channels dialog until it clears.
base::Status dismissDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                                LaunchWatch* watch = nullptr);

// What claude left on screen when it ended: the last tailLines non-blank
// lines below the typed command line, without the shell's prompt drawn
// after them, each trimmed and cut to tailLineRunes characters, joined with
// " | ". A cut never splits a word: a token is either whole, for the
// redaction of every acknowledgement to find, or left out.
std::string claudeLastLines(std::string_view pane, std::string_view commandLine);
// line is the shell's prompt, drawn again: a line that holds the typed
// command line has before it a prompt that line ends (the whole prompt, or
// a part of it), or whose closing glyph with the blanks and brackets just
// before it ("] $", " %", " \u276F") line ends with, so that a prompt showing
// another status, clock or branch at each draw is still known. A prompt
// whose glyph follows a letter or digit directly ("host%"), or that ends in
// none, is known only whole: a login profile's line may end that way too.
bool shellPromptLine(std::string_view pane, std::string_view commandLine, std::string_view line);
inline constexpr int tailLines = 4;
inline constexpr int tailLineRunes = 160;

// The pane's current command (display-message), empty when tmux cannot say.
std::string paneCurrentCommand(const base::Context& ctx, std::string_view session);
// A login or interactive shell: Claude Code is not running in the pane.
bool isShellCommand(std::string_view command);

}  // namespace vostrel::spawn
