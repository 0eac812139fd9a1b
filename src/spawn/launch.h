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
    "~/.claude/settings.json, then launch again"};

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

// The three waits below judge only what Claude Code drew below the typed
// command line (claudeDrawn): the shell's own prompt above it may carry the
// same glyph as Claude Code's input prompt.
//
// Waits up to budget for Claude Code's input prompt; gives up at once at the
// Bypass Permissions warning.
bool waitForPrompt(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                   std::chrono::nanoseconds budget);
// Answers the development-channels dialog when it shows; fails at once at
// the Bypass Permissions warning (ErrBypassWarning), and when another dialog
// holds the pane once devChannelsBudget is spent.
base::Status confirmDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine);
// Presses Enter on the development-channels dialog until it clears.
base::Status dismissDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine);

// The pane's current command (display-message), empty when tmux cannot say.
std::string paneCurrentCommand(const base::Context& ctx, std::string_view session);
// A login or interactive shell: Claude Code is not running in the pane.
bool isShellCommand(std::string_view command);

}  // namespace vostrel::spawn
